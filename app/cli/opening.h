// Opening what the command line names: its paths taken from the current
// directory, a table and an index file read-only (or for a build), the tag
// that --tag chooses, and the code page of the file's text. The engine's
// front layer holds the lock policy; this adds the command line's usage
// errors and notes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/cli/cli_shared.h"
#include "engine/api/inspect.h"
#include "engine/base/dbf_table.h"
#include "engine/base/platform.h"
#include "engine/core/key_text.h"

namespace keyscope {

// Every name on the command line is the user's, taken from the current
// directory (the engine would put a bare name beside the table).
std::string FullPath(const std::string& arg);

// Refuses a name that exists but is not a regular file, before anything
// opens it (a FIFO would block the open); a missing file is left to the
// caller.
bool RegularOrMissing(const std::string& shown, const FileInfo& info, int& status);
bool RegularOrMissing(const std::string& shown, int& status);

using TTableHolder = std::unique_ptr<TDbfTable>;

// Opens the index file's table (read-only): the one --table names, else,
// without --no-table, the one of the same name beside it. shown is its name
// as shown, empty for none. False (status set) when a named table is not a
// regular file or cannot be opened; engine errors end the command through
// the handler.
bool OpenTable(const TArgs& args, const std::string& indexPath, TTableHolder& table,
               std::string& shown, int& status);

using TOpened = TOpenedIndex;

// Opens an index file read-only; false after a usage error or a report, and
// with emptyFound for a file of 0 bytes (Empty set, nothing reported).
bool OpenIndexFile(const std::string& path, TTableFile* owner, TOpened& opened, int& status,
                   bool emptyFound = false);

// The code page that --codepage names, else the format's; 0 after a usage
// error.
int CodepageOf(const TArgs& args, TIndexFormat format, int& status);

// A --codepage value is checked before any file is opened: bad usage first.
bool CodepageUsable(const TArgs& args, int& status);

// Text typed on the terminal (UTF-8) in the file's code page; nullopt after
// a usage error naming the character the code page cannot hold.
std::optional<std::string> InCodepage(const std::string& what, const std::string& text,
                                      int codepage, int& status);

// What keys and seek read: the table, the index file (read-only) and the
// chosen tag, with its code page and key kind.
struct TOpenedTag {
  TTableHolder Table;
  TOpened Index;  // released before Table
  TIndexTag* Tag = nullptr;
  int Codepage = 0;
  TKeyKind Kind = TKeyKind::Text;
};

// Opens them; false, with status, after a usage error or a report.
bool OpenTag(const TArgs& args, const std::string& path, TOpenedTag& out, int& status);

// Checks the paths of a build (regular files, the index not the table),
// opens an existing index for exclusive use (lock), then the table: for
// exclusive use too when the index exists, as replacing it needs. Null with
// status set when it cannot go on.
std::unique_ptr<TDbfTable> OpenBuildTable(const std::string& path, const std::string& full,
                                          const std::string& tablePath, int& status,
                                          std::unique_ptr<TDiskFile>& lock);
// OpenBuildTable's checks and the index's exclusive use, without the table
// (for a further index of a table already opened). False with status set.
bool HoldBuildIndex(const std::string& path, const std::string& full, const std::string& tablePath,
                    int& status, std::unique_ptr<TDiskFile>& lock);

// A file whose tags were not all read is not rebuilt from the part that
// was: false after saying what could not be read and what can be done.
bool ReadWholeOrTell(const std::string& path, const TIndexFile& file);

}  // namespace keyscope
