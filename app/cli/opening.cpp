/*
 * Turns the names on the command line into open tables, index files and tags, and says on standard
 * error what stands in the way. OpenTag runs the whole course: it checks the code page, opens the
 * table, opens the index with that table as its owner, and then picks the tag. The build helpers
 * instead take hold of the index before they open the table. Functions with a status parameter
 * write to it on failure and leave it alone on success, so callers pass it in as kExitOk.
 */
#include "app/cli/opening.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/cli/commands.h"
#include "app/cli/output.h"
#include "engine/api/seek_values.h"
#include "engine/api/table_indexes.h"
#include "engine/base/errors.h"
#include "engine/base/settings.h"
#include "engine/base/text.h"

namespace keyscope {

namespace {

const char* KindText(FileKind kind) {
  switch (kind) {
    case FileKind::Directory:
      return "a directory";
    case FileKind::Fifo:
      return "a FIFO";
    case FileKind::Device:
      return "a device";
    default:
      return "not a regular file";
  }
}

// Refuses a name that exists but is not a regular file, before anything

// A table named on the command line that is not there: where it was looked
// for, as bad usage.
int NoSuchTable(const std::string& name) {
  return UsageError(name + ": no such table (looked for " + FullPath(name) + ")");
}

// False (status set) when the table name is missing or not a regular file.
bool TableThere(const std::string& name, int& status) {
  // RegularOrMissing lets a missing file through, so that case is told apart below and gets the
  // message with the full path.
  const FileInfo info = Env().Examine(FullPath(name));
  if (!RegularOrMissing(name, info, status)) return false;
  if (info.Kind != FileKind::Missing) return true;
  status = NoSuchTable(name);
  return false;
}

// The .dbf file of the index's name beside it, opened read-only, said so on
// standard error; null when there is none or it cannot be read (a note says
// why: the command goes on without it).
TTableHolder OpenTableBeside(const std::string& indexPath, std::string& shown) {
  // An empty result means there is no such table, which is normal and goes without a note.
  const std::string beside = TableBeside(indexPath);
  if (beside.empty()) return nullptr;
  std::string error;
  // The handler is global. For this one open it is replaced, so that a failure ends up in the note
  // below and not as an error of the command.
  TErrorHandler saved = std::move(ErrorHandler);
  ErrorHandler = [&error](int16_t code, int16_t subCode, const char* name) {
    // Only the first error is kept; later ones tend to follow from it.
    if (error.empty()) error = ErrorLine(code, subCode, name);
  };
  TTableHolder table = TDbfTable::Init(FullPath(beside), kModeRead);
  // Restored before any return, because the temporary handler refers to the local error string.
  ErrorHandler = std::move(saved);
  if (table == nullptr) {
    std::fprintf(stderr,
                 "keyscope: note: %s: the table %s beside it cannot be read (%s); going on "
                 "without a table\n",
                 indexPath.c_str(), beside.c_str(), error.c_str());
    return nullptr;
  }
  std::fprintf(stderr, "keyscope: note: %s: with the table %s beside it (--no-table: without)\n",
               indexPath.c_str(), beside.c_str());
  shown = beside;
  return table;
}

// The tag named by --tag (letter case ignored), else the first; null after
// a usage error.
TIndexTag* ChooseTag(const TArgs& args, const TIndexFile& file, const std::string& path,
                     int& status) {
  // The tag returned belongs to the file, so it is of use only while the file stays open.
  std::optional<std::string> name = args.Value("--tag");
  if (!name) {
    if (TIndexTag* tag = file.TagAt(0)) return tag;
    status = UsageError(path + ": the file holds no tag");
    return nullptr;
  }
  if (TIndexTag* tag = FindTag(file, *name)) return tag;
  // Builds a list such as "NAME, CITY" for the message, so that the user can see what --tag would
  // accept.
  std::string tags;
  for (const std::string& t : ListTags(file)) tags += (tags.empty() ? "" : ", ") + t;
  status =
      UsageError(path + ": no tag named " + QuotedValue(*name) + " (" +
                 (tags.empty() ? std::string("the file holds no tag") : "its tags: " + tags) + ")");
  return nullptr;
}

// The usage error for a character that the code page cannot hold.
int CodepageError(const std::string& what, std::string_view bad, std::string_view text,
                  int codepage) {
  return UsageError(what + ": " + NotInCodepage(bad, text, codepage));
}

}  // namespace

std::string FullPath(const std::string& arg) {
  return Env().ExpandName(arg);
}

// A missing file counts as true: whether that is an error depends on the caller, since an index
// about to be built need not exist yet.
bool RegularOrMissing(const std::string& shown, const FileInfo& info, int& status) {
  if (info.Kind == FileKind::Missing || info.Kind == FileKind::Regular) return true;
  std::fprintf(stderr, "keyscope: %s: %s, not a regular file\n", shown.c_str(),
               KindText(info.Kind));
  status = kExitFailure;
  return false;
}

// Looks at the expanded path but reports the name as it was typed.
bool RegularOrMissing(const std::string& shown, int& status) {
  return RegularOrMissing(shown, Env().Examine(FullPath(shown)), status);
}

// True with a null table means going on without one. A table named by --table has to open, while
// one merely found beside the index may fail with just a note; --no-table turns that search off.
bool OpenTable(const TArgs& args, const std::string& indexPath, TTableHolder& table,
               std::string& shown, int& status) {
  std::optional<std::string> name = args.Value("--table");
  if (!name) {
    if (!args.Has("--no-table")) table = OpenTableBeside(indexPath, shown);
    return true;
  }
  if (!TableThere(*name, status)) return false;
  table = TDbfTable::Init(FullPath(*name), kModeRead);
  if (table == nullptr) {
    // A failed open was reported; a missing file is not.
    if (!ErrorReported()) ReportError(dos::kFileNotFound, kSubOpen, *name);
    status = kExitFailure;
    return false;
  }
  shown = *name;
  return true;
}

bool OpenIndexFile(const std::string& path, TTableFile* owner, TOpened& opened, int& status,
                   bool emptyFound) {
  // The format comes from the extension alone, so a wrong name is refused before the file is
  // touched.
  opened.Format = FormatFromExtension(path);
  if (!IsIndexFormat(opened.Format)) {
    status = UsageError(path + ": not an index file name (" + IndexExtensions() + ")");
    return false;
  }
  if (!RegularOrMissing(path, status)) return false;
  switch (
      OpenHeldIndex(opened.Format, FullPath(path), path, owner, kModeRead, opened, emptyFound)) {
    case TOpenOutcome::Opened:
      return true;
    case TOpenOutcome::Empty:
      // False, yet status is left as it was; that is how a caller can tell an empty file from a
      // failure.
      return false;
    case TOpenOutcome::Failed:
      break;
  }
  status = kExitFailure;
  return false;
}

// The --codepage option wins over the default of the format. On a bad value the result is 0 and
// status is set, so status must be checked before the number is used.
int CodepageOf(const TArgs& args, TIndexFormat format, int& status) {
  std::optional<std::string> cp = args.Value("--codepage");
  if (!cp) return DefaultCodepage(format);
  int n = 0;
  try {
    n = std::stoi(*cp);
  } catch (...) {
    // stoi throws for text without a leading number and for one out of range; both become 0.
    n = 0;
  }
  if (!CodepageKnown(n)) {
    status = UsageError("unknown code page " + QuotedValue(*cp) +
                        " (437, 850, 1252, 28591, 932, 936, 949 or 950)");
    return 0;
  }
  return n;
}

// A --codepage value is checked before any file is opened: bad usage first.
bool CodepageUsable(const TArgs& args, int& status) {
  // Only the effect on status matters here, so the format can be None and the number is dropped.
  // The answer is right only if status comes in as kExitOk.
  CodepageOf(args, TIndexFormat::None, status);
  return status == kExitOk;
}

std::optional<std::string> InCodepage(const std::string& what, const std::string& text,
                                      int codepage, int& status) {
  // EncodeText fills this when it fails, and the message then quotes it.
  std::string bad;
  if (auto bytes = EncodeText(text, codepage, bad)) return bytes;
  status = CodepageError(what, bad, text, codepage);
  return std::nullopt;
}

// Fills out step by step; after a failure it may hold a table or an index already, and its Tag and
// Kind must not be used.
bool OpenTag(const TArgs& args, const std::string& path, TOpenedTag& out, int& status) {
  if (!CodepageUsable(args, status)) return false;
  std::string tableShown;
  if (!OpenTable(args, path, out.Table, tableShown, status)) return false;
  // The table is lent to the index as its owner and stays in out, so both live together.
  if (!OpenIndexFile(path, out.Table.get(), out.Index, status)) return false;
  // Asked a second time because the default depends on the format, which is known only now. A code
  // page marked in the table then replaces that default, but not a value given with --codepage.
  out.Codepage = CodepageOf(args, out.Index.Format, status);
  if (status != kExitOk) return false;
  // A table in a double-byte code page gives its keys' code page.
  if (const int marked = TableCodepage(out.Table.get()); marked != 0 && !args.Value("--codepage"))
    out.Codepage = marked;
  out.Tag = ChooseTag(args, *out.Index.File, path, status);
  if (out.Tag == nullptr) return false;
  out.Kind = KindOf(*out.Tag, out.Table.get());
  return true;
}

// The table must exist, while the index may be missing. On success the caller keeps lock for as
// long as the index has to stay held.
bool HoldBuildIndex(const std::string& path, const std::string& full, const std::string& tablePath,
                    int& status, std::unique_ptr<TDiskFile>& lock) {
  if (!TableThere(tablePath, status) || !RegularOrMissing(path, status)) return false;
  // The qualified name calls the engine's function of the same name, not this one.
  switch (keyscope::HoldBuildIndex(full, FullPath(tablePath), lock)) {
    case TBuildHold::Held:
      return true;
    case TBuildHold::SameFile:
      std::fprintf(stderr, "keyscope: %s\n", SameFileText(path, tablePath).c_str());
      break;
    case TBuildHold::Failed:
      break;
  }
  status = kExitFailure;
  return false;
}

std::unique_ptr<TDbfTable> OpenBuildTable(const std::string& path, const std::string& full,
                                          const std::string& tablePath, int& status,
                                          std::unique_ptr<TDiskFile>& lock) {
  // The hold comes first, so a refused index is reported before the table is opened.
  if (!HoldBuildIndex(path, full, tablePath, status, lock)) return nullptr;
  // The hold can succeed and still leave lock null, so the table is told which of the two it was.
  std::unique_ptr<TDbfTable> table = keyscope::OpenBuildTable(FullPath(tablePath), lock != nullptr);
  if (table == nullptr) {
    // Reported here only if the engine has not done so, which avoids both a silent failure and a
    // double message.
    if (!ErrorReported()) ReportError(dos::kFileNotFound, kSubOpen, tablePath);
    status = kExitFailure;
  }
  return table;
}

// To be called before anything is written: the message says that nothing was changed, and that
// holds only if the caller stops on false.
bool ReadWholeOrTell(const std::string& path, const TIndexFile& file) {
  if (file.ReadWhole()) return true;
  // Names each tag that could not be read, as those are the ones a salvage would leave out and the
  // user has to define again.
  for (const std::string& name : file.UnreadTags)
    std::fprintf(stderr,
                 "keyscope: %s: tag %s could not be read; keyscope index can define it again\n",
                 path.c_str(), name.c_str());
  if (file.UnreadDirectory)
    std::fprintf(stderr, "keyscope: %s: the list of tags could not be read whole\n", path.c_str());
  std::fprintf(stderr,
               "keyscope: %s: nothing was changed; reindex --salvage rebuilds the tags that "
               "could be read, keeping the old file as %s.bak\n",
               path.c_str(), path.c_str());
  return false;
}

}  // namespace keyscope
