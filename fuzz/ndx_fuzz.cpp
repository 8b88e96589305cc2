// Opens a mutated NDX file read-only and walks its tag both ways.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/ndx/ndx.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  keyscope::fuzz::StartOnce();
  keyscope::fuzz::InputFile input(data, size, "ndx");
  std::unique_ptr<keyscope::TNdxFile> file = keyscope::TNdxFile::Init(nullptr, input.path(), 0);
  if (file != nullptr && file->Tag() != nullptr) {
    keyscope::TNdxTag& tag = *file->Tag();
    // A sound tree holds at most MaxKeys keys a block.
    size_t limit = (size / keyscope::kNdxBlockSize + 1) * 64;
    keyscope::fuzz::Walk(tag, true, limit);
    keyscope::fuzz::Walk(tag, false, limit);
    tag.Seek(tag.KeyType == 'C' ? "M" : "0");
    tag.Move(keyscope::kMoveCurrent);
  }
  return 0;
}
