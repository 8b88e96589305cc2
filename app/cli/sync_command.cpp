// sync: a table's indexes brought up to date in place.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/cli/commands.h"
#include "app/cli/opening.h"
#include "app/cli/output.h"
#include "engine/api/inspect.h"
#include "engine/api/table_indexes.h"
#include "engine/base/errors.h"
#include "engine/core/tag_sync.h"

namespace keyscope {

int CmdSync(const TArgs& args) {
  const std::string& tablePath = args.Positional[0];
  const bool dryRun = args.Has("--dry-run");
  const bool json = args.Has("--json");
  int status = kExitOk;
  if (!RegularOrMissing(tablePath, status)) return status;
  TTableHolder table = TDbfTable::Init(FullPath(tablePath), 0);
  if (table == nullptr) {
    ReportError(dos::kFileNotFound, kSubOpen, tablePath);
    return kExitFailure;
  }
  // The table's indexes as the applications find them (its production
  // index, NTX and NDX files of its name) and the files named.
  TIndexSearch search;
  search.Named.assign(args.Positional.begin() + 1, args.Positional.end());
  const TTableIndexes found = FindTableIndexes(tablePath, search);
  for (const std::string& f : found.Findings)
    std::fprintf(stderr, "keyscope: %s: %s\n", tablePath.c_str(), f.c_str());
  if (!found.Findings.empty()) return kExitFailure;
  std::vector<std::string> paths;
  for (const TFoundIndex& index : found.Indexes) paths.push_back(index.Path);
  if (paths.empty())
    return UsageError("sync: " + tablePath +
                      " has no index files of its own; name the index files to bring up to date");
  bool current = true, untouched = false;
  for (const std::string& path : paths) {
    const TIndexFormat format = FormatFromExtension(path);
    if (!IsIndexFormat(format))
      return UsageError(path + ": not an index file name (" + IndexExtensions() + ")");
    if (!RegularOrMissing(path, status)) return status;
    // Shared like the application's own opens: the lock is taken for the
    // change alone, and the file is changed in place, never replaced.
    std::unique_ptr<TIndexFile> file =
        OpenIndex(format, FullPath(path), table.get(), dryRun ? kModeRead : kModeSharedReadWrite);
    if (file == nullptr) {
      if (!ErrorReported()) ReportError(dos::kFileNotFound, kSubOpen, path);
      return kExitFailure;
    }
    if (!ReadWholeOrTell(path, *file)) return kExitFailure;
    std::vector<TSyncCounts> counts;
    const bool ok = SyncFile(*file, !dryRun, counts);
    if (!ok || ErrorReported()) {
      std::fprintf(stderr, "keyscope: %s: not brought up to date; the file is as it was\n",
                   path.c_str());
      return kExitFailure;
    }
    TJson tags = TJson::array();
    for (int i = 0; i < file->TagCount(); ++i) {
      const TSyncCounts& c = counts[static_cast<size_t>(i)];
      const std::string& name = file->TagAt(i)->TagName;
      if (!c.Evaluated) untouched = true;
      if (dryRun && (c.Deleted > 0 || c.Inserted > 0)) current = false;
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
  }
  if (untouched) return kExitNotVerified;
  return current ? kExitOk : kExitFindings;
}

}  // namespace keyscope
