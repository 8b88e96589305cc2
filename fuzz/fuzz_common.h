// The harness the format fuzzers share: each input goes to a file of this
// process, is opened read-only with a handler that never halts, and every tag
// is walked both ways with a cap on the steps, so that a damaged file that
// loops shows as a slow input instead of a hang.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/api/engine_start.h"
#include "engine/base/errors.h"
#include "engine/base/shutdown.h"
#include "engine/core/index_tag.h"

namespace keyscope::fuzz {

// Starts the engine once; reports are dropped, never halting.
inline void StartOnce() {
  static const bool started = [] {
    StartEngine();
    ErrorHandler = [](int16_t, int16_t, const char*) {};
    return true;
  }();
  (void)started;
}

// The input as a file in the temporary directory, removed again when this
// goes out of scope. ext names the format ("ntx", ...).
class InputFile {
 public:
  InputFile(const uint8_t* data, size_t size, const std::string& ext)
      : path_((std::filesystem::temp_directory_path() /
               (ext + "_fuzz_" + std::to_string(::getpid()) + "." + ext))
                  .string()) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  ~InputFile() { std::remove(path_.c_str()); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// First to last (or last to first) on a fresh path, at most limit steps.
// firstKey, when given, receives the key the walk starts on.
inline void Walk(TIndexTag& tag, bool forward, size_t limit, std::string* firstKey = nullptr) {
  size_t steps = 0;
  tag.Reset(false);
  for (int32_t r = tag.Move(forward ? kMoveFirst : kMoveLast); r != 0 && steps < limit;
       r = tag.Move(forward ? kMoveNext : kMovePrior)) {
    if (steps++ == 0 && firstKey != nullptr) *firstKey = tag.CurKey;
  }
}

}  // namespace keyscope::fuzz
