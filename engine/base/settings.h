// Engine-wide settings, filled with their defaults at start-up; a host may
// change them afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace keyscope {

extern bool ExactMatch;          // key searches: false lets a prefix of a character key match
extern bool FileOptionDefault;   // copied into every disk file's Reserved byte
extern bool ShowCentury;         // date display with four-digit years
extern uint8_t CenturyPivot;     // two-digit years below this belong to the next century
extern uint8_t DateFormat;       // display picture 0..10
extern int64_t SortMemory;       // bytes the key sorter's trie may use (default 64 MiB)

// Directory of the running program, with its trailing separator.
extern std::string ProgramDirectory;
// Where the key sorter puts its run files; empty = the current directory.
// Default: TMPDIR, else /tmp, with a trailing separator.
extern std::string TempDirectory;

// Settings unit start-up: defaults and the two directories; installs the
// settings' shut-down step.
void InitSettings();

}  // namespace keyscope
