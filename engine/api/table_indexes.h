// A table's index files, found as the applications that use the table find
// them, and a folder's tables with theirs.
//
// An index belongs to a table when:
//   - it is the production index: a CDX or MDX file of the table's name
//     beside it, which the table's header marks (byte 28, bit 0) and which
//     FoxPro and dBase IV open with the table. A marked table without one is
//     a finding (the application fails to open the table); a CDX or MDX file
//     of the table's name that the header does not mark is taken too, with
//     a note;
//   - it is an NTX or NDX file of the table's name beside it;
//   - the user names it (Named);
//   - with Guess, it is an NTX or NDX file of another name, of no other
//     table's name, and every field that its key and FOR expressions name
//     is a field of this table and of no other table of the folder.
// Names compare without regard to ASCII letter case, as on the platforms
// the applications ran on. Tables are opened one at a time, only long
// enough to read their headers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace keyscope {

// "CDX", "NDX", "MDX" or "NTX" for a name with that extension (letter case
// ignored); "" for any other name.
std::string_view IndexExtensionOf(std::string_view name);
// True for a name ending in ".dbf" (letter case ignored).
bool IsTableName(std::string_view name);

// Why an index file is one of a table's.
enum class TIndexRole { Production, SameName, Named, Guessed };
// "production", "same name", "named", "guess".
const char* RoleText(TIndexRole role);

struct TFoundIndex {
  std::string Path;  // the table's directory as given and the name as listed
  TIndexRole Role = TIndexRole::SameName;
};

struct TTableIndexes {
  std::string Table;                  // the table's path as given
  std::vector<TFoundIndex> Indexes;   // production first, then by name, named, guessed
  std::vector<std::string> Findings;  // what the application would fail on
  std::vector<std::string> Notes;
  // Set when the table's header could not be read: the report's line. The
  // indexes of its name are still listed (as same-name).
  std::string Error;
};

struct TIndexSearch {
  std::vector<std::string> Named;  // index files the user names, paths as given
  bool Guess = false;              // claim NTX and NDX files of other names by their fields
};

// The entries of one folder, read once.
class TFolder {
 public:
  // Lists dir ("" or "." is the current directory; paths as given). False,
  // with LastError, when dir is no directory or cannot be read.
  [[nodiscard]] bool Read(const std::string& dir);
  // dir as given with a trailing '/', "" for the current directory.
  const std::string& Dir() const { return dir_; }
  // The regular files' and the subfolders' names, sorted by their
  // upper-case form.
  const std::vector<std::string>& Files() const { return files_; }
  const std::vector<std::string>& Folders() const { return folders_; }
  std::string PathOf(const std::string& name) const { return dir_ + name; }

 private:
  std::string dir_;
  std::vector<std::string> files_;
  std::vector<std::string> folders_;
};

// The indexes of the table at tablePath (a name of its folder). Named files
// that are missing or are no index files are findings.
TTableIndexes FindTableIndexes(const std::string& tablePath, const TIndexSearch& search);

// Every table of the folder with its indexes, and the index files no table
// claims (Named is not used here).
struct TFolderIndexes {
  std::vector<TTableIndexes> Tables;   // in the folder's order
  std::vector<std::string> Unclaimed;  // index files' paths
  std::vector<std::string> Notes;      // guesses that fit several tables
};
TFolderIndexes FindFolderIndexes(const TFolder& folder, const TIndexSearch& search);

// The table of an index file: the .dbf file of the same name beside it
// (letter case ignored; the name as listed, in the index's directory as
// given); "" when there is none.
std::string TableBeside(const std::string& indexPath);

// The names of the fields that an xBase expression names, upper-cased, once
// each: the names that are not called as functions, with an alias (A->NAME,
// A.NAME) removed; names of memory variables (M->NAME, MEMVAR->NAME) left out.
std::vector<std::string> FieldNamesOf(std::string_view expr);

}  // namespace keyscope
