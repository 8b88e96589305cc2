// The embedding API over the engine's file and tag objects.
#include "keyscope/keyscope.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>

#include "engine/api/engine_start.h"
#include "engine/api/formats.h"
#include "engine/api/inspect.h"
#include "engine/api/seek_values.h"
#include "engine/base/context.h"
#include "engine/base/dbf_table.h"
#include "engine/base/errors.h"
#include "engine/base/lock_scheme.h"
#include "engine/base/platform.h"
#include "engine/base/settings.h"
#include "engine/base/shutdown.h"
#include "engine/core/index_file.h"
#include "engine/core/index_tag.h"
#include "engine/core/key_text.h"
#include "engine/core/tag_check.h"
#include "engine/core/tag_sync.h"
#include "engine/expr/expression.h"

namespace keyscope::api {

namespace {

// The codes are narrowed to 16 bits for ErrorLine alone; the Error keeps them as given.
Error MakeError(int code, int subCode, const std::string& name) {
  return Error{code, subCode, name,
               ErrorLine(static_cast<int16_t>(code), static_cast<int16_t>(subCode), name.c_str())};
}

// An error of this API itself (bad arguments), not a report of the engine.
Error UsageError(const std::string& name, const std::string& text) {
  return Error{0, 0, name, text};
}

// TIndexFormat::None would come out as Cdx through the default, so a caller must rule it out
// first, as FormatOf does with IsIndexFormat.
Format ApiFormat(TIndexFormat format) {
  switch (format) {
    case TIndexFormat::Ndx:
      return Format::Ndx;
    case TIndexFormat::Mdx:
      return Format::Mdx;
    case TIndexFormat::Ntx:
      return Format::Ntx;
    default:
      return Format::Cdx;
  }
}

TIndexFormat EngineFormat(Format format) {
  switch (format) {
    case Format::Cdx:
      return TIndexFormat::Cdx;
    case Format::Ndx:
      return TIndexFormat::Ndx;
    case Format::Mdx:
      return TIndexFormat::Mdx;
    case Format::Ntx:
      return TIndexFormat::Ntx;
  }
  // Reached only by a value outside the enumeration, such as one cast from an integer; FormatName
  // then gives "".
  return TIndexFormat::None;
}

KeyKind ApiKind(TShownAs as) {
  switch (as) {
    case TShownAs::Number:
      return KeyKind::Number;
    case TShownAs::Date:
      return KeyKind::Date;
    case TShownAs::Bytes:
      return KeyKind::Bytes;
    case TShownAs::Text:
      break;
  }
  return KeyKind::Text;
}

// The SET DATE forms in the order of the engine's DateFormat codes.
uint8_t DateFormatCode(DateForm form) {
  // A plain cast, so both sides must keep the same numbering. ApplySettings lets only 0 to 10
  // through before it calls this.
  return static_cast<uint8_t>(form);
}

std::optional<TExprDialect> EngineDialect(Dialect dialect) {
  switch (dialect) {
    case Dialect::FoxPro:
      return TExprDialect::FoxPro;
    case Dialect::Clipper:
      return TExprDialect::Clipper;
    case Dialect::dBase:
      return TExprDialect::dBase;
    case Dialect::Format:
      // Dialect::Format has no engine value of its own and leaves the setting empty.
      break;
  }
  return std::nullopt;
}

// The settings as the engine holds them; an error for a value out of range.
std::optional<Error> ApplySettings(const Settings& in, TEngineSettings& out) {
  // These range checks come before the first write to out. A bad lock scheme or variable name is
  // found only later, with out partly changed, so a caller must discard out after an error, as
  // Open does with the whole index.
  if (in.Epoch < 100 || in.Epoch > 9999)
    return UsageError("", "epoch " + std::to_string(in.Epoch) + " is not from 100 to 9999");
  if (in.Decimals < 0 || in.Decimals > 15)
    return UsageError("", "decimals " + std::to_string(in.Decimals) + " is not from 0 to 15");
  // 0 passes unchecked: it stands for no choice, and Index::Codepage then takes the code page of
  // the tag's key display.
  if (in.Codepage != 0 && !CodepageKnown(in.Codepage))
    return UsageError("", "unknown code page " + std::to_string(in.Codepage) +
                              " (437, 850, 1252, 28591, 932, 936, 949 or 950)");
  if (static_cast<int>(in.Date) < 0 || static_cast<int>(in.Date) > 10)
    return UsageError("", "unknown date form");
  if (in.SortMemory <= 0) return UsageError("", "the sort memory must be above 0");
  out.ExpressionDialect = EngineDialect(in.ExpressionDialect);
  out.DateFormat = DateFormatCode(in.Date);
  out.ShowCentury = in.Century;
  out.DateEpoch = static_cast<int16_t>(in.Epoch);
  out.DecimalPlaces = static_cast<uint8_t>(in.Decimals);
  out.ExactCompare = in.Exact;
  switch (in.Scheme) {
    case LockScheme::Format:
      // An unset scheme and TLockSchemeKind::None are different states: the first names no scheme,
      // the second is an explicit choice.
      out.LockScheme.reset();
      break;
    case LockScheme::FoxPro:
      out.LockScheme = TLockSchemeKind::FoxPro;
      break;
    case LockScheme::Clipper:
      out.LockScheme = TLockSchemeKind::Clipper;
      break;
    case LockScheme::dBase:
      out.LockScheme = TLockSchemeKind::dBase;
      break;
    case LockScheme::None:
      out.LockScheme = TLockSchemeKind::None;
      break;
    default:
      return UsageError("", "unknown lock scheme");
  }
  out.SortMemory = in.SortMemory;
  // The given variables replace the whole map. Two names that MemoryVariableKey turns into the
  // same key share one entry, and the one met last wins.
  out.MemoryVariables.clear();
  for (const auto& [name, value] : in.Variables) {
    const std::string key = MemoryVariableKey(name);
    if (key.empty()) return UsageError("", "'" + name + "' is no name of a memory variable");
    out.MemoryVariables[key] = value;
  }
  // An empty directory leaves out.TempDirectory as it was.
  if (!in.TempDirectory.empty()) {
    out.TempDirectory = WithSeparator(in.TempDirectory);
  }
  return std::nullopt;
}

// Starts the engine when it has not started, keeping the handler a host
// installed before (start-up puts the default one in place).
void StartEngineForApi() {
  if (EngineStarted()) return;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  // Asked again under the mutex: a thread that waited here while another started the engine must
  // not go through the handler exchange a second time.
  if (EngineStarted()) return;
  TErrorHandler host = ErrorHandler;
  StartEngine();
  // An empty host means that none was installed before, and the handler put in place by start-up
  // stays.
  if (host) ErrorHandler = std::move(host);
}

}  // namespace

// One call of the API on an index: the index's engine context is current on
// this thread while it runs, so that the engine reads the index's settings
// and its reports go to the index's record, never to a handler that could
// end the process.
class IndexCall {
 public:
  // Calls may nest on one index, as when operator++ calls Step: each has its own scope, but all
  // share the index's reports_, so the inner call also takes what the outer one gathered.
  explicit IndexCall(Index& index) : index_(index), scope_(*index.context_) {}
  IndexCall(const IndexCall&) = delete;
  IndexCall& operator=(const IndexCall&) = delete;

  // Takes the reports made so far. Key expression errors go to warnings when
  // given (the tag stays usable without them); the first other report is the
  // failure.
  std::optional<Error> TakeFailure(std::vector<Error>* warnings = nullptr) {
    // Only the first failure is returned; later ones are dropped by the clear below. Without a
    // warnings vector an expression error counts as a failure like any other.
    std::optional<Error> failure;
    for (Error& e : index_.reports_) {
      if (warnings != nullptr && e.Code == kErrExpression) {
        warnings->push_back(std::move(e));
      } else if (!failure) {
        failure = std::move(e);
      }
    }
    index_.reports_.clear();
    return failure;
  }
  bool HasReports() const { return !index_.reports_.empty(); }
  // Takes every report.
  std::vector<Error> TakeAll() {
    std::vector<Error> all = std::move(index_.reports_);
    // A vector that was moved from has no guaranteed content, so it is emptied explicitly before
    // the next report is added.
    index_.reports_.clear();
    return all;
  }

 private:
  Index& index_;
  TContextScope scope_;
};

namespace {}  // namespace

std::optional<Format> FormatOf(std::string_view path) {
  // The text after the last dot decides, and a bare "cdx" without a dot is accepted as well.
  const TIndexFormat format = FormatFromExtension(path);
  if (!IsIndexFormat(format)) return std::nullopt;
  return ApiFormat(format);
}

const char* FormatName(Format format) {
  return keyscope::FormatName(EngineFormat(format));
}

// ---------------------------------------------------------------------------
// Index

Result<std::unique_ptr<Index>> Index::Open(const std::string& path, OpenOptions options) {
  // The name is checked before anything else, so a wrong extension neither starts the engine nor
  // makes an index. After that the stages build on each other: settings, error sink, table, index
  // file, tags. A stage that fails returns its error, and the half-built index is closed by its
  // destructor.
  std::optional<Format> format = FormatOf(path);
  if (!format)
    return UsageError(path, path + ": not an index file name (" + IndexExtensions() + ")");
  StartEngineForApi();
  std::unique_ptr<Index> index(new Index);
  index->context_ = NewContext();
  if (std::optional<Error> bad = ApplySettings(options.Settings, index->context_->Settings)) {
    // ApplySettings does not know the path, so it is added here, to the name and in front of the
    // message.
    bad->Name = path;
    bad->Line = path + ": " + bad->Line;
    return *bad;
  }
  index->codepage_ = options.Settings.Codepage;
  // The sink captures the address of the Index object, not of the unique_ptr, so it stays valid
  // when the pointer is moved into the result.
  Index* self = index.get();
  index->context_->ErrorSink = [self](int16_t code, int16_t subCode, const char* name) {
    self->reports_.push_back(MakeError(code, subCode, name ? name : ""));
  };
  // Made once the context has its settings and sink, and before a file is touched, so that the
  // reports of all opens below are collected in reports_.
  IndexCall call(*index);
  index->format_ = *format;
  index->path_ = path;
  // Sharing is a matter of writing only. Shared without Write gives kModeRead, which is shared use
  // already, and shared_ stays false.
  const bool shared = options.Shared && options.Write;
  if (options.Shared && options.Create)
    return UsageError(path, path + ": a new index file is made in exclusive use, never shared");
  // The first match wins: Create outranks Write and makes the index writable even when Write is
  // not set.
  uint8_t mode = options.Create  ? kModeCreate
                 : shared        ? kModeSharedReadWrite
                 : options.Write ? kAccessReadWrite
                                 : kModeRead;
  index->writable_ = mode != kModeRead;
  index->shared_ = shared;
  const TIndexFormat engineFormat = EngineFormat(*format);
  // The lock policy: a shared lock while reading; writing anew or
  // replacing, an existing index is held for exclusive use before its
  // table opens, and the table is opened for exclusive use too.
  TOpenedIndex opened;
  if (index->writable_ && !shared && !options.Table.empty()) {
    std::unique_ptr<TDiskFile> hold;
    switch (HoldBuildIndex(path, options.Table, hold)) {
      case TBuildHold::Held:
        break;
      case TBuildHold::SameFile:
        return UsageError(path, SameFileText(path, options.Table));
      case TBuildHold::Failed:
        // A failed hold normally leaves a report; the access error stands in when none was
        // recorded.
        return call.TakeFailure().value_or(MakeError(dos::kAccessDenied, kSubOpen, path));
    }
    // hold is null when no index file exists yet. Nothing is replaced then, and the table opens
    // with kModeRead instead of kModeExclusiveRead.
    const bool replacing = hold != nullptr;
    // A file created anew is written through a handle of its own: the hold
    // only made sure that no other program has the old one open.
    if (mode != kModeCreate) opened.Lock = std::move(hold);
    // In create mode this closes the old file before OpenIndex creates it anew; in the other modes
    // hold was emptied by the move.
    hold.reset();
    index->table_ = OpenBuildTable(options.Table, replacing);
  } else if (!options.Table.empty()) {
    // Shared for writing, the table is open for writing too: its record
    // and append locks are write locks.
    index->table_ = TDbfTable::Init(options.Table, shared ? kModeSharedReadWrite : kModeRead);
  }
  if (!options.Table.empty()) {
    if (std::optional<Error> failure = call.TakeFailure()) return *failure;
    // A missing table gives null without a report, so the error is made here; any report was
    // returned just above.
    if (index->table_ == nullptr) return MakeError(dos::kFileNotFound, kSubOpen, options.Table);
  }
  // There are three ways to the file. Creating and shared writing call the driver directly.
  // Exclusive writing with a table already has its hold from above. The rest, which is reading,
  // exclusive writing without a table, or writing to an index that does not exist, goes through
  // OpenHeldIndex, which takes a hold itself.
  if (mode == kModeCreate || shared) {
    // Shared for writing, the file's own open takes the shared use; a hold
    // of its own would lend it a handle open for reading alone.
    opened.File = OpenIndex(engineFormat, path, index->table_.get(), mode);
    // ReportError ends in reports_ through the sink, so TakeFailure below returns it. It is
    // skipped when the driver has reported, which keeps the more exact cause.
    if (opened.File == nullptr && !call.HasReports())
      ReportError(dos::kFileNotFound, kSubOpen, path);
  } else if (opened.Lock != nullptr) {
    // Held for exclusive use above.
    opened.Format = engineFormat;
    opened.File = OpenIndex(engineFormat, path, index->table_.get(), mode);
    if (opened.File == nullptr && !call.HasReports())
      ReportError(dos::kFileNotFound, kSubOpen, path);
  } else {
    (void)OpenHeldIndex(engineFormat, path, path, index->table_.get(), mode, opened);
  }
  // Both move into the index before the result is looked at, so that on a failure too the
  // destructor closes the file before its lock and its table.
  index->lock_ = std::move(opened.Lock);
  index->file_ = std::move(opened.File);
  // Expression errors go to warnings_ here, so an index with a tag whose expression cannot be
  // evaluated still opens.
  if (std::optional<Error> failure = call.TakeFailure(&index->warnings_)) return *failure;
  if (index->file_ == nullptr) return MakeError(dos::kFileNotFound, kSubOpen, path);
  index->LoadTags();
  return index;
}

// Closing runs as a call of its own: reports made on the way land in reports_ and are dropped at
// the end, as a destructor has no way to return them.
Index::~Index() {
  IndexCall call(*this);
  // Undoes each LockIndex that was not paired with an UnlockIndex, which has to happen while file_
  // is still open.
  for (; indexLocks_ > 0; --indexLocks_) (void)file_->UnlockIndex();
  // The Tag objects hold raw pointers to the file's tags and so go before the file.
  tags_.clear();
  file_.reset();  // before its lock and its owner table
  lock_.reset();
  table_.reset();
  (void)call.TakeFailure();
}

int Index::Codepage(const TIndexTag& tag) const {
  // A code page chosen at the open applies to all tags; with 0 each tag uses its own.
  return codepage_ != 0 ? codepage_ : tag.KeyDisplay().Codepage();
}

bool Index::HasTable() const {
  return table_ != nullptr;
}

// Deletes all Tag objects and makes new ones, so every Tag pointer handed out before is dangling
// afterwards. Open, Build and Rebuild call this; a caller must fetch its tags again after the last
// two, even when they fail.
void Index::LoadTags() {
  tags_.clear();
  for (int i = 0; i < file_->TagCount(); ++i)
    if (TIndexTag* tag = file_->TagAt(i)) tags_.emplace_back(new Tag(this, tag));
}

std::vector<Tag*> Index::Tags() const {
  std::vector<Tag*> tags;
  for (const std::unique_ptr<Tag>& t : tags_) tags.push_back(t.get());
  return tags;
}

Tag* Index::FindTag(std::string_view name) {
  // found may be null. LoadTags makes no Tag around a null engine tag, so the loop then matches
  // nothing and null is returned.
  TIndexTag* found = keyscope::FindTag(*file_, name);
  for (const std::unique_ptr<Tag>& t : tags_)
    if (t->Engine() == found) return t.get();
  return nullptr;
}

Result<Tag*> Index::Build(const TagDefinition& definition) {
  IndexCall call(*this);
  if (!writable_) return UsageError(path_, path_ + ": the index is open for reading only");
  if (shared_) return UsageError(path_, path_ + ": building a tag needs exclusive use, not shared");
  if (table_ == nullptr) return UsageError(path_, path_ + ": building a tag needs the table");
  if (definition.KeyExpr.empty())
    return UsageError(path_, path_ + ": the tag has no key expression");
  // AddTag is given the ascending flag, hence the negation of Descending.
  TIndexTag* tag = file_->AddTag(definition.Name, definition.KeyExpr, definition.ForExpr,
                                 !definition.Descending, definition.Unique);
  // No warnings vector is passed, so an expression error fails the build, while Open would
  // tolerate it.
  std::optional<Error> failure = call.TakeFailure();
  // Comes before the failure is returned, so that tags_ matches the file whatever AddTag did to
  // it.
  LoadTags();
  if (failure) return *failure;
  if (tag == nullptr) return UsageError(path_, path_ + ": the tag could not be built");
  // LoadTags has just replaced the wrappers, so the one to return is found by its engine pointer.
  for (const std::unique_ptr<Tag>& t : tags_)
    if (t->Engine() == tag) return t.get();
  return UsageError(path_, path_ + ": the tag could not be built");
}

// Runs CheckTag over each tag and then CheckFile over the file, all adding to a single
// TCheckResult. Progress is told on the way and may cancel by returning false; tags finished by
// then stay in the report, and the file step is skipped.
Result<CheckReport> Index::Check(const std::function<bool(int done, int total)>& progress) {
  IndexCall call(*this);
  CheckReport report;
  TCheckResult result;
  // Each step (a tag, then the file) is kCheckParts parts; within a tag the
  // parts go with the pages read against the file's pages.
  const int total = (static_cast<int>(tags_.size()) + 1) * kCheckParts;
  // With two tags there are three steps and total is 3 * kCheckParts. When the second tag has read
  // half as many pages as the file holds, done is kCheckParts + kCheckParts / 2.
  int step = 0;
  int64_t stepPages = 0;
  const TPageGeometry geometry = file_->Geometry();
  // Both lower limits of 1 keep the divisions defined, for a page size of 0 and for a file smaller
  // than one page.
  const int64_t filePages =
      std::max<int64_t>(1, file_->FileSize() / std::max<int64_t>(1, geometry.Size));
  auto ask = [&](int parts) {
    if (!progress || progress(step * kCheckParts + parts, total)) return true;
    report.Cancelled = true;
    return false;
  };
  // Asked at every page and every few thousand keys: progress hears of
  // every sixteenth question.
  uint32_t questions = 0;
  result.Going = [&] {
    // Questions in between are answered with true at no cost, so a cancel takes effect at the next
    // sixteenth question. The count runs on from tag to tag.
    if (++questions % 16 != 0) return true;
    const int64_t read = result.Pages - stepPages;
    // Held below kCheckParts, so that a tag that reads more pages than the file has does not run
    // into the next step's share.
    return ask(
        static_cast<int>(std::min<int64_t>(kCheckParts - 1, read * kCheckParts / filePages)));
  };
  // What the engine reported while reading is damage too; an expression it
  // cannot evaluate only keeps the table comparison from being made.
  auto take = [&](const std::string& prefix) {
    for (const Error& e : call.TakeAll())
      (e.Code == kErrExpression ? result.Notes : result.Findings).push_back(prefix + e.Line);
  };
  (void)call.TakeAll();
  for (const std::unique_ptr<Tag>& t : tags_) {
    if (!ask(0)) break;
    // The result grows across the tags. These marks give this tag's share of the keys, and the
    // point to cut back to when the tag is stopped.
    const int64_t keys = result.Keys;
    const size_t findings = result.Findings.size(), notes = result.Notes.size();
    stepPages = result.Pages;
    CheckTag(*file_, *t->Engine(), HasTable(), result);
    if (result.Stopped) {
      // What a tag stopped halfway gave is not whole: it is not reported.
      (void)call.TakeAll();
      result.Findings.resize(findings);
      result.Notes.resize(notes);
      // Pages is not set back: report.Pages counts what was read, with the stopped tag's pages
      // included.
      result.Keys = keys;
      break;
    }
    // One entry for each finished tag, in the order of Tags(); after a cancel the list is shorter
    // than that.
    report.TagKeys.push_back(result.Keys - keys);
    take("tag " + t->Name() + ": ");
    ++step;
  }
  // The file step is not asked about through Going, whose page count is still measured from the
  // start of the last tag.
  result.Going = nullptr;
  // This question can still cancel, so the file check runs only when progress agrees to it.
  if (!report.Cancelled && ask(0)) {
    CheckFile(*file_, result);
    take("");
    ++step;
    // step is now the number of tags plus one, so done equals total. The answer is ignored, as
    // nothing is left to cancel.
    if (progress) (void)progress(step * kCheckParts, total);
  }
  report.Findings = std::move(result.Findings);
  report.Notes = std::move(result.Notes);
  report.Pages = result.Pages;
  report.Keys = result.Keys;
  // True only when no comparison was left out: the table was there, nothing was counted as not
  // compared, and the run was not cancelled.
  report.Compared = HasTable() && result.NotCompared == 0 && !report.Cancelled;
  return report;
}

Result<void> Index::Rebuild() {
  IndexCall call(*this);
  if (!writable_) return UsageError(path_, path_ + ": the index is open for reading only");
  if (shared_) return UsageError(path_, path_ + ": rebuilding needs exclusive use, not shared");
  if (table_ == nullptr) return UsageError(path_, path_ + ": rebuilding needs the table");
  file_->BeginBuild();  // what this file met before is not this build's
  bool done = file_->Reindex();
  std::optional<Error> failure = call.TakeFailure();
  // Done before the outcome is looked at, since a failed rebuild may have changed the file's tags
  // too.
  LoadTags();
  if (failure) return *failure;
  if (!done) return UsageError(path_, path_ + ": the file could not be rebuilt");
  return {};
}

Result<std::vector<TagSync>> Index::Sync(bool apply) {
  IndexCall call(*this);
  if (table_ == nullptr) return UsageError(path_, path_ + ": syncing needs the table");
  // Only apply needs an index open for writing; without it a read-only index is accepted.
  if (apply && !writable_) return UsageError(path_, path_ + ": the index is open for reading only");
  std::vector<TSyncCounts> counts;
  const bool done = SyncFile(*file_, apply, counts);
  // A report is returned in preference to the general message below, which serves a failure that
  // reported nothing.
  if (std::optional<Error> failure = call.TakeFailure()) return *failure;
  if (!done) return UsageError(path_, path_ + ": not brought up to date; the file is as it was");
  std::vector<TagSync> out;
  for (int i = 0; i < file_->TagCount(); ++i) {
    // counts goes by tag position, so SyncFile must have filled an entry for each of the file's
    // tags.
    const TSyncCounts& c = counts[static_cast<size_t>(i)];
    TagSync t;
    t.Name = file_->TagAt(i)->TagName;
    t.Deleted = c.Deleted;
    t.Inserted = c.Inserted;
    // Untouched carries the reason for a tag whose expression was not evaluated and stays empty
    // for the others.
    if (!c.Evaluated) t.Untouched = c.Why;
    out.push_back(std::move(t));
  }
  return out;
}

// First half of a pair around a change to one record: call this while the table still has the old
// content, write the record, then call AfterChange with the same number. Both work on recordKeys_,
// which is made at the first use and kept with the index.
Result<void> Index::BeforeChange(int32_t recNo) {
  IndexCall call(*this);
  if (!writable_ || table_ == nullptr)
    return UsageError(path_, path_ +
                                 ": record maintenance needs the index open for writing with "
                                 "its table");
  if (recordKeys_ == nullptr) recordKeys_ = std::make_unique<TRecordKeys>(*file_);
  const bool noted = recordKeys_->Note(recNo);
  if (std::optional<Error> failure = call.TakeFailure()) return *failure;
  if (!noted)
    return UsageError(path_, path_ + ": record " + std::to_string(recNo) + " could not be read");
  return {};
}

Result<void> Index::AfterChange(int32_t recNo) {
  IndexCall call(*this);
  if (!writable_ || table_ == nullptr)
    return UsageError(path_, path_ +
                                 ": record maintenance needs the index open for writing with "
                                 "its table");
  // When BeforeChange has not run, the object starts here with nothing noted.
  if (recordKeys_ == nullptr) recordKeys_ = std::make_unique<TRecordKeys>(*file_);
  // A false without a report becomes the message below; a report takes precedence.
  const bool applied = recordKeys_->Apply(recNo);
  if (std::optional<Error> failure = call.TakeFailure()) return *failure;
  if (!applied)
    return UsageError(path_, path_ + ": the tags could not be brought up to date with record " +
                                 std::to_string(recNo));
  return {};
}

namespace {

// The outcome of a lock call: the engine's report, else a failure of its own.
Result<void> LockOutcome(IndexCall& call, bool ok, const std::string& path,
                         const std::string& what) {
  // A report outranks ok: a lock call that succeeded but left a report is still returned as a
  // failure.
  if (std::optional<Error> failure = call.TakeFailure()) return *failure;
  if (!ok) return UsageError(path, path + ": " + what);
  return {};
}

}  // namespace

Result<void> Index::LockRecord(int32_t recNo) {
  IndexCall call(*this);
  if (table_ == nullptr) return UsageError(path_, path_ + ": record locks need the table");
  // Record numbers start at 1, so a smaller one is refused before a byte position is worked out
  // from it.
  if (recNo < 1) return UsageError(path_, path_ + ": no record " + std::to_string(recNo));
  const TLockScheme& scheme = file_->Scheme;
  // Nothing is locked, and the call still succeeds, when the scheme is not active or the table is
  // in exclusive use, where no other program could take the record. Otherwise the lock is the one
  // byte that the scheme assigns to the record.
  const bool ok = !scheme.Active() || table_->ExclusiveUse ||
                  table_->LockBytes(scheme.RecordByte(recNo), 1, true);
  return LockOutcome(call, ok, path_, "record " + std::to_string(recNo) + " could not be locked");
}

Result<void> Index::UnlockRecord(int32_t recNo) {
  IndexCall call(*this);
  if (table_ == nullptr) return UsageError(path_, path_ + ": record locks need the table");
  if (recNo < 1) return UsageError(path_, path_ + ": no record " + std::to_string(recNo));
  const TLockScheme& scheme = file_->Scheme;
  // The same conditions as in LockRecord, so a lock that was never taken is not released either.
  const bool ok =
      !scheme.Active() || table_->ExclusiveUse || table_->UnlockBytes(scheme.RecordByte(recNo), 1);
  return LockOutcome(call, ok, path_, "record " + std::to_string(recNo) + " could not be unlocked");
}

// Returns the number that the next appended record will have. The append byte is locked before the
// size is read, as another program could otherwise add a record in between and make the number
// stale. On success the lock stays until UnlockAppend.
Result<int32_t> Index::LockAppend() {
  IndexCall call(*this);
  if (table_ == nullptr) return UsageError(path_, path_ + ": the append lock needs the table");
  const TLockScheme& scheme = file_->Scheme;
  const bool locks = scheme.Active() && !table_->ExclusiveUse;
  if (locks && !table_->LockBytes(scheme.AppendByte, 1, true))
    return LockOutcome(call, false, path_, "the append lock was not had").GetError();
  // The applications count the records by the table's size.
  const int64_t size = table_->FileSize();
  if (size < 0) {
    // The caller gets an error and no record number, so the lock is given back here.
    if (locks) (void)table_->UnlockBytes(scheme.AppendByte, 1);
    return LockOutcome(call, false, path_, "the table's size could not be read").GetError();
  }
  // The division drops a rest shorter than a record: with a header of 97 bytes, records of 20 and
  // a size of 158, 61 / 20 gives 3, and the next record is 4. A file shorter than its header
  // counts as empty, and a record length of 0 divides by 1.
  const int64_t records =
      std::max<int64_t>(0, size - table_->HeaderLength) / std::max<int>(1, table_->RecordLength);
  if (records >= INT32_MAX) return UsageError(path_, path_ + ": the table is full");
  return static_cast<int32_t>(records + 1);
}

Result<void> Index::UnlockAppend() {
  IndexCall call(*this);
  if (table_ == nullptr) return UsageError(path_, path_ + ": the append lock needs the table");
  const TLockScheme& scheme = file_->Scheme;
  // Skips the release under the same conditions under which LockAppend takes no lock.
  const bool ok =
      !scheme.Active() || table_->ExclusiveUse || table_->UnlockBytes(scheme.AppendByte, 1);
  return LockOutcome(call, ok, path_, "the append lock could not be released");
}

Result<void> Index::LockIndex() {
  IndexCall call(*this);
  if (!writable_) return UsageError(path_, path_ + ": the index is open for reading only");
  const bool ok = file_->LockIndex(true);
  // Only a lock that was had is counted. The count lets UnlockIndex refuse a call without a lock,
  // and tells the destructor how many to undo.
  if (ok) ++indexLocks_;
  return LockOutcome(call, ok, path_, "the index could not be locked");
}

Result<void> Index::UnlockIndex() {
  IndexCall call(*this);
  if (indexLocks_ == 0) return UsageError(path_, path_ + ": the index is not locked");
  // Counted down before the attempt, so the destructor does not try again after an unlock that
  // failed.
  --indexLocks_;
  const bool ok = file_->UnlockIndex();
  return LockOutcome(call, ok, path_, "the index could not be unlocked");
}

LockScheme Index::GetLockScheme() const {
  // Taken from the open file and not from the settings passed to Open, so it shows the scheme in
  // effect even when none was named.
  switch (file_->Scheme.Kind) {
    case TLockSchemeKind::FoxPro:
      return LockScheme::FoxPro;
    case TLockSchemeKind::Clipper:
      return LockScheme::Clipper;
    case TLockSchemeKind::dBase:
      return LockScheme::dBase;
    case TLockSchemeKind::None:
      break;
  }
  return LockScheme::None;
}

// ---------------------------------------------------------------------------
// Tag

Tag::Tag(Index* index, TIndexTag* tag) : index_(index), tag_(tag) {
  // The description is copied once, here. It does not follow later changes of the engine's tag;
  // LoadTags makes new Tag objects instead.
  Describe();
}

void Tag::Describe() {
  name_ = tag_->TagName;
  keyExpr_ = tag_->KeyExpr;
  forExpr_ = tag_->ForExpr;
  keyLength_ = tag_->KeyLength;
  unique_ = tag_->Unique;
  descending_ = IsDescending(*tag_);
  const TTableFile* table = tag_->TagFile->Owner;
  TKeyKind kind = KindOf(*tag_, table);
  // An unknown kind is kept as Bytes. EngineKind maps the four values back, so the two must stay
  // each other's inverse.
  kind_ = kind == TKeyKind::Number    ? KeyKind::Number
          : kind == TKeyKind::Date    ? KeyKind::Date
          : kind == TKeyKind::Unknown ? KeyKind::Bytes
                                      : KeyKind::Text;
  keyType_ = TypeLetter(*tag_, table);
}

// Reads the engine tag's present position, so a move or seek must have found an entry just before,
// with its path not yet released. It opens no IndexCall and relies on the one its caller holds.
Entry Tag::Current() const {
  Entry e;
  e.RecNo = tag_->CurRecNo;
  e.Key = tag_->CurKey;
  const TKeyDisplay& display = tag_->KeyDisplay();
  TDecodedKey decoded = DecodeKey(display, EngineKind(), e.Key, index_->Codepage(*tag_));
  // Taken from this key and not from the tag: a key of a number tag that can only be shown in
  // hexadecimal comes out as Bytes.
  e.Decoded.Kind = ApiKind(decoded.As);
  e.Decoded.Text = std::move(decoded.Text);
  e.Decoded.Number = decoded.Number;
  return e;
}

Result<std::optional<int32_t>> Tag::Seek(std::string_view value) {
  IndexCall call(*index_);
  // Read as the command line reads a value typed for the tag.
  std::string key, error;
  // text is only a view and may point into key or value, so both have to live until the seek below
  // is done.
  std::optional<std::string_view> text =
      SeekTextOf({tag_, EngineKind(), index_->Codepage(*tag_)}, value, key, error);
  if (!text) return UsageError(std::string(value), error);
  int32_t recNo = tag_->Seek(*text);
  // The path is released before the reports are taken, so that a failure in the release is
  // returned as well.
  bool released = tag_->Flush();
  if (std::optional<Error> failure = call.TakeFailure()) return *failure;
  if (!released)
    return UsageError(index_->Path(), index_->Path() + ": the tag could not be written");
  // A value that is not in the tag is an empty result and no error.
  if (recNo == 0) return std::optional<int32_t>();
  return std::optional<int32_t>(recNo);
}

Result<std::vector<Entry>> Tag::Read(const Entry* from, bool backward, size_t count) {
  IndexCall call(*index_);
  std::vector<Entry> entries;
  int32_t recNo = 0;
  // Without from the read starts at one end of the tag. With it, SeekStored must land on that very
  // entry, and reading goes on at its neighbour, so passing the last entry of one page as from
  // yields the next page without repeating it. If the entry is gone, or its RecNo is 0, recNo
  // stays 0 and the result is empty.
  if (from == nullptr) {
    tag_->Reset(false);
    recNo = tag_->Move(backward ? kMoveLast : kMoveFirst);
  } else if (tag_->SeekStored(from->Key, from->RecNo) == from->RecNo && from->RecNo != 0) {
    recNo = tag_->Move(backward ? kMovePrior : kMoveNext);
  }
  while (recNo != 0 && entries.size() < count) {
    entries.push_back(Current());
    // No move is made after the last entry wanted, which saves reading a page for nothing.
    if (entries.size() < count) recNo = tag_->Move(backward ? kMovePrior : kMoveNext);
  }
  bool released = tag_->Flush();
  if (std::optional<Error> failure = call.TakeFailure()) return *failure;
  if (!released)
    return UsageError(index_->Path(), index_->Path() + ": the tag could not be written");
  return entries;
}

Result<std::optional<Entry>> Tag::SeekKey(std::string_view keyText) {
  IndexCall call(*index_);
  std::optional<Entry> found;
  // Unlike Seek, this passes the text to the engine as it is, without SeekTextOf. The entry is
  // copied out before Flush releases the position it is read from.
  if (tag_->Seek(keyText) != 0) found = Current();
  bool released = tag_->Flush();
  if (std::optional<Error> failure = call.TakeFailure()) return *failure;
  if (!released)
    return UsageError(index_->Path(), index_->Path() + ": the tag could not be written");
  return found;
}

// Checks this tag alone: there is no CheckFile step and no progress, it cannot be cancelled, and
// TagKeys stays empty in the report.
Result<CheckReport> Tag::Check() {
  IndexCall call(*index_);
  TCheckResult result;
  CheckTag(*tag_->TagFile, *tag_, index_->HasTable(), result);
  // What the engine reported while reading the tag is damage too; an
  // expression it cannot evaluate only keeps the table comparison from being
  // made, which the check has noted.
  for (const Error& e : call.TakeAll())
    (e.Code == kErrExpression ? result.Notes : result.Findings)
        .push_back("tag " + name_ + ": " + e.Line);
  CheckReport report;
  report.Findings = std::move(result.Findings);
  report.Notes = std::move(result.Notes);
  report.Pages = result.Pages;
  report.Keys = result.Keys;
  report.Compared = index_->HasTable() && result.NotCompared == 0;
  return report;
}

TKeyKind Tag::EngineKind() const {
  return kind_ == KeyKind::Number  ? TKeyKind::Number
         : kind_ == KeyKind::Date  ? TKeyKind::Date
         : kind_ == KeyKind::Bytes ? TKeyKind::Unknown
                                   : TKeyKind::Text;
}

// ---------------------------------------------------------------------------
// Walks

EntryRange::Iterator::Iterator(Tag* tag, bool reverse) : tag_(tag), reverse_(reverse) {
  // This call covers Reset. Step opens another on the same index, and its TakeFailure also finds
  // what Reset reported, so a failure there is thrown from the constructor.
  IndexCall call(*tag_->index_);
  tag_->Engine()->Reset(false);
  // In an empty tag the first move gives 0, and the iterator is at its end at once.
  Step(reverse_ ? kMoveLast : kMoveFirst);
}

// The position lives in the engine's tag and not in the iterator. A second walk, a Seek or a Read
// on the same tag between two steps moves it, and the walk would go on from there.
EntryRange::Iterator& EntryRange::Iterator::operator++() {
  // Stepping on after the end does nothing.
  if (tag_ == nullptr) return *this;
  IndexCall call(*tag_->index_);
  Step(reverse_ ? kMovePrior : kMoveNext);
  return *this;
}

// Moves the tag; at either end, or on a failure (thrown), the walk ends and
// the tag's path is released.
void EntryRange::Iterator::Step(int32_t code) {
  IndexCall call(*tag_->index_);
  TIndexTag& t = *tag_->Engine();
  int32_t recNo = t.Move(code);
  std::optional<Error> failure = call.TakeFailure();
  if (failure || recNo == 0) {
    // Errors are thrown in the order of their cause: the move's report, then one made by the
    // release, then a release that failed without reporting.
    bool released = t.Flush();
    std::optional<Error> late = call.TakeFailure();
    std::string path = tag_->index_->Path();
    // Cleared before the throws, so an iterator that threw also counts as ended. The path was
    // copied first, as it is reached through tag_.
    tag_ = nullptr;
    if (failure) throw Exception(*failure);
    if (late) throw Exception(*late);
    if (!released) throw Exception(UsageError(path, path + ": the tag could not be written"));
    return;
  }
  // A copy, so the entry stays readable when the tag is moved by something else.
  entry_ = tag_->Current();
}

}  // namespace keyscope::api
