// check: every tag's tree, and with a table every record's key.
#include <string>
#include <vector>

#include "app/cli/commands.h"
#include "app/cli/opening.h"
#include "app/cli/output.h"
#include "app/cli/table_commands.h"
#include "engine/api/inspect.h"
#include "engine/core/tag_check.h"

namespace keyscope {

namespace {

// check of one index file.
int CmdCheckFile(const TArgs& args) {
  const std::string& path = args.Positional[0];
  int status = kExitOk;
  TTableHolder table;
  std::string tableShown;
  if (!OpenTable(args, path, table, tableShown, status)) return status;
  TOpened opened;
  TCheckResult result;
  int tags = 0;
  if (!OpenIndexFile(path, table.get(), opened, status, true)) {
    if (!opened.Empty) return status;
    // What a create that failed leaves behind: no index at all.
    result.Findings.push_back("the file is empty (0 bytes): it holds no index");
  } else {
    // The tags are compared with one state of the table: its table lock
    // keeps the programs that share it from changing or adding records (and
    // so their keys) for the run, and the index lock keeps the index whole.
    if (table != nullptr && !table->LockTable(opened.File->Scheme)) return kExitFailure;
    TIndexLock reading(*opened.File, false);
    if (!reading.Held()) return kExitFailure;
    for (int i = 0; i < opened.File->TagCount(); ++i) {
      TIndexTag* tag = opened.File->TagAt(i);
      if (tag == nullptr) continue;
      ++tags;
      std::vector<std::string> reports;
      {
        TCollectReports collect(reports);
        CheckTag(*opened.File, *tag, table != nullptr, result);
      }
      for (const std::string& r : reports)
        result.Findings.push_back("tag " + tag->TagName + ": " + r);
    }
    std::vector<std::string> reports;
    {
      TCollectReports collect(reports);
      CheckFile(*opened.File, result);
    }
    for (const std::string& r : reports) result.Findings.push_back(r);
    if (!reading.Release()) return kExitFailure;
    if (table != nullptr && !table->UnlockTable()) return kExitFailure;
  }
  size_t n = result.Findings.size();
  // Nothing wrong, but some tag not compared with the table: not verified.
  status = n > 0 ? kExitFindings : result.NotCompared > 0 ? kExitNotVerified : kExitOk;
  if (TFileReport* report = FileReport()) {
    report->Format = FormatName(opened.Format);
    report->Tags = tags;
    report->Keys = result.Keys;
    report->Findings = result.Findings;
    report->Notes = result.Notes;
    report->NotCompared = result.NotCompared;
  }
  if (args.Has("--json")) {
    TJson doc = JsonDocument();
    doc["file"] = path;
    doc["format"] = FormatName(opened.Format);
    doc["table"] = table ? TJson(tableShown) : TJson(nullptr);
    doc["tag_count"] = tags;
    doc["pages"] = result.Pages;
    doc["keys"] = result.Keys;
    doc["findings"] = result.Findings;
    doc["notes"] = result.Notes;
    JsonLine(doc);
    return status;
  }
  for (const std::string& f : result.Findings) Line(f);
  for (const std::string& note : result.Notes) Line(note);
  std::string summary = path + ": " + std::to_string(tags) + (tags == 1 ? " tag, " : " tags, ") +
                        std::to_string(result.Pages) + " pages, " + std::to_string(result.Keys) +
                        " keys";
  if (table) summary += ", compared with " + tableShown;
  summary += ": " + (n == 0 ? std::string("no findings")
                            : std::to_string(n) + (n == 1 ? " finding" : " findings"));
  Line(summary);
  return status;
}

}  // namespace

int CmdCheck(const TArgs& args) {
  if (NamesTablesOrFolders(args.Positional))
    return RunOverTables(args, {"check", CmdCheckFile, true, true});
  return CmdCheckFile(args);
}

}  // namespace keyscope
