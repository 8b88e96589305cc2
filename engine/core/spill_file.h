// A temporary file for what a bounded amount of memory cannot hold.
//
// Made like the key sorter's run file: a fresh name of 8 hexadecimal digits
// and ".CPL" in TempDirectory, created exclusively and unlinked at once, so
// that nothing outlives the process however it ends. Bytes are appended and
// read back at the offsets Append gave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace keyscope {

// Creates a fresh scratch file in dir (a name of 8 hexadecimal digits and
// ".CPL" drawn from owner's address and the process, retried while taken)
// and sets path to it: its handle, or 0 with LastError set.
[[nodiscard]] int32_t CreateScratchFile(const std::string& dir, const void* owner,
                                        std::string& path);

// Writes bytes whole at offset at, in transfers the platform takes; false
// with LastError set (a short write is a full disk).
[[nodiscard]] bool WriteWhole(int32_t handle, int64_t at, const void* data, size_t bytes);

class TSpillFile {
 public:
  TSpillFile() = default;
  ~TSpillFile();
  TSpillFile(const TSpillFile&) = delete;
  TSpillFile& operator=(const TSpillFile&) = delete;

  // Appends bytes (the file is made with the first); the offset where they
  // start, or -1 after a report (1108 create, 1102 write).
  [[nodiscard]] int64_t Append(const void* data, size_t bytes);
  // Reads bytes written before; false after a report (1101).
  [[nodiscard]] bool Read(int64_t at, void* data, size_t bytes);
  int64_t Size() const { return end_; }

 private:
  bool Fail(int16_t subCode);
  int32_t handle_ = 0;
  std::string path_;
  int64_t end_ = 0;
  bool unlinked_ = false;
  bool failed_ = false;
};

}  // namespace keyscope
