// index and reindex: the commands that build index files from a table.
#include <algorithm>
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
#include "engine/base/platform.h"
#include "engine/base/settings.h"
#include "engine/core/build_scan.h"
#include "engine/core/rebuild.h"
#include "engine/core/tag_check.h"

namespace keyscope {

namespace {

// A progress bar on standard error, fed by the table's Progress calls:
// (-1, 1, records) starts reading, (1, recno, 0) per record, (-1, 2, keys)
// starts writing, (2, k, 0) per key, (0, 0, 0) ends a phase.
class TProgressBar {
 public:
  void Update(int32_t code, int32_t value, int32_t total) {
    if (code == -1) {
      phase_ = value == 1 ? "reading records" : "writing keys";
      total_ = total;
      shown_ = -1;
      Draw(0);
    } else if (code == 0) {
      if (total_ > 0) Draw(total_);
      std::fputc('\n', stderr);
      SetBarOpen(false);
      total_ = 0;
    } else {
      Draw(value);
    }
  }

 private:
  void Draw(int32_t value) {
    int percent = total_ > 0 ? static_cast<int>(int64_t{value} * 100 / total_) : 0;
    percent = std::clamp(percent, 0, 100);
    if (percent == shown_) return;
    shown_ = percent;
    constexpr int kWidth = 30;
    int filled = percent * kWidth / 100;
    std::fprintf(stderr, "\r%-16s [%s%s] %3d%%", phase_.c_str(), std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, '.').c_str(), percent);
    std::fflush(stderr);
    SetBarOpen(true);
  }

  std::string phase_;
  int32_t total_ = 0;
  int shown_ = -1;
};

void AttachProgress(TDbfTable& table, bool quiet, std::unique_ptr<TProgressBar>& bar) {
  if (quiet || !FileBarsShown() || !Env().ErrorIsTerminal()) return;
  bar = std::make_unique<TProgressBar>();
  TProgressBar* b = bar.get();
  table.OnProgress = [b](int32_t code, int32_t value, int32_t total) {
    b->Update(code, value, total);
  };
}

int CountKeys(TIndexTag& tag) {
  if (tag.BuiltKeys >= 0) return static_cast<int>(tag.BuiltKeys);  // counted by the build
  int n = 0;
  for (int32_t r = WalkStart(tag); r != 0; r = tag.Move(kMoveNext)) ++n;
  (void)tag.Flush();  // a walk writes nothing
  return n;
}

// A tag added to a file whose trees are damaged would take pages that they
// still name: false after saying so. The file is checked through an object
// of its own, read-only, so that what the check meets is no error of the
// build.
bool TreesSoundOrTell(const std::string& path, TIndexFormat format, const std::string& full) {
  TCheckResult result;
  std::vector<std::string> reports;
  {
    TCollectReports collect(reports);
    std::unique_ptr<TIndexFile> file = OpenIndex(format, full, nullptr, kModeRead);
    // What cannot be opened or read whole is told by the build's own open.
    if (file == nullptr || !file->ReadWhole()) return true;
    for (int i = 0; i < file->TagCount(); ++i)
      if (TIndexTag* tag = file->TagAt(i)) CheckTag(*file, *tag, false, result);
    CheckFile(*file, result);
  }
  result.Findings.insert(result.Findings.end(), reports.begin(), reports.end());
  if (result.Findings.empty()) return true;
  std::fprintf(stderr,
               "keyscope: %s: the file is damaged (%s); nothing was changed; keyscope check "
               "lists what is wrong, and reindex rebuilds every tag from the table\n",
               path.c_str(), result.Findings.front().c_str());
  return false;
}

// reindex of one index file: from the table --table names, else from the
// one of its name beside it.
int CmdReindexFile(const TArgs& args) {
  const std::string& path = args.Positional[0];
  TIndexFormat format = FormatFromExtension(path);
  if (!IsIndexFormat(format))
    return UsageError(path + ": not an index file name (" + IndexExtensions() + ")");
  std::string tablePath = args.Value("--table").value_or("");
  if (tablePath.empty()) {
    tablePath = TableBeside(path);
    if (tablePath.empty()) {
      const std::string name = NameOf(path);
      return UsageError("reindex: " + path + ": no table: looked for " +
                        name.substr(0, name.rfind('.')) + ".dbf (any letter case) in " +
                        DirectoryOf(FullPath(path)) + "; --table names it");
    }
    std::fprintf(stderr, "keyscope: note: %s: rebuilt from the table %s beside it\n", path.c_str(),
                 tablePath.c_str());
  }
  int status = kExitOk;
  const std::string full = FullPath(path);
  // Exclusive use of the index and of its table before anything is read.
  std::unique_ptr<TDiskFile> lock;
  std::unique_ptr<TDbfTable> table = OpenBuildTable(path, full, tablePath, status, lock);
  if (table == nullptr) return status;
  bool quiet = args.Has("--quiet");
  std::unique_ptr<TProgressBar> bar;
  AttachProgress(*table, quiet, bar);
  ExpressionErrorsFail();
  // Salvaging, what the open cannot read is a warning: the tags it could
  // read are rebuilt, and the build begins after the open.
  const bool salvage = args.Has("--salvage");
  std::vector<std::string> unread;
  std::unique_ptr<TIndexFile> file;
  {
    std::optional<TCollectReports> collect;
    if (salvage) collect.emplace(unread);
    file = lock ? OpenIndex(format, full, table.get(), kModeSharedReadWrite) : nullptr;
  }
  if (file == nullptr) {
    if (!unread.empty()) {
      std::fprintf(stderr, "%s\n", unread.front().c_str());
      return kExitFailure;
    }
    ReportError(dos::kFileNotFound, kSubOpen, path);
    return kExitFailure;
  }
  if (salvage) {
    for (const std::string& line : unread) Warn(line);
    for (const std::string& name : file->UnreadTags)
      Warn(path + ": tag " + name + " could not be read and is not in the rebuilt file");
    if (file->UnreadDirectory)
      Warn(path +
           ": the list of tags could not be read whole; the rebuilt file holds the tags "
           "that were read");
    file->Salvage = true;
    file->BackupName = full + ".bak";
    file->BeginBuild();
  } else if (!ReadWholeOrTell(path, *file)) {
    return kExitFailure;
  }
  // The rebuilt file replaces the old one only when complete.
  if (args.Has("--backup")) file->BackupName = full + ".bak";
  if (!file->Reindex() || ErrorReported()) {
    if (!ErrorReported())
      std::fprintf(stderr, "keyscope: %s: the file could not be rebuilt\n", path.c_str());
    return kExitFailure;
  }
  std::vector<std::string> lines;
  for (int i = 0; i < file->TagCount(); ++i) {
    TIndexTag* tag = file->TagAt(i);
    if (tag == nullptr) continue;
    int keys = CountKeys(*tag);
    lines.push_back(path + ": tag " + tag->TagName + ", " + std::to_string(keys) +
                    (keys == 1 ? " key" : " keys"));
    if (TFileReport* report = FileReport()) {
      ++report->Tags;
      report->Keys += keys;
    }
  }
  if (TFileReport* report = FileReport()) report->Format = FormatName(format);
  file.reset();
  if (!quiet)
    for (const std::string& l : lines) Line(l);
  return kExitOk;
}

// reindex of several index files of one table: the table is read once for
// all their tags (RebuildFiles), each file replaced as reindex of it alone
// replaces it.
int CmdReindexFiles(const TArgs& args) {
  if (args.Has("--salvage"))
    return UsageError("reindex: --salvage rebuilds one index file at a time");
  std::string tablePath = args.Value("--table").value_or("");
  std::vector<std::string> fulls;
  for (const std::string& path : args.Positional) {
    if (!IsIndexFormat(FormatFromExtension(path)))
      return UsageError(path + ": not an index file name (" + IndexExtensions() + ")");
    const std::string full = FullPath(path);
    if (std::find(fulls.begin(), fulls.end(), full) != fulls.end())
      return UsageError("reindex: " + path + " is named twice");
    fulls.push_back(full);
    if (args.Value("--table")) continue;
    const std::string beside = TableBeside(path);
    if (beside.empty()) {
      const std::string name = NameOf(path);
      return UsageError("reindex: " + path + ": no table: looked for " +
                        name.substr(0, name.rfind('.')) + ".dbf (any letter case) in " +
                        DirectoryOf(full) + "; --table names it");
    }
    if (tablePath.empty()) {
      tablePath = beside;
    } else if (FullPath(beside) != FullPath(tablePath)) {
      return UsageError("reindex: the index files given belong to different tables (" + tablePath +
                        ", " + beside + "); --table names the one table");
    }
  }
  if (!args.Value("--table"))
    std::fprintf(stderr, "keyscope: note: rebuilt from the table %s beside the files\n",
                 tablePath.c_str());
  int status = kExitOk;
  // Exclusive use of every index and of their table before anything is read.
  std::vector<std::unique_ptr<TDiskFile>> locks(fulls.size());
  std::unique_ptr<TDbfTable> table;
  for (size_t i = 0; i < fulls.size(); ++i) {
    const std::string& path = args.Positional[i];
    if (i == 0) {
      table = OpenBuildTable(path, fulls[i], tablePath, status, locks[i]);
      if (table == nullptr) return status;
    } else if (!HoldBuildIndex(path, fulls[i], tablePath, status, locks[i])) {
      return status;
    }
    if (locks[i] == nullptr) {
      ReportError(dos::kFileNotFound, kSubOpen, path);
      return kExitFailure;
    }
  }
  const bool quiet = args.Has("--quiet");
  std::unique_ptr<TProgressBar> bar;
  AttachProgress(*table, quiet, bar);
  ExpressionErrorsFail();
  std::vector<std::unique_ptr<TIndexFile>> files;
  std::vector<TIndexFile*> all;
  for (size_t i = 0; i < fulls.size(); ++i) {
    const std::string& path = args.Positional[i];
    files.push_back(
        OpenIndex(FormatFromExtension(path), fulls[i], table.get(), kModeSharedReadWrite));
    if (files.back() == nullptr) {
      if (!ErrorReported()) ReportError(dos::kFileNotFound, kSubOpen, path);
      return kExitFailure;
    }
    if (!ReadWholeOrTell(path, *files.back())) return kExitFailure;
    // Each rebuilt file replaces its old one only when complete.
    if (args.Has("--backup")) files.back()->BackupName = fulls[i] + ".bak";
    all.push_back(files.back().get());
  }
  if (!RebuildFiles(all, BuildJobs()) || ErrorReported()) {
    if (!ErrorReported()) std::fprintf(stderr, "keyscope: the files could not be rebuilt\n");
    return kExitFailure;
  }
  std::vector<std::string> lines;
  for (size_t i = 0; i < files.size(); ++i) {
    for (int t = 0; t < files[i]->TagCount(); ++t) {
      TIndexTag* tag = files[i]->TagAt(t);
      if (tag == nullptr) continue;
      const int keys = CountKeys(*tag);
      lines.push_back(args.Positional[i] + ": tag " + tag->TagName + ", " + std::to_string(keys) +
                      (keys == 1 ? " key" : " keys"));
    }
  }
  files.clear();
  if (!quiet)
    for (const std::string& l : lines) Line(l);
  return kExitOk;
}

}  // namespace

int CmdIndex(const TArgs& args) {
  const std::string& tablePath = args.Positional[0];
  const std::string& path = args.Positional[1];
  std::optional<std::string> tagName = args.Value("--tag");
  std::optional<std::string> keyArg = args.Value("--key");
  if (!keyArg || keyArg->empty()) return UsageError("index: --key EXPR is required");
  std::string forArg = args.Value("--for").value_or("");
  TIndexFormat format = FormatFromExtension(path);
  if (!IsIndexFormat(format))
    return UsageError(path + ": not an index file name (" + IndexExtensions() + ")");
  const TFormatTraits traits = TraitsOf(format);
  const bool single = traits.SingleOrder;
  if (!tagName) {
    if (!single)
      return UsageError("index: --tag NAME is required for a " + std::string(FormatName(format)) +
                        " file");
    tagName = "";
  } else if (single) {
    std::fprintf(stderr,
                 "keyscope: note: an %s file holds one order, named after the file; --tag %s is "
                 "not used\n",
                 FormatName(format), tagName->c_str());
  }
  if (!traits.ForCondition && !forArg.empty())
    return UsageError("index: an " + std::string(FormatName(format)) +
                      " file cannot hold a FOR expression");
  if (!traits.Descending && args.Has("--descending"))
    return UsageError("index: an " + std::string(FormatName(format)) +
                      " file cannot hold a descending order");
  int status = kExitOk;
  int codepage = CodepageOf(args, format, status);
  if (status != kExitOk) return status;
  // Without --codepage, a table whose header marks a double-byte code page
  // has its expressions read in it, once it is open.
  const bool codepageGiven = args.Value("--codepage").has_value();
  std::optional<std::string> keyExpr, forExpr;
  auto encode = [&](int cp) {
    keyExpr = InCodepage("index", *keyArg, cp, status);
    if (keyExpr) forExpr = InCodepage("index", forArg, cp, status);
    return keyExpr && forExpr;
  };
  if (codepageGiven && !encode(codepage)) return status;
  const std::string full = FullPath(path);
  // Exclusive use of an existing index and of its table (refused while
  // another program has either open).
  std::unique_ptr<TDiskFile> lock;
  std::unique_ptr<TDbfTable> table = OpenBuildTable(path, full, tablePath, status, lock);
  if (table == nullptr) return status;
  if (!codepageGiven) {
    const int marked = TableCodepage(table.get());
    if (!encode(marked != 0 ? marked : codepage)) return status;
  }
  bool quiet = args.Has("--quiet");
  std::unique_ptr<TProgressBar> bar;
  AttachProgress(*table, quiet, bar);
  // A key or FOR expression that cannot be evaluated cannot be built.
  ExpressionErrorsFail();
  const bool existed = lock != nullptr;
  std::unique_ptr<TIndexFile> file;
  TIndexTag* tag = nullptr;
  const bool ascending = !args.Has("--descending"), unique = args.Has("--unique");
  if (!single && existed) {
    if (!TreesSoundOrTell(path, format, full)) return kExitFailure;
    file = OpenIndex(format, full, table.get(), kModeSharedReadWrite);
    if (file == nullptr) {
      ReportError(LastError ? LastError : dos::kAccessDenied, kSubOpen, path);
      return kExitFailure;
    }
    if (!ReadWholeOrTell(path, *file)) return kExitFailure;
    // The tag goes into a copy of the file that replaces it only when
    // complete: every tag it held stays whole on failure.
    bool ok = file->LockAll() && file->Replace(-1, [&] {
      tag = file->AddTag(*tagName, *keyExpr, *forExpr, ascending, unique);
      return tag != nullptr;
    });
    if (!file->Unlock() || !ok) tag = nullptr;
  } else {
    // Written beside the old file (or where there is none) and put in
    // place when complete; a failure leaves nothing behind.
    CreateFilesAside = true;
    file = CreateIndex(format, full, table.get());
    CreateFilesAside = false;
    if (file == nullptr) {
      ReportError(LastError ? LastError : dos::kAccessDenied, kSubCreate, path);
      return kExitFailure;
    }
    tag = file->AddTag(*tagName, *keyExpr, *forExpr, ascending, unique);
    if (tag != nullptr && (!tag->Flush() || ErrorReported() || !file->Publish(existed)))
      tag = nullptr;
  }
  if (tag == nullptr || ErrorReported()) {
    file.reset();
    // A reported error is the only line.
    if (!ErrorReported())
      std::fprintf(stderr, "keyscope: %s: the tag could not be built\n", path.c_str());
    return kExitFailure;
  }
  int keys = CountKeys(*tag);
  std::string name = tag->TagName;
  file.reset();
  if (!quiet)
    Line(path + ": tag " + name + ", " + std::to_string(keys) + (keys == 1 ? " key" : " keys"));
  return kExitOk;
}

int CmdReindex(const TArgs& args) {
  if (NamesTablesOrFolders(args.Positional))
    return RunOverTables(args, {"reindex", CmdReindexFile, false, false});
  if (args.Positional.size() > 1) return CmdReindexFiles(args);
  return CmdReindexFile(args);
}

}  // namespace keyscope
