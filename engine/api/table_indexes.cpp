/*
 * Finds the index files that belong to DBF tables and records on what grounds each was taken.
 * TFolder must be read first; FindFolderIndexes then reads the table headers, lets ClaimByName
 * take the files that share a table's stem, and can match the rest to a table by the fields their
 * expressions name. FindTableIndexes answers for one table and adds the index files its caller
 * names, while TableBeside goes from an index to its table. What the searches notice is returned
 * as text in Error, Notes and Findings.
 */
#include "engine/api/table_indexes.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <utility>

#include "engine/base/ascii.h"
#include "engine/base/dbf_table.h"
#include "engine/base/disk_file.h"
#include "engine/base/errors.h"
#include "engine/base/platform.h"
#include "engine/ndx/ndx.h"
#include "engine/ntx/ntx.h"

namespace keyscope {

namespace {

// The name without its directory and its last extension, upper-cased.
std::string StemOf(std::string_view path) {
  // "data/Cust.v2.dbf" gives "CUST.V2"; a name without a dot is kept whole.
  path.remove_prefix(DirectoryLength(path));
  const size_t dot = path.rfind('.');
  return AsciiUpper(dot == std::string_view::npos ? path : path.substr(0, dot));
}

std::string_view ExtensionOf(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A dot in the directory part starts no extension. The result is a view into name in its own
  // letter case, so callers that compare it upper-case it first.
  if (dot == std::string_view::npos || dot < DirectoryLength(name)) return {};
  return name.substr(dot + 1);
}

// The engine's reports recorded, not handed on, while the object lives.
class TRecordReports {
 public:
  TRecordReports() : saved_(std::move(ErrorHandler)) {
    // Keeps the first report and drops later ones. The handler holds a pointer to this object,
    // which is why the class cannot be copied; nested recorders must end in reverse order for the
    // right handler to come back.
    ErrorHandler = [this](int16_t code, int16_t subCode, const char* name) {
      if (first_.empty()) first_ = ErrorLine(code, subCode, name);
    };
  }
  ~TRecordReports() { ErrorHandler = std::move(saved_); }
  TRecordReports(const TRecordReports&) = delete;
  TRecordReports& operator=(const TRecordReports&) = delete;
  const std::string& First() const { return first_; }

 private:
  TErrorHandler saved_;
  std::string first_;
};

// What discovery needs of a table: its header's version and production
// flag, and its field names (upper-cased).
struct TTableHead {
  // While this is false, Version, Production and Fields hold nothing read from the table.
  bool Read = false;
  uint8_t Version = 0;
  bool Production = false;
  std::vector<std::string> Fields;
  std::string Error;  // the report when it could not be read
};

TTableHead ReadHead(const std::string& path) {
  TTableHead head;
  // Declared before the table, so it is destroyed after it: reports made while the table closes
  // are still kept from the caller's handler.
  TRecordReports reports;
  std::unique_ptr<TDbfTable> table = TDbfTable::Init(Env().ExpandName(path), 0);
  if (table == nullptr) {
    // The recorded report comes first, then LastError, and file-not-found when neither says
    // anything.
    head.Error = !reports.First().empty() ? reports.First()
                                          : ErrorLine(LastError ? LastError : dos::kFileNotFound,
                                                      kSubOpen, path.c_str());
    return head;
  }
  head.Read = true;
  head.Version = table->Version;
  head.Production = table->ProductionFlagRead;
  for (int i = 0; i < table->FieldCount; ++i)
    head.Fields.push_back(AsciiUpper(table->FieldName(i)));
  return head;
}

// FoxPro tables keep a CDX file as their production index, dBase IV tables
// with a memo an MDX file; the others (0x03) may have either.
bool DbaseIvTable(uint8_t version) {
  return version == 0x8B || version == 0x8E || version == 0x7B;
}
// ext must be in capitals, as IndexExtensionOf returns it. A version in neither group accepts both
// CDX and MDX; NTX and NDX files are not taken as production indexes.
bool ProductionFits(const TTableHead& head, std::string_view ext) {
  if (ext == "CDX") return !DbaseIvTable(head.Version);
  if (ext == "MDX") return !IsFoxProVersion(head.Version);
  return false;
}

// The production index names the table's header leads one to expect, with
// the letter case of the table's extension.
std::string ExpectedProduction(const std::string& tableName, const TTableHead& head) {
  const std::string_view ext = ExtensionOf(tableName);
  // The first letter of the extension decides: "cust.dbf" leads to "cust.cdx", "CUST.DBF" to
  // "CUST.CDX".
  const bool lower = !ext.empty() && ext[0] >= 'a' && ext[0] <= 'z';
  std::string stem = tableName.substr(0, tableName.size() - ext.size());  // with its dot
  const std::string cdx = stem + (lower ? "cdx" : "CDX");
  const std::string mdx = stem + (lower ? "mdx" : "MDX");
  if (IsFoxProVersion(head.Version)) return cdx;
  if (DbaseIvTable(head.Version)) return mdx;
  return cdx + " or " + mdx;
}

std::string DirectoryShown(const TFolder& folder) {
  return Env().ExpandName(folder.Dir().empty() ? "." : folder.Dir());
}

// The indexes of tableName (a file of folder) by its name.
TTableIndexes ClaimByName(const TFolder& folder, const std::string& tableName,
                          const TTableHead& head) {
  TTableIndexes found;
  found.Table = folder.PathOf(tableName);
  found.Error = head.Error;
  const std::string stem = StemOf(tableName);
  std::vector<TFoundIndex> production, sameName;
  for (const std::string& name : folder.Files()) {
    const std::string_view ext = IndexExtensionOf(name);
    if (ext.empty() || StemOf(name) != stem) continue;
    // A file starts as SameName and is raised to Production only when the header was read and its
    // version fits the extension. An unreadable table thus still lists the files of its name.
    TFoundIndex index{folder.PathOf(name), TIndexRole::SameName};
    if (head.Read && ProductionFits(head, ext)) index.Role = TIndexRole::Production;
    (index.Role == TIndexRole::Production ? production : sameName).push_back(std::move(index));
  }
  // Without the header's mark one CDX or MDX file of the table's name is
  // taken as its production index (a note says so); two leave it open.
  if (head.Read && !head.Production && production.size() == 1) {
    found.Notes.push_back(found.Table + ": the table's header marks no production index; " +
                          NameOf(production[0].Path) + ", of its name, is taken as one");
  } else if (head.Read && !head.Production) {
    // Without the mark, cust.cdx and cust.mdx beside a table that may have either both become
    // SameName, ahead of the other files of that name. When the header does mark a production
    // index, each fitting file keeps the Production role, even if there are several.
    for (TFoundIndex& index : production) index.Role = TIndexRole::SameName;
    sameName.insert(sameName.begin(), production.begin(), production.end());
    production.clear();
  }
  if (head.Read && head.Production && production.empty())
    found.Findings.push_back(found.Table +
                             ": the table's header marks a production index, but there is no " +
                             ExpectedProduction(tableName, head) + " beside it (looked in " +
                             DirectoryShown(folder) + "): the application cannot open the table");
  // Production indexes come first in the list, then those of the same name.
  found.Indexes = std::move(production);
  for (TFoundIndex& index : sameName) found.Indexes.push_back(std::move(index));
  return found;
}

// The key and FOR expressions an NTX or NDX file holds, read from its header
// without a report; empty when it cannot be read.
std::string StoredExpressions(const std::string& path, std::string_view ext) {
  TDiskFile file(Env().ExpandName(path), 0);
  // Raised before Open, so that a file that cannot be opened causes no report.
  ++file.QuietCount;
  if (!file.Open()) return {};
  auto text = [&](int64_t at, uint32_t width) {
    std::string bytes(width, '\0');
    if (!file.ReadAt(at, bytes.data(), width)) return std::string();
    // The text ends at its first zero byte; without one, find gives npos and the full width is
    // kept.
    return bytes.substr(0, bytes.find('\0'));
  };
  if (ext == "NDX") return text(kNdxHdrKeyExpr, kNdxMaxKeyExpr + 1);
  uint8_t mark[2] = {};
  if (!file.ReadAt(kNtxHdrMark, mark, 2)) return {};
  std::string exprs = text(kNtxHdrKeyExpr, kNtxExprWidth);
  // The space keeps the last name of the key apart from the first of the FOR expression: NAME and
  // CITY would otherwise be read as NAMECITY.
  if (mark[0] == kNtxMarkWithFor) exprs += " " + text(kNtxHdrForExpr, kNtxExprWidth);
  return exprs;
}

// A name of an expression is the table's field: the same letters, or a long
// name whose first 10 letters are the field's.
bool HasField(const TTableHead& head, const std::string& name) {
  // Both sides are already in capitals. CUSTOMERNAME matches the field CUSTOMERNA, its first 10
  // letters; a name of 10 letters or fewer must match whole.
  for (const std::string& field : head.Fields)
    if (field == name || (name.size() > 10 && field == name.substr(0, 10))) return true;
  return false;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The name as the folder lists it: the very name, else the one name that
// differs from it only in letter case; "" when there is none.
std::string ListedName(const TFolder& folder, const std::string& name) {
  // An exact match wins even when it is listed later; otherwise the first candidate in the
  // folder's sorted order is taken.
  std::string other;
  for (const std::string& f : folder.Files()) {
    if (f == name) return f;
    if (other.empty() && AsciiUpper(f) == AsciiUpper(name)) other = f;
  }
  return other;
}

}  // namespace

std::string_view IndexExtensionOf(std::string_view name) {
  const std::string ext = AsciiUpper(ExtensionOf(name));
  // Returns the literal from the list, not a view of the local ext, which is gone after the
  // return. Callers can therefore compare the result with capitals directly.
  for (std::string_view known : {"CDX", "NDX", "MDX", "NTX"})
    if (ext == known) return known;
  return {};
}

bool IsTableName(std::string_view name) {
  return AsciiUpper(ExtensionOf(name)) == "DBF";
}

const char* RoleText(TIndexRole role) {
  switch (role) {
    case TIndexRole::Production:
      return "production";
    case TIndexRole::SameName:
      return "same name";
    case TIndexRole::Named:
      return "named";
    case TIndexRole::Guessed:
      return "guess";
  }
  return "";
}

bool TFolder::Read(const std::string& dir) {
  dir_ = WithSeparator(dir == "." ? "" : dir);
  // The old lists are cleared before the directory is read, so a failed Read leaves the folder
  // empty instead of showing the files of the one before.
  files_.clear();
  folders_.clear();
  std::vector<DirEntry> entries;
  if (Env().ListDirectory(Env().ExpandName(dir_.empty() ? "." : dir_), entries) != 0) return false;
  for (DirEntry& e : entries) {
    if (e.Info.Kind == FileKind::Regular) files_.push_back(std::move(e.Name));
    if (e.Info.Kind == FileKind::Directory) folders_.push_back(std::move(e.Name));
  }
  // Names equal but for case are ordered by their bytes, CUST.CDX before cust.cdx, so the result
  // does not depend on the order in which the system lists them. ListedName and TableBeside, which
  // take the first match, rely on this.
  auto byName = [](const std::string& a, const std::string& b) {
    const std::string ua = AsciiUpper(a), ub = AsciiUpper(b);
    return ua != ub ? ua < ub : a < b;
  };
  std::sort(files_.begin(), files_.end(), byName);
  std::sort(folders_.begin(), folders_.end(), byName);
  return true;
}

TFolderIndexes FindFolderIndexes(const TFolder& folder, const TIndexSearch& search) {
  TFolderIndexes out;
  // Runs parallel to out.Tables: heads[t] is the header of out.Tables[t]. Both grow by one per
  // table, and the guess below uses one index for both.
  std::vector<TTableHead> heads;
  std::set<std::string> stems;
  for (const std::string& name : folder.Files()) {
    if (!IsTableName(name)) continue;
    heads.push_back(ReadHead(folder.PathOf(name)));
    out.Tables.push_back(ClaimByName(folder, name, heads.back()));
    // Stems of unreadable tables are kept too, so a file named after one is not offered to another
    // table. This pass must end before the next begins, since the next needs the stems of all
    // tables.
    stems.insert(StemOf(name));
    // Only what guessing needs is kept of each header.
    if (!search.Guess) heads.back().Fields.clear();
  }
  for (const std::string& name : folder.Files()) {
    const std::string_view ext = IndexExtensionOf(name);
    if (ext.empty() || stems.count(StemOf(name)) > 0) continue;
    const std::string path = folder.PathOf(name);
    std::vector<std::string> fields;
    // CDX and MDX files are not opened for a guess; their field list stays empty and they end in
    // Unclaimed.
    if (search.Guess && (ext == "NTX" || ext == "NDX"))
      fields = FieldNamesOf(StoredExpressions(path, ext));
    std::vector<size_t> owners;
    // The test for an empty list matters: all_of is true for no elements, so every table read
    // would count as an owner.
    for (size_t t = 0; t < heads.size() && !fields.empty(); ++t) {
      if (!heads[t].Read) continue;
      if (std::all_of(fields.begin(), fields.end(),
                      [&](const std::string& f) { return HasField(heads[t], f); }))
        owners.push_back(t);
    }
    // A guess is made only when exactly one table has all the fields. With several a note names
    // them, with none there is no note, and in both cases the file goes to Unclaimed.
    if (owners.size() == 1) {
      TTableIndexes& table = out.Tables[owners[0]];
      table.Indexes.push_back({path, TIndexRole::Guessed});
      table.Notes.push_back(path + ": taken as an index of " + table.Table +
                            " by a guess: every field its expressions name (" + Joined(fields) +
                            ") is a field of the table");
      continue;
    }
    if (owners.size() > 1) {
      std::vector<std::string> names;
      for (size_t t : owners) names.push_back(out.Tables[t].Table);
      out.Notes.push_back(path + ": the fields its expressions name (" + Joined(fields) +
                          ") are fields of several tables (" + Joined(names) +
                          "); no table claims it");
    }
    out.Unclaimed.push_back(path);
  }
  return out;
}

TTableIndexes FindTableIndexes(const std::string& tablePath, const TIndexSearch& search) {
  TFolder folder;
  const std::string dir = DirectoryOf(tablePath), given = NameOf(tablePath);
  // A directory that cannot be read and a name that is not listed both leave name empty and end in
  // the same file-not-found error. The indexes named by the caller are still examined after that.
  std::string name = folder.Read(dir) ? ListedName(folder, given) : std::string();
  TTableIndexes found;
  if (name.empty()) {
    found.Table = tablePath;
    found.Error = ErrorLine(dos::kFileNotFound, kSubOpen, tablePath.c_str());
  } else if (search.Guess) {
    // A guess needs the whole folder, because a file goes to this table only if no other table
    // fits it too.
    TFolderIndexes all = FindFolderIndexes(folder, search);
    for (TTableIndexes& t : all.Tables)
      if (t.Table == folder.PathOf(name)) found = std::move(t);
  } else {
    found = ClaimByName(folder, name, ReadHead(folder.PathOf(name)));
  }
  // The table keeps the name it was given.
  found.Table = tablePath;
  for (const std::string& named : search.Named) {
    if (IndexExtensionOf(named).empty()) {
      found.Findings.push_back(named + ": not an index file name (.cdx, .ndx, .mdx or .ntx)");
      continue;
    }
    const FileInfo info = Env().Examine(Env().ExpandName(named));
    if (info.Kind != FileKind::Regular) {
      found.Findings.push_back(
          named + (info.Kind == FileKind::Missing
                       ? ": no such index file (looked for " + Env().ExpandName(named) + ")"
                       : ": not a regular file"));
      continue;
    }
    bool known = false;
    for (const TFoundIndex& index : found.Indexes) {
      const FileInfo other = Env().Examine(Env().ExpandName(index.Path));
      // Files are compared by device and inode, not by path, so another spelling or a hard link of
      // a listed index is not added again. Indexes named earlier in this loop are in the list too,
      // so naming one twice adds it once.
      known = known || (other.Device == info.Device && other.Inode == info.Inode);
    }
    if (!known) found.Indexes.push_back({named, TIndexRole::Named});
  }
  return found;
}

std::string TableBeside(const std::string& indexPath) {
  TFolder folder;
  if (!folder.Read(DirectoryOf(indexPath))) return {};
  const std::string stem = StemOf(indexPath), own = NameOf(indexPath);
  // StemOf ignores letter case, this stem keeps it. For Cust.ntx beside CUST.DBF and Cust.dbf,
  // CUST.DBF sorts first and is only remembered, and Cust.dbf is returned.
  const std::string ownStem = own.substr(0, own.rfind('.'));
  std::string other;
  for (const std::string& name : folder.Files()) {
    if (!IsTableName(name) || StemOf(name) != stem) continue;
    // The name in the index's own letter case first (a case-sensitive file
    // system may hold both).
    if (name.substr(0, name.rfind('.')) == ownStem) return folder.PathOf(name);
    if (other.empty()) other = folder.PathOf(name);
  }
  return other;
}

// Scans the expression once from left to right and keeps the names that can be fields, in
// capitals, without repeats and in order of first use. UPPER(NAME)+DTOS(cust->BORN) gives NAME and
// BORN: UPPER and DTOS stand before a parenthesis, and cust before an arrow.
std::vector<std::string> FieldNamesOf(std::string_view s) {
  auto identStart = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  };
  auto identChar = [&](char c) { return identStart(c) || (c >= '0' && c <= '9'); };
  auto skipBlanks = [&](size_t p) {
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\r' || s[p] == '\n')) ++p;
    return p;
  };
  // A dotted word at p (.T. .AND. ...): its length, or 0.
  auto dotted = [&](size_t p) -> size_t {
    if (p >= s.size() || s[p] != '.') return 0;
    size_t q = p + 1;
    while (q < s.size() && identStart(s[q]) && s[q] != '_') ++q;
    // The length counts both dots: ".T." gives 3 and ".AND." 5, while ".5" and ".NAME" without a
    // closing dot give 0.
    return q > p + 1 && q < s.size() && s[q] == '.' ? q + 1 - p : 0;
  };
  std::vector<std::string> names;
  auto add = [&](std::string name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  size_t p = 0;
  bool memvar = false;  // the name after M-> or MEMVAR->
  while (p < s.size()) {
    const char c = s[p];
    if (c == '"' || c == '\'' || c == '[' || c == '{') {
      const char close = c == '[' ? ']' : c == '{' ? '}' : c;
      // Skips to the first closing mark, without counting nested ones, so that words in literals
      // are not taken for fields. An unclosed one swallows the rest of the expression.
      const size_t end = s.find(close, p + 1);
      p = end == std::string_view::npos ? s.size() : end + 1;
    } else if (c == '.' && dotted(p) > 0) {
      p += dotted(p);
    } else if (c == '&') {  // a macro: not a field
      ++p;
      while (p < s.size() && identChar(s[p])) ++p;
    } else if (identStart(c)) {
      size_t q = p;
      while (q < s.size() && identChar(s[q])) ++q;
      const std::string word = AsciiUpper(s.substr(p, q - p));
      const size_t after = skipBlanks(q);
      // The flag holds for one word only, so it is saved and cleared before any branch can leave.
      // In M->TOTAL, M sets it and TOTAL is dropped; in CUST->NAME it stays false and NAME is
      // kept.
      const bool wasMemvar = memvar;
      memvar = false;
      p = q;
      if (after < s.size() && s[after] == '(') continue;  // a function
      // after is at most s.size(), where substr gives an empty view and does not throw.
      if (s.substr(after, 2) == "->") {                   // an alias
        memvar = word == "M" || word == "MEMVAR";
        p = after + 2;
        continue;
      }
      // Tells CUST.NAME from A.AND.B. In the first, dotted gives 0 at the point, so CUST is passed
      // over as an alias; in the second it finds .AND., so A is kept as a name and B follows
      // later.
      if (q < s.size() && s[q] == '.' && dotted(q) == 0 && q + 1 < s.size() &&
          identStart(s[q + 1])) {  // alias.NAME
        p = q + 1;
        continue;
      }
      // Operators written without their dots are no fields either.
      if (wasMemvar || word == "AND" || word == "OR" || word == "NOT") continue;
      add(word);
    } else if (c >= '0' && c <= '9') {
      while (p < s.size() && (identChar(s[p]) || (s[p] == '.' && dotted(p) == 0))) ++p;
    } else {
      // Operators, parentheses, blanks and lone dots are stepped over one byte at a time, which
      // keeps the loop moving on input it does not know.
      ++p;
    }
  }
  return names;
}

}  // namespace keyscope
