// Opens a mutated CDX file read-only and walks every tag both ways.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/cdx/cdx.h"
#include "fuzz/fuzz_common.h"

using namespace keyscope;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::StartOnce();
  fuzz::InputFile input(data, size, "cdx");
  std::unique_ptr<TCdxFile> file = TCdxFile::Init(nullptr, input.path(), 0);
  if (file == nullptr) return 0;
  // A sound page holds at most 488 keys (one-byte entries, no tails).
  const size_t limit = (size / kCdxPageSize + 1) * 488;
  fuzz::Walk(*file->TagDirectory, true, limit);
  for (int i = 0; i < file->TagCount(); ++i) {
    TIndexTag& tag = *file->TagAt(i);
    fuzz::Walk(tag, true, limit);
    fuzz::Walk(tag, false, limit);
    tag.Seek("M");
    tag.Move(kMoveCurrent);
  }
  return 0;
}
