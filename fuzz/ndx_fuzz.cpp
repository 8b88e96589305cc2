// Opens a mutated NDX file read-only and walks its tag both ways.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/base/errors.h"
#include "engine/base/shutdown.h"
#include "engine/ndx/ndx.h"

namespace {

const std::string& InputPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/ndx_fuzz_" +
           std::to_string(::getpid()) + ".ndx";
  }();
  return path;
}

void Walk(keyscope::TIndexTag& tag, bool forward, size_t limit) {
  size_t steps = 0;
  tag.Reset(false);
  for (int32_t r = tag.Move(forward ? keyscope::kMoveFirst : keyscope::kMoveLast);
       r != 0 && steps < limit;
       r = tag.Move(forward ? keyscope::kMoveNext : keyscope::kMovePrior)) {
    ++steps;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = [] {
    keyscope::StartEngine();
    keyscope::ErrorHandler = [](int16_t, int16_t, const char*) {};
    return true;
  }();
  (void)started;

  const std::string& path = InputPath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);

  {
    std::unique_ptr<keyscope::TNdxFile> file = keyscope::TNdxFile::Init(nullptr, path, 0);
    if (file != nullptr && file->Tag() != nullptr) {
      keyscope::TNdxTag& tag = *file->Tag();
      // A sound tree holds at most MaxKeys keys a block.
      size_t limit = (size / keyscope::kNdxBlockSize + 1) * 64;
      Walk(tag, true, limit);
      Walk(tag, false, limit);
      tag.Seek(tag.KeyType == 'C' ? "M" : "0");
      tag.Move(keyscope::kMoveCurrent);
    }
  }
  std::remove(path.c_str());
  return 0;
}
