// Opens a mutated MDX file read-only and walks every tag both ways; seeks a
// few keys of each type. Reports are collected, never halting.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "engine/base/errors.h"
#include "engine/base/shutdown.h"
#include "engine/core/index_tag.h"
#include "engine/mdx/mdx.h"

namespace {

constexpr int kMaxSteps = 20000;

void WalkTag(keyscope::TIndexTag& tag) {
  using namespace keyscope;
  tag.Reset(false);
  int steps = 0;
  for (int32_t r = tag.Move(kMoveFirst); r != 0 && steps < kMaxSteps; r = tag.Move(kMoveNext))
    ++steps;
  steps = 0;
  for (int32_t r = tag.Move(kMoveLast); r != 0 && steps < kMaxSteps; r = tag.Move(kMovePrior))
    ++steps;
  tag.Move(kMoveCurrent);
  for (const char* key : {"", "A", "0", "-1.5", "12345678"}) tag.Seek(key);
  tag.Seek(tag.DateToKey("20000101"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    keyscope::StartEngine();
    keyscope::ErrorHandler = [](int16_t, int16_t, const char*) {};
    return "/tmp/keyscope-mdx-fuzz-" + std::to_string(::getpid()) + ".mdx";
  }();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto file = keyscope::TMdxFile::Init(nullptr, path, 0);
  if (file != nullptr) {
    for (int i = 0; i < file->TagCount(); ++i) WalkTag(*file->TagAt(i));
  }
  return 0;
}
