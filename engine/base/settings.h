// The engine's settings: the default context's, filled with their defaults
// at start-up under engine-wide names, and those of each other context.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace keyscope {

// The xBase dialects whose expression rules differ (function names and
// abbreviations, STR widths, DESCEND, bare AND/OR/NOT).
enum class TExprDialect : uint8_t { FoxPro, Clipper, dBase };

// The lock schemes of the applications that share files: FoxPro's,
// Clipper's, dBase's, or none for files that no other program shares.
enum class TLockSchemeKind : uint8_t { None, FoxPro, Clipper, dBase };

// Every setting of an engine context (see context.h), with its default.
struct TEngineSettings {
  bool ExactMatch = false;        // key searches: false lets a prefix of a character key match
  bool FileOptionDefault = true;  // kept for hosts that set it; the engine reads it nowhere
  bool ShowCentury = false;       // date display with four-digit years
  uint8_t CenturyPivot = 0;       // two-digit years below this belong to the next century
  uint8_t DateFormat = 0;         // display picture 0..10
  int64_t SortMemory = int64_t{64} << 20;  // bytes the key sorter's trie may use (64 MiB)
  // Threads a rebuild evaluates, sorts and writes its tags on; 0: as many
  // as the machine has processors, 1: all on the calling thread. The files
  // are the same whatever the number.
  int32_t Jobs = 0;
  // Expression settings, with the meanings of the xBase SET commands.
  std::optional<TExprDialect> ExpressionDialect;  // unset: each format's own dialect
  bool ExactCompare = false;  // SET EXACT: string comparisons ignore only trailing blanks
  uint8_t DecimalPlaces = 2;  // SET DECIMALS: decimals of computed quotients
  int16_t DateEpoch = 1900;   // SET EPOCH: CTOD puts two-digit years in EPOCH..EPOCH+99
  // Memory variables of key and FOR expressions (m.NAME, M->NAME, and a bare
  // name that is no field): the upper-cased name and its value as a literal
  // of the expression's dialect ("text", 12.5, {^2024-01-31}, .T.).
  std::map<std::string, std::string> MemoryVariables;
  // Creating an index file writes it aside (TDiskFile::Aside): a file of that
  // name stays untouched until Publish, and an unpublished one is thrown away.
  bool CreateFilesAside = false;
  // The byte locks an index file and its table take beside the applications
  // that share them (engine/base/lock_scheme.h): unset, each format's own.
  std::optional<TLockSchemeKind> LockScheme;
  // How long an open for exclusive use waits while another program has the
  // file open, in seconds (0: it fails at once).
  int32_t ExclusiveWaitSeconds = 0;
  // Directory of the running program, with its trailing separator.
  std::string ProgramDirectory;
  // Where the key sorter puts its run files; empty = the current directory.
  // Default: TMPDIR, else /tmp, with a trailing separator.
  std::string TempDirectory;
};

// The settings of the default context, under their engine-wide names; a
// host may change them after start-up. An open file made under another
// context reads that context's settings instead (Settings()).
extern bool& ExactMatch;
extern bool& FileOptionDefault;
extern bool& ShowCentury;
extern uint8_t& CenturyPivot;
extern uint8_t& DateFormat;
extern int64_t& SortMemory;
extern std::optional<TExprDialect>& ExpressionDialect;
extern bool& ExactCompare;
extern uint8_t& DecimalPlaces;
extern int16_t& DateEpoch;
extern bool& CreateFilesAside;
extern std::optional<TLockSchemeKind>& LockSchemeSetting;
extern int32_t& ExclusiveWaitSeconds;
extern std::string& ProgramDirectory;
extern std::string& TempDirectory;

// The settings that apply on this thread now: those of the current engine
// context (context.h), else the default ones above.
TEngineSettings& Settings();

// Settings unit start-up: defaults and the two directories; installs the
// settings' shut-down step.
void InitSettings();

}  // namespace keyscope
