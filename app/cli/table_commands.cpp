/*
 * Runs one command over a mix of tables, folders and index files and adds the results up.
 * RunOverTables turns away option mixes that do not fit, then builds one TRun and hands it each
 * name in order. Tables and folders are first resolved to their index files; those the command is
 * run on pass through RunFile, which collects counts, reasons and the worst status in the members.
 * With --json the document is written in pieces: the constructor opens it, Entry appends to its
 * "files" array and Finish closes it, so entries have to fall between those two.
 */
#include "app/cli/table_commands.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

#include "app/cli/commands.h"
#include "app/cli/output.h"
#include "engine/api/table_indexes.h"
#include "engine/base/platform.h"

namespace keyscope {

namespace {

// The order of the exit statuses from best to worst: success, not
// verified, findings, failure.
int Rank(int status) {
  switch (status) {
    case kExitOk:
      return 0;
    case kExitNotVerified:
      return 1;
    case kExitFindings:
      return 2;
    default:
      // A status not listed above ranks with failure, so an unexpected value is not hidden by a
      // better one.
      return 3;
  }
}

// The status with the higher rank, as findings (2) over not verified (1). On a tie the first
// argument stays, so a caller that passes the running status first keeps the earlier value.
int Worse(int a, int b) {
  return Rank(a) >= Rank(b) ? a : b;
}

std::string Counted(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The name is expanded before it is looked at. A name that does not exist is no folder either and
// gives false.
bool IsFolder(const std::string& name) {
  return Env().Examine(Env().ExpandName(name)).Kind == FileKind::Directory;
}

// 1,048,576 bytes. Held output is written out once it has grown to this, tested only after a whole
// entry or file, so the position RunFile remembers in the buffer stays good while it needs it.
constexpr size_t kFlushAt = size_t{1} << 20;
// RunFile searches the notes for this text and takes whatever follows it as the reason, so it has
// to match the wording of the notes to the letter.
constexpr const char* kNotCompared = "not compared with the table: ";

// One run of a command over the names given.
class TRun {
 public:
  // A command that writes no JSON documents runs in text form even when --json is given.
  TRun(const TArgs& args, const TTableCommand& command)
      : args_(args), command_(command), json_(command.Json && args.Has("--json")) {
    search_.Named = args.List("--index");
    search_.Guess = args.Has("--guess");
    // The bar needs text output, no --quiet and a terminal on standard error; otherwise its
    // control characters would end up in a log or pipe.
    bar_ = !json_ && !args.Has("--quiet") && Env().ErrorIsTerminal();
    if (json_) {
      TJson head = JsonDocument();
      head["command"] = command.Name;
      head["targets"] = args.Positional;
      // The head is written as an object left open: {"command":...} loses its brace and goes on
      // with ,"files":[ for the entries. FinishJson supplies the missing ends.
      std::string text = JsonText(head);
      text.pop_back();  // the closing brace
      OutText(text + ",\"files\":[");
    }
  }

  int Status() const { return status_; }

  // An index file named as it is: the command as it alone would run it.
  void Index(const std::string& path) {
    // Only the list of names is replaced; the other options go through as given, unlike in
    // FileArgs. No bar is started for a single file, so Step draws nothing.
    TArgs one = args_;
    one.Positional = {path};
    RunFile(path, one, args_.Value("--table").value_or(""), "named");
  }

  void Table(const std::string& path) {
    const FileInfo info = Env().Examine(Env().ExpandName(path));
    if (info.Kind != FileKind::Regular) {
      Error(path, info.Kind == FileKind::Missing
                      ? "no such table (looked for " + Env().ExpandName(path) + ")"
                      : "not a regular file");
      return;
    }
    // The error, findings and notes that come with the result are not looked at here; RunTable
    // reports them.
    TTableIndexes found = FindTableIndexes(path, search_);
    StartBar(path, found.Indexes.size());
    RunTable(found);
    EndBar();
  }

  // A folder is known by its device and inode, not its path, and visited_ lasts for the whole run.
  // A folder named twice, or reached by two paths, is therefore gone through once, and links that
  // form a loop come to an end.
  void Folder(const std::string& path, bool recursive) {
    const FileInfo info = Env().Examine(Env().ExpandName(path));
    if (!visited_.insert({info.Device, info.Inode}).second) return;  // a link back up
    TFolder folder;
    if (!folder.Read(path)) {
      Error(path, "the folder cannot be read");
      return;
    }
    TFolderIndexes found = FindFolderIndexes(folder, search_);
    // The bar's total: the unclaimed files plus the index files of each table. With 2 unclaimed
    // and tables of 3 and 1 that makes 6. Subfolders are not in it, as each gets a bar of its own.
    size_t files = found.Unclaimed.size();
    for (const TTableIndexes& t : found.Tables) files += t.Indexes.size();
    StartBar(path, files);
    // Notes about the folder are kept back and come out with the summary, not among the files.
    for (std::string& note : found.Notes) notes_.push_back(std::move(note));
    for (const TTableIndexes& t : found.Tables) RunTable(t);
    if (!found.Unclaimed.empty()) {
      if (!json_)
        OutText("== " +
                Counted(static_cast<int64_t>(found.Unclaimed.size()), "index file", "index files") +
                " of " + (folder.Dir().empty() ? std::string(".") : folder.Dir()) +
                " that no table claims\n");
      for (const std::string& index : found.Unclaimed) Unclaimed(index);
    }
    // The bar is closed before the subfolders are entered, because each recursive call overwrites
    // the one set of bar fields.
    EndBar();
    if (!recursive) return;
    for (const std::string& sub : folder.Folders()) Folder(folder.PathOf(sub), true);
  }

  // The summary, and the end of the document; writes everything out.
  void Finish() {
    // To be called once, after the last name: it adds the closing part of the JSON document and
    // writes out what is still held.
    if (json_)
      FinishJson();
    else
      SummaryText();
    WriteHeldOutput();
  }

 private:
  // A target that cannot be gone through at all.
  void Error(const std::string& path, const std::string& why) {
    // Failure has the highest rank, so it is set without a call to Worse.
    status_ = kExitFailure;
    ++errors_;
    if (json_) {
      Entry({{"file", path}, {"kind", "error"}, {"error", why}});
    } else {
      std::fprintf(stderr, "keyscope: %s: %s\n", path.c_str(), why.c_str());
    }
  }

  // One table: its own findings and notes, then each of its index files
  // through the command, with the table.
  void RunTable(const TTableIndexes& t) {
    ++tables_;
    const bool check = std::string(command_.Name) == "check";
    if (!t.Error.empty()) {
      status_ = kExitFailure;
      ++errors_;
    }
    // Only check lets a table's own findings count; other commands still show them, but their
    // status does not change. A table with 3 findings adds 3 to findings_ and 1 to
    // filesWithFindings_.
    if (check && !t.Findings.empty()) {
      status_ = Worse(status_, kExitFindings);
      findings_ += static_cast<int64_t>(t.Findings.size());
      ++filesWithFindings_;
    }
    if (json_) {
      TJson indexes = TJson::array();
      for (const TFoundIndex& index : t.Indexes)
        indexes.push_back({{"file", index.Path}, {"role", RoleText(index.Role)}});
      Entry({{"file", t.Table},
             {"kind", "table"},
             {"indexes", indexes},
             {"findings", t.Findings},
             {"notes", t.Notes},
             {"error", t.Error.empty() ? TJson(nullptr) : TJson(t.Error)}});
    } else {
      std::string head = "== " + t.Table + ": table, ";
      if (t.Indexes.empty()) head += "no index file";
      for (size_t i = 0; i < t.Indexes.size(); ++i)
        head += (i == 0 ? "" : ", ") + NameOf(t.Indexes[i].Path) + " (" +
                RoleText(t.Indexes[i].Role) + ")";
      OutText(head + "\n");
      if (!t.Error.empty()) OutText(t.Table + ": " + t.Error + "\n");
      for (const std::string& f : t.Findings) OutText(f + "\n");
      for (const std::string& n : t.Notes) OutText(n + "\n");
    }
    // A table that cannot be read is not given to its index files.
    const std::string table = t.Error.empty() ? t.Table : std::string();
    // An empty table name makes FileArgs ask for --no-table, so the index files of an unreadable
    // table are still run.
    for (const TFoundIndex& index : t.Indexes)
      RunFile(index.Path, FileArgs(index.Path, table), table, RoleText(index.Role));
  }

  void Unclaimed(const std::string& path) {
    ++unclaimed_;
    // A command that needs a table skips the file but still lists it. RunFile, which does the
    // counting otherwise, is not reached, so indexes_ is raised here.
    if (!command_.Unclaimed) {
      ++indexes_;
      if (json_)
        Entry({{"file", path},
               {"kind", "index"},
               {"table", nullptr},
               {"role", "unclaimed"},
               {"status", kExitOk},
               {"error", nullptr},
               {"result", nullptr}});
      else
        OutText("-- " + path + " (no table: not " + command_.Name + "ed)\n");
      return;
    }
    ++unclaimedRun_;
    RunFile(path, FileArgs(path, ""), "", "unclaimed");
  }

  // The arguments of the command on one index file: with the table, or
  // with none.
  TArgs FileArgs(const std::string& path, const std::string& table) const {
    TArgs one = args_;
    one.Positional = {path};
    // These options steer the search for index files, which is over by now; the command on a
    // single file must not see them.
    one.Repeated.erase("--index");
    one.Values.erase("--index");
    one.Flags.erase("--guess");
    one.Flags.erase("--recursive");
    // Exactly one of --table and --no-table is left in the copy, whichever of them the user gave.
    if (!table.empty()) {
      one.Values["--table"] = table;
      one.Flags.erase("--no-table");
    } else {
      one.Values.erase("--table");
      one.Flags.insert("--no-table");
    }
    return one;
  }

  void RunFile(const std::string& path, const TArgs& one, const std::string& table,
               const char* role) {
    // The order matters: the heading goes out before the mark is taken, and the mark before the
    // command runs, so that the text after the mark is the command's own output.
    ++indexes_;
    Step();
    if (!json_) OutText("-- " + path + " (" + role + ")\n");
    const size_t mark = HeldOutput().size();
    TFileReport report;
    std::string error;
    // While the run's bar is drawn, the bars of the single files are off, as both would be drawn
    // on standard error.
    SetFileBarsShown(!bar_);
    const int status = RunForFile(command_.PerFile, one, report, error);
    SetFileBarsShown(true);
    status_ = Worse(status_, status);
    tags_ += report.Tags;
    keys_ += report.Keys;
    deleted_ += report.Deleted;
    inserted_ += report.Inserted;
    findings_ += static_cast<int64_t>(report.Findings.size());
    if (!report.Findings.empty()) ++filesWithFindings_;
    if (status == kExitFailure) ++errors_;
    for (const std::string& note : report.Notes) {
      // A note ending in "not compared with the table: WHY" is counted under WHY; a note without
      // that text is passed over. All notes of a file are handled in one go, so comparing with the
      // last name is enough to list the file once for each reason.
      const size_t at = note.find(kNotCompared);
      if (at == std::string::npos) continue;
      TReason& reason = reasons_[note.substr(at + std::string(kNotCompared).size())];
      ++reason.Tags;
      if (reason.Files.empty() || reason.Files.back() != path) reason.Files.push_back(path);
    }
    notCompared_ += report.NotCompared;
    if (json_) {
      // The command's own output is cut back out of the buffer and its first line parsed, so that
      // it can be nested in this file's entry. Parsing is told not to throw; empty or malformed
      // text becomes a null result.
      TJson result = nullptr;
      std::string& held = HeldOutput();
      const std::string text = held.substr(mark);
      held.resize(mark);
      const size_t end = text.find('\n');
      if (!text.empty()) result = TJson::parse(text.substr(0, end), nullptr, false);
      if (result.is_discarded()) result = nullptr;
      Entry({{"file", path},
             {"kind", "index"},
             {"table", table.empty() ? TJson(nullptr) : TJson(table)},
             {"role", role},
             {"status", status},
             {"error", error.empty() ? TJson(nullptr) : TJson(error)},
             {"result", result}});
    } else if (!error.empty()) {
      OutText(path + ": " + error + "\n");
    }
    if (HeldOutput().size() >= kFlushAt) WriteHeldOutput();
  }

  // Used with --json only. The comma goes before each entry but the first, so no trailing comma
  // has to be removed at the end.
  void Entry(const TJson& entry) {
    OutText((entries_++ == 0 ? "" : ",") + JsonText(entry));
    if (HeldOutput().size() >= kFlushAt) WriteHeldOutput();
  }

  // The progress bar of a table or folder on standard error.
  void StartBar(const std::string& what, size_t total) {
    barWhat_ = what;
    barTotal_ = total;
    barDone_ = 0;
  }
  void Step() {
    // A total of 0 means that no bar is open, and it would also divide by zero below.
    if (!bar_ || barTotal_ == 0) return;
    constexpr size_t kWidth = 30;
    // With 2 of 8 files done, 2 * 30 / 8 gives 7 marks and 23 dots. barDone_ must not pass
    // barTotal_: the subtraction from kWidth is unsigned and would wrap round. The count goes up
    // after drawing, so the first file shows 0.
    const size_t filled = barDone_ * kWidth / barTotal_;
    std::fprintf(stderr, "\r%s %s [%s%s] %zu/%zu", command_.Name, barWhat_.c_str(),
                 std::string(filled, '#').c_str(), std::string(kWidth - filled, '.').c_str(),
                 barDone_, barTotal_);
    std::fflush(stderr);
    SetBarOpen(true);
    ++barDone_;
  }
  void EndBar() {
    if (!bar_ || barTotal_ == 0) return;
    // Back to the start of the line, then erase to its end, so that later messages start on an
    // empty line.
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    SetBarOpen(false);
    barTotal_ = 0;
  }

  void SummaryText() {
    const bool check = std::string(command_.Name) == "check";
    const bool reindex = std::string(command_.Name) == "reindex";
    const bool sync = std::string(command_.Name) == "sync";
    // Counts in a column; the reasons under "not compared" as "why: count".
    std::vector<std::pair<std::string, std::string>> rows = {
        {"tables", std::to_string(tables_)},
        {"index files", std::to_string(indexes_)},
        {"  claimed by no table", std::to_string(unclaimed_)},
        {"tags", std::to_string(tags_)}};
    std::vector<std::string> reasons;
    if (reindex) rows.emplace_back("keys", std::to_string(keys_));
    if (sync) {
      const bool dry = args_.Has("--dry-run");
      rows.emplace_back(dry ? "entries to delete" : "entries deleted", std::to_string(deleted_));
      rows.emplace_back(dry ? "entries to insert" : "entries inserted", std::to_string(inserted_));
    }
    if (check) {
      rows.emplace_back("findings", std::to_string(findings_) + " in " +
                                        Counted(filesWithFindings_, "file", "files"));
      rows.emplace_back("not compared", Counted(notCompared_, "tag", "tags"));
      for (const auto& [why, reason] : reasons_)
        reasons.push_back(why + ": " + Counted(reason.Tags, "tag", "tags") + " (" +
                          Listed(reason.Files) + ")");
      if (unclaimedRun_ > 0)
        reasons.push_back("no table claims the file: " +
                          Counted(unclaimedRun_, "index file", "index files"));
    }
    std::string text = "summary\n";
    auto row = [&](const std::string& name, const std::string& value) {
      // Names are padded to 24 columns: "tables" gets 18 spaces. A longer name would wrap the
      // unsigned subtraction; the longest now, "  claimed by no table", has 21 characters.
      constexpr size_t kWidth = 24;
      text += "  " + name + std::string(kWidth - name.size(), ' ') + value + "\n";
    };
    for (const auto& [name, value] : rows) {
      row(name, value);
      // The reasons hang on this row's name, so the text here and where the row is added must stay
      // the same.
      if (name == "not compared")
        for (const std::string& r : reasons) text += "    " + r + "\n";
    }
    row("could not be read", Counted(errors_, "file", "files"));
    for (const std::string& note : notes_) text += note + "\n";
    OutText(text);
  }

  void FinishJson() {
    TJson reasons = TJson::array();
    for (const auto& [why, reason] : reasons_)
      reasons.push_back({{"reason", why}, {"tags", reason.Tags}, {"files", reason.Files}});
    TJson summary = {{"tables", tables_},
                     {"index_files", indexes_},
                     {"unclaimed", unclaimed_},
                     {"tags", tags_},
                     {"findings", findings_},
                     {"files_with_findings", filesWithFindings_},
                     {"not_compared", notCompared_},
                     {"not_compared_why", reasons},
                     {"errors", errors_},
                     {"status", status_}};
    // Ends the array and the object that the constructor left open.
    OutText("],\"notes\":" + JsonText(TJson(notes_)) + ",\"summary\":" + JsonText(summary) + "}\n");
  }

  // At most three names, then how many more.
  static std::string Listed(const std::vector<std::string>& files) {
    // Five files a to e give "a, b, c, and 2 more".
    std::string out;
    for (size_t i = 0; i < files.size() && i < 3; ++i) out += (i == 0 ? "" : ", ") + files[i];
    if (files.size() > 3) out += ", and " + std::to_string(files.size() - 3) + " more";
    return out;
  }

  // Why some tags were not compared: how many notes gave the reason, and the files they came from.
  struct TReason {
    int64_t Tags = 0;
    std::vector<std::string> Files;
  };

  // Both are references, so the arguments and the command must outlive the run, as the parameters
  // of RunOverTables do.
  const TArgs& args_;
  const TTableCommand& command_;
  const bool json_;
  TIndexSearch search_;
  // Starts at success and only gets worse.
  int status_ = kExitOk;
  size_t entries_ = 0;
  std::set<std::pair<uint64_t, uint64_t>> visited_;
  std::vector<std::string> notes_;
  std::map<std::string, TReason> reasons_;
  // The counts nest: indexes_ includes the files in unclaimed_, and unclaimed_ those in
  // unclaimedRun_.
  int64_t tables_ = 0, indexes_ = 0, unclaimed_ = 0, unclaimedRun_ = 0, tags_ = 0, keys_ = 0;
  int64_t deleted_ = 0, inserted_ = 0;
  int64_t findings_ = 0, filesWithFindings_ = 0, notCompared_ = 0, errors_ = 0;
  bool bar_ = false;
  std::string barWhat_;
  size_t barTotal_ = 0, barDone_ = 0;
};

}  // namespace

bool NamesTablesOrFolders(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return IsTableName(n) || IsFolder(n); });
}

int RunOverTables(const TArgs& args, const TTableCommand& command) {
  size_t tables = 0;
  for (const std::string& name : args.Positional) tables += IsTableName(name) ? 1 : 0;
  // Both checks come before TRun is built, because its constructor already puts out the head of
  // the JSON document.
  if (args.Value("--table")) {
    std::fprintf(stderr,
                 "keyscope: %s: --table is for an index file; a table's index files are read "
                 "with the table, a folder's with theirs\n",
                 command.Name);
    return kExitFailure;
  }
  // One name, and that a table: two tables fail the first test, a table beside a folder the
  // second.
  if (!args.List("--index").empty() && (tables != 1 || args.Positional.size() != 1)) {
    std::fprintf(stderr, "keyscope: %s: --index adds index files to one table (TABLE.dbf)\n",
                 command.Name);
    return kExitFailure;
  }
  TRun run(args, command);
  for (const std::string& name : args.Positional) {
    // The folder test comes first, so a directory whose name looks like a table's is still gone
    // through as a folder.
    if (IsFolder(name))
      run.Folder(name, args.Has("--recursive"));
    else if (IsTableName(name))
      run.Table(name);
    else
      run.Index(name);
  }
  run.Finish();
  return run.Status();
}

}  // namespace keyscope
