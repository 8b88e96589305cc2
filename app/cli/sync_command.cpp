// sync: a table's indexes brought up to date in place.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/commands.h"
#include "app/cli/opening.h"
#include "app/cli/output.h"
#include "app/cli/table_commands.h"
#include "engine/api/inspect.h"
#include "engine/api/table_indexes.h"
#include "engine/base/errors.h"
#include "engine/core/tag_sync.h"

namespace keyscope {

namespace {

// One index file of the table brought up to date: a line a tag (with
// --json one document); its exit status.
int SyncIndex(const TArgs& args, const std::string& tablePath, TTableFile& table,
              const std::string& path) {
  const bool dryRun = args.Has("--dry-run");
  const bool json = args.Has("--json");
  int status = kExitOk;
  const TIndexFormat format = FormatFromExtension(path);
  if (!IsIndexFormat(format))
    return UsageError(path + ": not an index file name (" + IndexExtensions() + ")");
  if (!RegularOrMissing(path, status)) return status;
  // Shared like the application's own opens: the lock is taken for the
  // change alone, and the file is changed in place, never replaced.
  std::unique_ptr<TIndexFile> file =
      OpenIndex(format, FullPath(path), &table, dryRun ? kModeRead : kModeSharedReadWrite);
  if (file == nullptr) {
    if (!ErrorReported()) ReportError(dos::kFileNotFound, kSubOpen, path);
    return kExitFailure;
  }
  if (TFileReport* report = FileReport()) {
    report->Format = FormatName(format);
    report->Tags = file->TagCount();
  }
  if (!ReadWholeOrTell(path, *file)) return kExitFailure;
  std::vector<TSyncCounts> counts;
  const bool ok = SyncFile(*file, !dryRun, counts);
  if (!ok || ErrorReported()) {
    std::fprintf(stderr, "keyscope: %s: not brought up to date; the file is as it was\n",
                 path.c_str());
    return kExitFailure;
  }
  bool current = true, untouched = false;
  TJson tags = TJson::array();
  for (int i = 0; i < file->TagCount(); ++i) {
    const TSyncCounts& c = counts[static_cast<size_t>(i)];
    const std::string& name = file->TagAt(i)->TagName;
    if (!c.Evaluated) untouched = true;
    if (dryRun && (c.Deleted > 0 || c.Inserted > 0)) current = false;
    if (TFileReport* report = FileReport()) {
      report->Deleted += c.Deleted;
      report->Inserted += c.Inserted;
    }
    if (json) {
      TJson t;
      t["name"] = name;
      t["deleted"] = c.Deleted;
      t["inserted"] = c.Inserted;
      t["untouched"] = c.Evaluated ? TJson(nullptr) : TJson(c.Why);
      tags.push_back(t);
    } else if (!c.Evaluated) {
      Line(path + ": tag " + name + ": left untouched: " + c.Why);
    } else {
      Line(path + ": tag " + name + ": " + std::to_string(c.Deleted) +
           (dryRun ? " to delete, " : " deleted, ") + std::to_string(c.Inserted) +
           (dryRun ? " to insert" : " inserted"));
    }
  }
  if (json) {
    TJson doc = JsonDocument();
    doc["file"] = path;
    doc["format"] = FormatName(format);
    doc["table"] = tablePath;
    doc["dry_run"] = dryRun;
    doc["tags"] = tags;
    JsonLine(doc);
  }
  if (untouched) return kExitNotVerified;
  return current ? kExitOk : kExitFindings;
}

TTableHolder OpenTable(const std::string& tablePath, int& status) {
  status = kExitOk;
  if (!RegularOrMissing(tablePath, status)) return nullptr;
  TTableHolder table = TDbfTable::Init(FullPath(tablePath), 0);
  if (table == nullptr) {
    ReportError(dos::kFileNotFound, kSubOpen, tablePath);
    status = kExitFailure;
  }
  return table;
}

// One index file of a folder's table (--table), as the run over tables and
// folders gives it.
int CmdSyncFile(const TArgs& args) {
  const std::string& path = args.Positional[0];
  const std::optional<std::string> tablePath = args.Value("--table");
  if (!tablePath) return UsageError("sync: " + path + ": no table to bring it up to date with");
  int status = kExitOk;
  TTableHolder table = OpenTable(*tablePath, status);
  if (table == nullptr) return status;
  return SyncIndex(args, *tablePath, *table, path);
}

}  // namespace

int CmdSync(const TArgs& args) {
  // A folder: each of its tables with its index files.
  for (const std::string& name : args.Positional)
    if (!IsTableName(name) && NamesTablesOrFolders({name}))
      return RunOverTables(args, {"sync", CmdSyncFile, true, false});
  const std::string& tablePath = args.Positional[0];
  if (!IsTableName(tablePath))
    return UsageError("sync: " + tablePath + " is no table (.dbf) or folder");
  int status = kExitOk;
  TTableHolder table = OpenTable(tablePath, status);
  if (table == nullptr) return status;
  // The table's indexes as the applications find them (its production
  // index, NTX and NDX files of its name) and the files named.
  TIndexSearch search;
  search.Named.assign(args.Positional.begin() + 1, args.Positional.end());
  for (const std::string& named : args.List("--index")) search.Named.push_back(named);
  search.Guess = args.Has("--guess");
  const TTableIndexes found = FindTableIndexes(tablePath, search);
  for (const std::string& f : found.Findings)
    std::fprintf(stderr, "keyscope: %s: %s\n", tablePath.c_str(), f.c_str());
  if (!found.Findings.empty()) return kExitFailure;
  if (found.Indexes.empty())
    return UsageError("sync: " + tablePath +
                      " has no index files of its own; name the index files to bring up to date");
  for (const std::string& note : found.Notes)
    std::fprintf(stderr, "keyscope: note: %s: %s\n", tablePath.c_str(), note.c_str());
  bool changes = false, untouched = false;
  for (const TFoundIndex& index : found.Indexes) {
    const int s = SyncIndex(args, tablePath, *table, index.Path);
    if (s == kExitFailure) return s;
    untouched = untouched || s == kExitNotVerified;
    changes = changes || s == kExitFindings;
  }
  if (untouched) return kExitNotVerified;
  return changes ? kExitFindings : kExitOk;
}

}  // namespace keyscope
