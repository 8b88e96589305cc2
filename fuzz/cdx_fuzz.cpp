// Opens a mutated CDX file read-only and walks every tag both ways.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/base/errors.h"
#include "engine/base/shutdown.h"
#include "engine/cdx/cdx.h"

namespace {

const std::string& InputPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/cdx_fuzz_" +
           std::to_string(::getpid()) + ".cdx";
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
    std::unique_ptr<keyscope::TCdxFile> file = keyscope::TCdxFile::Init(nullptr, path, 0);
    if (file != nullptr) {
      // A sound page holds at most 488 keys (one-byte entries, no tails).
      const size_t limit = (size / keyscope::kCdxPageSize + 1) * 488;
      Walk(*file->TagDirectory, true, limit);
      for (int i = 0; i < file->TagCount(); ++i) {
        keyscope::TIndexTag& tag = *file->TagAt(i);
        Walk(tag, true, limit);
        Walk(tag, false, limit);
        tag.Seek("M");
        tag.Move(keyscope::kMoveCurrent);
      }
    }
  }
  std::remove(path.c_str());
  return 0;
}
