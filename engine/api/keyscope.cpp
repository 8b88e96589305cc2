// The embedding API over the engine's file and tag objects.
#include "keyscope/keyscope.h"

#include <cctype>
#include <cstdlib>
#include <functional>

#include "engine/base/dbf_table.h"
#include "engine/base/errors.h"
#include "engine/base/shutdown.h"
#include "engine/cdx/cdx.h"
#include "engine/core/disk_file.h"
#include "engine/core/index_tag.h"
#include "engine/core/key_text.h"
#include "engine/core/platform.h"
#include "engine/core/tag_check.h"
#include "engine/expr/dates.h"
#include "engine/mdx/mdx.h"
#include "engine/ndx/ndx.h"
#include "engine/ntx/ntx.h"

namespace keyscope::api {

namespace {

constexpr uint8_t kModeRead = 0;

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

std::unique_ptr<TIndexFile> OpenFile(Format format, TTableFile* owner, const std::string& path,
                                     uint8_t mode) {
  switch (format) {
    case Format::Cdx:
      return TCdxFile::Init(owner, path, mode);
    case Format::Ndx:
      return TNdxFile::Init(owner, path, mode);
    case Format::Mdx:
      return TMdxFile::Init(owner, path, mode);
    case Format::Ntx:
      return TNtxFile::Init(owner, path, mode);
  }
  return nullptr;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool IsNumber(std::string_view value) {
  std::string text(value);
  while (!text.empty() && text.front() == ' ') text.erase(text.begin());
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (text.empty()) return false;
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

// "YYYY-MM-DD" as a Julian day number; nullopt for any other text.
std::optional<int32_t> IsoDateJulian(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  auto year = static_cast<uint16_t>(std::stoi(text.substr(0, 4)));
  auto month = static_cast<uint16_t>(std::stoi(text.substr(5, 2)));
  auto day = static_cast<uint16_t>(std::stoi(text.substr(8, 2)));
  if (!IsValidDate(month, day, year)) return std::nullopt;
  return DateToJulian(month, day, year);
}

// A key as the command line shows it, as a value.
Value DecodeKey(const TIndexTag& tag, TKeyKind kind, std::string_view key) {
  const TKeyDisplay& display = tag.KeyDisplay();
  TKeyView view = ShowKey(display, kind, key, display.Codepage());
  Value v;
  v.Text = view.Text;
  if (view.Hex) {
    v.Kind = KeyKind::Bytes;
  } else if (kind == TKeyKind::Number && view.Number) {
    v.Kind = KeyKind::Number;
    v.Number = std::strtod(view.Text.c_str(), nullptr);
  } else if (kind == TKeyKind::Date && view.Text.empty()) {
    v.Kind = KeyKind::Date;
  } else if (std::optional<int32_t> julian;
             kind == TKeyKind::Date && (julian = IsoDateJulian(view.Text))) {
    v.Kind = KeyKind::Date;
    v.Number = *julian;
  } else {
    v.Kind = KeyKind::Text;
  }
  return v;
}

}  // namespace

std::optional<Format> FormatOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext = AsciiUpper(name.substr(dot + 1));
  if (ext == "CDX") return Format::Cdx;
  if (ext == "NDX") return Format::Ndx;
  if (ext == "MDX") return Format::Mdx;
  if (ext == "NTX") return Format::Ntx;
  return std::nullopt;
}

const char* FormatName(Format format) {
  switch (format) {
    case Format::Cdx:
      return "CDX";
    case Format::Ndx:
      return "NDX";
    case Format::Mdx:
      return "MDX";
    case Format::Ntx:
      return "NTX";
  }
  return "";
}

// ---------------------------------------------------------------------------
// Index

Result<std::unique_ptr<Index>> Index::Open(const std::string& path, OpenOptions options) {
  TCall call;
  std::optional<Format> format = FormatOf(path);
  if (!format)
    return UsageError(path, path + ": not an index file name (.cdx, .ndx, .mdx or .ntx)");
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
  index->file_ = OpenFile(*format, index->table_.get(), path, mode);
  if (std::optional<Error> failure = TCall::TakeFailure(&index->warnings_)) return *failure;
  // A missing file makes the constructor fail without a report.
  if (index->file_ == nullptr) return MakeError(dos::kFileNotFound, kSubOpen, path);
  index->LoadTags();
  return index;
}

Index::~Index() {
  TCall call;
  tags_.clear();
  file_.reset();  // before its owner table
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
  std::string wanted = AsciiUpper(name);
  for (const std::unique_ptr<Tag>& t : tags_)
    if (AsciiUpper(t->Name()) == wanted) return t.get();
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
  descending_ = !tag_->Ascending || tag_->Descending || tag_->ReverseNav;
  TKeyKind kind = KindOf(*tag_, tag_->TagFile->Owner);
  kind_ = kind == TKeyKind::Number    ? KeyKind::Number
          : kind == TKeyKind::Date    ? KeyKind::Date
          : kind == TKeyKind::Unknown ? KeyKind::Bytes
                                      : KeyKind::Text;
  keyType_ = kind == TKeyKind::Number    ? (tag_->KeyType == 'F' ? 'F' : 'N')
             : kind == TKeyKind::Date    ? 'D'
             : kind == TKeyKind::Unknown ? '?'
             : tag_->KeyType             ? tag_->KeyType
                                         : 'C';
}

Entry Tag::Current() const {
  Entry e;
  e.RecNo = tag_->CurRecNo;
  e.Key = tag_->CurKey;
  e.Decoded = DecodeKey(*tag_, EngineKind(), e.Key);
  return e;
}

Result<std::optional<int32_t>> Tag::Seek(std::string_view value) {
  TCall call;
  const int codepage = tag_->KeyDisplay().Codepage();
  std::string text;
  if (kind_ == KeyKind::Date) {
    std::string digits;
    for (char c : value)
      if (c != '-') digits += c;
    std::optional<int32_t> julian =
        digits.size() == 8 ? IsoDateJulian(digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" +
                                           digits.substr(6, 2))
                           : std::nullopt;
    std::optional<std::string> key = SeekText(*tag_, TKeyKind::Date, value);
    if (!julian || !key)
      return UsageError(std::string(value),
                        "'" + std::string(value) + "' is not a date (YYYY-MM-DD)");
    text = *key;
  } else if (kind_ == KeyKind::Number) {
    if (!IsNumber(value))
      return UsageError(std::string(value), "'" + std::string(value) + "' is not a number");
    text = std::string(value);
  } else {
    std::string bad;
    std::optional<std::string> bytes = EncodeText(value, codepage, bad);
    if (!bytes)
      return UsageError(std::string(value), "'" + std::string(value) + "': '" + bad +
                                                "' is not in code page " +
                                                std::to_string(codepage));
    text = *bytes;
  }
  int32_t recNo = tag_->Seek(text);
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
