// Opens a mutated NTX file read-only and walks its order both ways. Every
// damage must end in a report, never in a crash, a hang or a write.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/base/errors.h"
#include "engine/base/shutdown.h"
#include "engine/ntx/ntx.h"

using namespace keyscope;

namespace {

const std::string& InputPath() {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("ntx_fuzz_" + std::to_string(::getpid()) + ".ntx"))
          .string();
  return path;
}

void Setup() {
  StartEngine();
  ErrorHandler = [](int16_t, int16_t, const char*) {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (Setup(), true);
  (void)ready;
  {
    std::ofstream out(InputPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto file = TNtxFile::Init(nullptr, InputPath(), 0);
  if (file == nullptr || file->Tag() == nullptr) return 0;
  TNtxTag& tag = *file->Tag();
  // A sound file holds fewer keys than it has 10-byte slots; pages shared
  // between subtrees could repeat keys without end.
  const size_t limit = size / 10 + 16;
  std::string firstKey;
  tag.Reset(false);
  size_t steps = 0;
  for (int32_t rec = tag.Move(kMoveFirst); rec != 0 && steps < limit; rec = tag.Move(kMoveNext)) {
    if (steps++ == 0) firstKey = tag.CurKey;
  }
  steps = 0;
  for (int32_t rec = tag.Move(kMoveLast); rec != 0 && steps < limit; rec = tag.Move(kMovePrior)) {
    ++steps;
  }
  tag.Seek(firstKey);
  tag.Seek(firstKey + "\x7f");
  tag.Move(kMoveCurrent);
  return 0;
}
