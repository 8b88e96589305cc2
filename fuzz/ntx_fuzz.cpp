// Opens a mutated NTX file read-only and walks its order both ways. Every
// damage must end in a report, never in a crash, a hang or a write.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/ntx/ntx.h"
#include "fuzz/fuzz_common.h"

using namespace keyscope;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::StartOnce();
  fuzz::InputFile input(data, size, "ntx");
  auto file = TNtxFile::Init(nullptr, input.path(), 0);
  if (file == nullptr || file->Tag() == nullptr) return 0;
  TNtxTag& tag = *file->Tag();
  // A sound file holds fewer keys than it has 10-byte slots; pages shared
  // between subtrees could repeat keys without end.
  const size_t limit = size / 10 + 16;
  std::string firstKey;
  fuzz::Walk(tag, true, limit, &firstKey);
  fuzz::Walk(tag, false, limit);
  tag.Seek(firstKey);
  tag.Seek(firstKey + "\x7f");
  tag.Move(kMoveCurrent);
  return 0;
}
