// Engine-wide settings, filled with their defaults at start-up; a host may
// change them afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace keyscope {

extern bool ExactMatch;         // key searches: false lets a prefix of a character key match
extern bool FileOptionDefault;  // kept for hosts that set it; the engine reads it nowhere
extern bool ShowCentury;        // date display with four-digit years
extern uint8_t CenturyPivot;    // two-digit years below this belong to the next century
extern uint8_t DateFormat;      // display picture 0..10
extern int64_t SortMemory;      // bytes the key sorter's trie may use (default 64 MiB)

// The xBase dialects whose expression rules differ (function names and
// abbreviations, STR widths, DESCEND, bare AND/OR/NOT).
enum class TExprDialect : uint8_t { FoxPro, Clipper, dBase };

// Expression settings, with the meanings of the xBase SET commands.
extern std::optional<TExprDialect> ExpressionDialect;  // unset: each format's own dialect
extern bool ExactCompare;      // SET EXACT: string comparisons ignore only trailing blanks
extern uint8_t DecimalPlaces;  // SET DECIMALS: decimals of computed quotients (default 2)
extern int16_t DateEpoch;      // SET EPOCH: CTOD puts two-digit years in EPOCH..EPOCH+99 (1900)
// Creating an index file writes it aside (TDiskFile::Aside): a file of that
// name stays untouched until Publish, and an unpublished one is thrown away.
extern bool CreateFilesAside;

// Directory of the running program, with its trailing separator.
extern std::string ProgramDirectory;
// Where the key sorter puts its run files; empty = the current directory.
// Default: TMPDIR, else /tmp, with a trailing separator.
extern std::string TempDirectory;

// Settings unit start-up: defaults and the two directories; installs the
// settings' shut-down step.
void InitSettings();

}  // namespace keyscope
