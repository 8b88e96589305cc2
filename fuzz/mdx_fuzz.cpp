// Opens a mutated MDX file read-only and walks every tag both ways; seeks a
// few keys of each type. Reports are collected, never halting.
#include <cstddef>
#include <cstdint>

#include "engine/core/index_tag.h"
#include "engine/mdx/mdx.h"
#include "fuzz/fuzz_common.h"

namespace {

constexpr size_t kMaxSteps = 20000;

void WalkTag(keyscope::TIndexTag& tag) {
  using namespace keyscope;
  fuzz::Walk(tag, true, kMaxSteps);
  fuzz::Walk(tag, false, kMaxSteps);
  tag.Move(kMoveCurrent);
  for (const char* key : {"", "A", "0", "-1.5", "12345678"}) tag.Seek(key);
  tag.Seek(tag.DateToKey("20000101"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  keyscope::fuzz::StartOnce();
  keyscope::fuzz::InputFile input(data, size, "mdx");
  auto file = keyscope::TMdxFile::Init(nullptr, input.path(), 0);
  if (file != nullptr) {
    for (int i = 0; i < file->TagCount(); ++i) WalkTag(*file->TagAt(i));
  }
  return 0;
}
