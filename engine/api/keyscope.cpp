// The embedding API over the engine's file and tag objects.
#include "keyscope/keyscope.h"

#include <functional>

#include "engine/api/formats.h"
#include "engine/api/inspect.h"
#include "engine/api/seek_values.h"
#include "engine/base/dbf_table.h"
#include "engine/base/errors.h"
#include "engine/base/shutdown.h"
#include "engine/core/disk_file.h"
#include "engine/core/index_tag.h"
#include "engine/core/key_text.h"
#include "engine/core/platform.h"
#include "engine/core/tag_check.h"

namespace keyscope::api {

namespace {

Error MakeError(int code, int subCode, const std::string& name) {
  return Error{code, subCode, name,
               ErrorLine(static_cast<int16_t>(code), static_cast<int16_t>(subCode), name.c_str())};
}

// An error of this API itself (bad arguments), not a report of the engine.
Error UsageError(const std::string& name, const std::string& text) {
  return Error{0, 0, name, text};
}

// The engine's error channel during one call of the API: every report is
// recorded instead of shown (and never ends the process); the handler that
// was installed before is put back when the outermost call returns.
class TCall {
 public:
  TCall() {
    if (depth_++ > 0) return;
    saved_ = ErrorHandler;
    StartEngine();  // resets ErrorHandler on its first run
    reports_.clear();
    ErrorHandler = [](int16_t code, int16_t subCode, const char* name) {
      reports_.push_back(MakeError(code, subCode, name ? name : ""));
    };
  }
  ~TCall() {
    if (--depth_ == 0) ErrorHandler = std::move(saved_);
  }
  TCall(const TCall&) = delete;
  TCall& operator=(const TCall&) = delete;

  // Takes the reports made so far. Key expression errors go to warnings when
  // given (the tag stays usable without them); the first other report is the
  // failure.
  static std::optional<Error> TakeFailure(std::vector<Error>* warnings = nullptr) {
    std::optional<Error> failure;
    for (Error& e : reports_) {
      if (warnings != nullptr && e.Code == kErrExpression) {
        warnings->push_back(std::move(e));
      } else if (!failure) {
        failure = std::move(e);
      }
    }
    reports_.clear();
    return failure;
  }
  static bool HasReports() { return !reports_.empty(); }
  // Takes every report.
  static std::vector<Error> TakeAll() {
    std::vector<Error> all = std::move(reports_);
    reports_.clear();
    return all;
  }

 private:
  static inline int depth_ = 0;
  static inline TErrorHandler saved_;
  static inline std::vector<Error> reports_;
};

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

}  // namespace

std::optional<Format> FormatOf(std::string_view path) {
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
  TCall call;
  std::optional<Format> format = FormatOf(path);
  if (!format)
    return UsageError(path, path + ": not an index file name (" + IndexExtensions() + ")");
  std::unique_ptr<Index> index(new Index);
  index->format_ = *format;
  index->path_ = path;
  if (!options.Table.empty()) {
    index->table_ = TDbfTable::Init(options.Table, kModeRead);
    if (std::optional<Error> failure = TCall::TakeFailure()) return *failure;
    if (index->table_ == nullptr) return MakeError(dos::kFileNotFound, kSubOpen, options.Table);
  }
  uint8_t mode = options.Create ? kModeCreate : options.Write ? kAccessReadWrite : kModeRead;
  index->writable_ = mode != kModeRead;
  // The command line's lock policy: a shared lock while reading, an
  // exclusive one while writing; a new file is created without one.
  TOpenedIndex opened;
  if (mode == kModeCreate) {
    opened.File = OpenIndex(EngineFormat(*format), path, index->table_.get(), mode);
    if (opened.File == nullptr && !TCall::HasReports())
      ReportError(dos::kFileNotFound, kSubOpen, path);
  } else {
    (void)OpenHeldIndex(EngineFormat(*format), path, path, index->table_.get(), mode, opened);
  }
  index->lock_ = std::move(opened.Lock);
  index->file_ = std::move(opened.File);
  if (std::optional<Error> failure = TCall::TakeFailure(&index->warnings_)) return *failure;
  if (index->file_ == nullptr) return MakeError(dos::kFileNotFound, kSubOpen, path);
  index->LoadTags();
  return index;
}

Index::~Index() {
  TCall call;
  tags_.clear();
  file_.reset();  // before its lock and its owner table
  lock_.reset();
  table_.reset();
  TCall::TakeFailure();
}

bool Index::HasTable() const {
  return table_ != nullptr;
}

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
  TIndexTag* found = keyscope::FindTag(*file_, name);
  for (const std::unique_ptr<Tag>& t : tags_)
    if (t->Engine() == found) return t.get();
  return nullptr;
}

Result<Tag*> Index::Build(const TagDefinition& definition) {
  TCall call;
  if (!writable_) return UsageError(path_, path_ + ": the index is open for reading only");
  if (table_ == nullptr) return UsageError(path_, path_ + ": building a tag needs the table");
  if (definition.KeyExpr.empty())
    return UsageError(path_, path_ + ": the tag has no key expression");
  TIndexTag* tag = file_->AddTag(definition.Name, definition.KeyExpr, definition.ForExpr,
                                 !definition.Descending, definition.Unique);
  std::optional<Error> failure = TCall::TakeFailure();
  LoadTags();
  if (failure) return *failure;
  if (tag == nullptr) return UsageError(path_, path_ + ": the tag could not be built");
  for (const std::unique_ptr<Tag>& t : tags_)
    if (t->Engine() == tag) return t.get();
  return UsageError(path_, path_ + ": the tag could not be built");
}

Result<void> Index::Rebuild() {
  TCall call;
  if (!writable_) return UsageError(path_, path_ + ": the index is open for reading only");
  if (table_ == nullptr) return UsageError(path_, path_ + ": rebuilding needs the table");
  file_->BeginBuild();  // what this file met before is not this build's
  bool done = file_->Reindex();
  std::optional<Error> failure = TCall::TakeFailure();
  LoadTags();
  if (failure) return *failure;
  if (!done) return UsageError(path_, path_ + ": the file could not be rebuilt");
  return {};
}

// ---------------------------------------------------------------------------
// Tag

Tag::Tag(Index* index, TIndexTag* tag) : index_(index), tag_(tag) {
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
  kind_ = kind == TKeyKind::Number    ? KeyKind::Number
          : kind == TKeyKind::Date    ? KeyKind::Date
          : kind == TKeyKind::Unknown ? KeyKind::Bytes
                                      : KeyKind::Text;
  keyType_ = TypeLetter(*tag_, table);
}

Entry Tag::Current() const {
  Entry e;
  e.RecNo = tag_->CurRecNo;
  e.Key = tag_->CurKey;
  const TKeyDisplay& display = tag_->KeyDisplay();
  TDecodedKey decoded = DecodeKey(display, EngineKind(), e.Key, display.Codepage());
  e.Decoded.Kind = ApiKind(decoded.As);
  e.Decoded.Text = std::move(decoded.Text);
  e.Decoded.Number = decoded.Number;
  return e;
}

Result<std::optional<int32_t>> Tag::Seek(std::string_view value) {
  TCall call;
  // Read as the command line reads a value typed for the tag.
  std::string key, error;
  std::optional<std::string_view> text =
      SeekTextOf({tag_, EngineKind(), tag_->KeyDisplay().Codepage()}, value, key, error);
  if (!text) return UsageError(std::string(value), error);
  int32_t recNo = tag_->Seek(*text);
  bool released = tag_->Flush();
  if (std::optional<Error> failure = TCall::TakeFailure()) return *failure;
  if (!released)
    return UsageError(index_->Path(), index_->Path() + ": the tag could not be written");
  if (recNo == 0) return std::optional<int32_t>();
  return std::optional<int32_t>(recNo);
}

Result<CheckReport> Tag::Check() {
  TCall call;
  TCheckResult result;
  CheckTag(*tag_->TagFile, *tag_, index_->HasTable(), result);
  // What the engine reported while reading the tag is damage too; an
  // expression it cannot evaluate only keeps the table comparison from being
  // made, which the check has noted.
  for (const Error& e : TCall::TakeAll())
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
  TCall call;
  tag_->Engine()->Reset(false);
  Step(reverse_ ? kMoveLast : kMoveFirst);
}

EntryRange::Iterator& EntryRange::Iterator::operator++() {
  if (tag_ == nullptr) return *this;
  TCall call;
  Step(reverse_ ? kMovePrior : kMoveNext);
  return *this;
}

// Moves the tag; at either end, or on a failure (thrown), the walk ends and
// the tag's path is released.
void EntryRange::Iterator::Step(int32_t code) {
  TIndexTag& t = *tag_->Engine();
  int32_t recNo = t.Move(code);
  std::optional<Error> failure = TCall::TakeFailure();
  if (failure || recNo == 0) {
    bool released = t.Flush();
    std::optional<Error> late = TCall::TakeFailure();
    std::string path = tag_->index_->Path();
    tag_ = nullptr;
    if (failure) throw Exception(*failure);
    if (late) throw Exception(*late);
    if (!released) throw Exception(UsageError(path, path + ": the tag could not be written"));
    return;
  }
  entry_ = tag_->Current();
}

}  // namespace keyscope::api
