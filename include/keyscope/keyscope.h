// The embedding API of the keyscope engine.
//
// Opens an xBase index file (.cdx, .ndx, .mdx, .ntx; the format comes from
// the extension), lists its tags with their definitions, walks a tag's
// entries in either order, seeks a value, checks a tag, and builds or
// rebuilds tags from the index's table (.dbf).
//
//   auto index = keyscope::api::Index::Open("sales.cdx", {.Table = "sales.dbf"}).Value();
//   for (keyscope::api::Tag* tag : index->Tags())
//     for (const keyscope::api::Entry& e : tag->Entries())
//       std::cout << e.RecNo << ' ' << e.Decoded.Text << '\n';
//
// Failures come back as values: an operation that can fail returns a
// Result, whose Value() throws Exception when it holds an Error instead. A
// walk that meets a damaged page throws Exception from the iteration. The
// engine is never allowed to end the process: each Index has an engine
// context of its own (its Settings, its registry of open files, and an error
// sink that records the engine's reports for the call that made them), so
// the process's ErrorHandler is neither called nor changed.
//
// The engine's own classes (TIndexFile, TIndexTag, ... under
// <keyscope/engine/...>) stay available through Index::Engine() and
// Tag::Engine() for what this API does not cover; calls made on them directly
// report through whatever ErrorHandler is installed then, under the
// process's default settings.
//
// Threads: an Index and its tags are used by one thread at a time; two
// Index objects may be used on two threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace keyscope {
struct TEngineContext;
class TDiskFile;
class TIndexFile;
class TIndexTag;
class TTableFile;
class TRecordKeys;
enum class TKeyKind;
}  // namespace keyscope

namespace keyscope::api {

// One report of the engine: "Ordix Error CODE, SubCode SUBCODE, NAME".
// Code is a DOS error number for file operations or an engine number (1006
// a key expression, 1020 a damaged index file, 1021 a definition the format
// cannot hold, 1022 a damaged table); SubCode names the operation or the
// damage; Name is the file or expression concerned ("" for none).
struct Error {
  int Code = 0;
  int SubCode = 0;
  std::string Name;
  std::string Line;  // the report as the engine's default handler shows it
};

class Exception : public std::runtime_error {
 public:
  explicit Exception(Error error) : std::runtime_error(error.Line), error_(std::move(error)) {}
  const Error& GetError() const { return error_; }

 private:
  Error error_;
};

// A value or the Error that kept the operation from giving one.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool Ok() const { return state_.index() == 0; }
  explicit operator bool() const { return Ok(); }
  // The value; throws Exception when the result is an error.
  T& Value() & {
    ThrowIfError();
    return std::get<0>(state_);
  }
  const T& Value() const& {
    ThrowIfError();
    return std::get<0>(state_);
  }
  T&& Value() && {
    ThrowIfError();
    return std::get<0>(std::move(state_));
  }
  // The error; an empty Error when the result is a value.
  const Error& GetError() const {
    static const Error kNone;
    return Ok() ? kNone : std::get<1>(state_);
  }

 private:
  void ThrowIfError() const {
    if (!Ok()) throw Exception(std::get<1>(state_));
  }
  std::variant<T, Error> state_;
};

// Success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}
  bool Ok() const { return !error_.has_value(); }
  explicit operator bool() const { return Ok(); }
  // Throws Exception when the result is an error.
  void Value() const {
    if (error_) throw Exception(*error_);
  }
  const Error& GetError() const {
    static const Error kNone;
    return error_ ? *error_ : kNone;
  }

 private:
  std::optional<Error> error_;
};

enum class Format { Cdx, Ndx, Mdx, Ntx };

// The format of a file name's extension (letter case ignored); nullopt for
// any other name.
std::optional<Format> FormatOf(std::string_view path);
// "CDX", "NDX", "MDX" or "NTX".
const char* FormatName(Format format);

// What a key holds, and how Value shows it.
enum class KeyKind {
  Text,    // character key: Text is UTF-8 through the format's code page
  Number,  // Text is the decimal number, Number its value
  Date,    // Text is YYYY-MM-DD ("" for an empty date), Number the Julian day (0 when empty)
  Bytes,   // not printable as text: Text holds upper-case hexadecimal digits
};

struct Value {
  KeyKind Kind = KeyKind::Text;
  std::string Text;
  double Number = 0;
};

// One entry of a tag.
struct Entry {
  int32_t RecNo = 0;  // record number in the table, from 1
  std::string Key;    // key bytes in the engine's byte-comparable form
  Value Decoded;      // the key as a value
};

// What Check found. Findings are damage; Notes name what could not be
// judged and why.
struct CheckReport {
  std::vector<std::string> Findings;
  std::vector<std::string> Notes;
  int64_t Pages = 0;             // pages read
  int64_t Keys = 0;              // leaf entries
  bool Compared = false;         // the keys were compared with the table
  bool Cancelled = false;        // Index::Check stopped before every tag was checked
  std::vector<int64_t> TagKeys;  // Index::Check: leaf entries of each tag checked, in tag order
  bool Sound() const { return Findings.empty(); }
};

// What Index::Sync did (or, for a dry run, would do) to one tag.
struct TagSync {
  std::string Name;
  int64_t Deleted = 0;    // entries whose record no longer has that key or FOR
  int64_t Inserted = 0;   // entries the table asked for that were missing
  std::string Untouched;  // why the tag was left as it was (its expression
                          // cannot be evaluated here); empty when synced
};

// A tag to build with Index::Build.
struct TagDefinition {
  std::string Name{};     // ignored by NTX and NDX files, which hold one tag
  std::string KeyExpr{};  // key expression over the table's fields
  std::string ForExpr{};  // "" for none
  bool Descending = false;
  bool Unique = false;
};

class Index;
class Tag;

// The entries of a tag in order (or reverse order) as a range:
//   for (const Entry& e : tag.Entries()) ...
// Begins a walk from the first (last) entry; each step reads on from where
// the tag stands. A failure to read throws Exception. One walk at a time per
// tag: starting another, or seeking, moves the tag.
class EntryRange {
 public:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    Iterator() = default;
    reference operator*() const { return entry_; }
    pointer operator->() const { return &entry_; }
    Iterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return tag_ == nullptr; }

   private:
    friend class EntryRange;
    Iterator(Tag* tag, bool reverse);
    void Step(int32_t code);
    Tag* tag_ = nullptr;
    bool reverse_ = false;
    Entry entry_;
  };

  Iterator begin() const { return Iterator(tag_, reverse_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  friend class Tag;
  EntryRange(Tag* tag, bool reverse) : tag_(tag), reverse_(reverse) {}
  Tag* tag_;
  bool reverse_;
};

// One tag of an open index. Owned by its Index and valid while the Index is
// open and until a Build or Rebuild of it.
class Tag {
 public:
  Tag(const Tag&) = delete;
  Tag& operator=(const Tag&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& KeyExpr() const { return keyExpr_; }
  const std::string& ForExpr() const { return forExpr_; }  // "" for none
  int KeyLength() const { return keyLength_; }
  // The key type as the engine reads it from the file ('C', 'N', 'D', ...);
  // for an NTX key that is one numeric or date field, the field's type; '?'
  // when neither the file nor the table tells it (Kind() is then Bytes).
  char KeyType() const { return keyType_; }
  KeyKind Kind() const { return kind_; }
  bool Unique() const { return unique_; }
  bool Descending() const { return descending_; }

  // The entries in order, or from the last to the first.
  EntryRange Entries(bool reverse = false) { return EntryRange(this, reverse); }

  // The record number of the first entry whose key is value (a number as
  // text, a date as YYYY-MM-DD or YYYYMMDD, text as UTF-8); a character
  // value finds the first key that begins with it. nullopt when there is
  // none; an error for a value that the key type cannot take or a file that
  // cannot be read.
  Result<std::optional<int32_t>> Seek(std::string_view value);

  // Up to count entries that come after from (its key and record number, as
  // read before) in the tag's order, or before it with backward, nearest
  // first; with from null, from the first (last) entry on. Fewer at either
  // end, none when from is no longer in the tag. Moves the tag.
  Result<std::vector<Entry>> Read(const Entry* from, bool backward, size_t count);

  // The entry that a seek of keyText (the engine's seek text of a value:
  // key_text.h SeekText) stands on: the first key equal to it or, for a
  // character key, beginning with it. nullopt when there is none.
  Result<std::optional<Entry>> SeekKey(std::string_view keyText);

  // Verifies the tag's tree (keys in order, every page inside the file and
  // reached once, sibling links and counts) and, when the index has its
  // table, that every record the FOR expression admits has its key exactly
  // once and no key points past the table. Damage comes back as findings,
  // never as an error.
  Result<CheckReport> Check();

  // The engine's tag object.
  TIndexTag* Engine() const { return tag_; }

 private:
  friend class Index;
  friend class EntryRange::Iterator;
  Tag(Index* index, TIndexTag* tag);
  void Describe();
  Entry Current() const;
  TKeyKind EngineKind() const;

  Index* index_;
  TIndexTag* tag_;
  std::string name_, keyExpr_, forExpr_;
  int keyLength_ = 0;
  char keyType_ = 'C';
  KeyKind kind_ = KeyKind::Text;
  bool unique_ = false;
  bool descending_ = false;
};

// The expression dialects; Format: each format's own (CDX FoxPro, NTX
// Clipper, NDX and MDX dBase).
enum class Dialect { Format, FoxPro, Clipper, dBase };
// The lock schemes: the bytes the applications lock in an index and its
// table while they share them (FoxPro's, Clipper's, dBase's; None for files
// that no application shares). Format: the format's own (CDX FoxPro, NTX
// Clipper, NDX and MDX dBase).
enum class LockScheme { Format, FoxPro, Clipper, dBase, None };
// The SET DATE forms.
enum class DateForm { American, Ansi, British, French, German, Italian, Japan, Usa, Mdy, Dmy, Ymd };

// How an open index evaluates its expressions, reads and shows its keys, and
// builds: the xBase SET commands and the engine's budgets, for this index
// alone. Two indexes open with different settings each keep their own.
struct Settings {
  Dialect ExpressionDialect = Dialect::Format;
  DateForm Date = DateForm::American;      // SET DATE: DTOC() and CTOD()
  bool Century = false;                    // SET CENTURY ON: four-digit years
  int Epoch = 1900;                        // SET EPOCH, 100..9999
  int Decimals = 2;                        // SET DECIMALS, 0..15
  bool Exact = false;                      // SET EXACT ON: comparisons ignore only trailing blanks
  LockScheme Scheme = LockScheme::Format;  // the locks taken beside other programs
  int Codepage = 0;  // of character keys shown and sought (437, 850, 1252, 28591); 0: the format's
  int64_t SortMemory = int64_t{64} << 20;  // bytes a build's key sorter may hold
  std::string TempDirectory{};             // the sorter's run files; "": TMPDIR, else /tmp
  // Memory variables of key and FOR expressions (m.NAME, M->NAME, a bare
  // name that is no field), as the application had them when it built the
  // index: the name, and the value as a literal of the dialect ("text",
  // 12.5, {^2024-01-31}, .T.).
  std::map<std::string, std::string> Variables{};
};

struct OpenOptions {
  std::string Table{};  // the index's .dbf table, opened read-only; "" for none
  bool Write = false;   // open the index for writing (Build, Rebuild)
  // With Write: shared use of the index and its table, as the applications
  // open their files, so that a host changes them while an application has
  // them open. Changes are made in place (BeforeChange/AfterChange, Sync),
  // each under the lock scheme's index write lock, and move the file's
  // change marks, so that the application's next operation reads them;
  // Build and Rebuild, which write the file anew, are refused. The table is
  // opened for writing too (nothing is written to it), so that its record
  // and append locks can be taken. Without Shared, a writing open takes
  // exclusive use and is refused (32, SubCode 1117) while another program
  // has the file open.
  bool Shared = false;
  // Make a new, empty index file (implies Write); an existing file of the
  // name is replaced.
  bool Create = false;
  keyscope::api::Settings Settings{};
};

// An open index file with its tags.
class Index {
 public:
  // Opens path; read-only unless options say otherwise. Errors: a missing or
  // unreadable file (DOS error, SubCode 1107), a damaged one (1020), a name
  // that is not an index file (Code 0, SubCode 0, Name the path).
  static Result<std::unique_ptr<Index>> Open(const std::string& path, OpenOptions options = {});
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  Format GetFormat() const { return format_; }
  const std::string& Path() const { return path_; }
  bool HasTable() const;

  // The tags in file order.
  std::vector<Tag*> Tags() const;
  // The tag named name (letter case ignored), or null.
  Tag* FindTag(std::string_view name);

  // Reports that did not stop the open: key or FOR expressions that the
  // engine cannot evaluate (such tags are still listed and walked).
  const std::vector<Error>& Warnings() const { return warnings_; }

  // Builds a tag from the table (the index must be open for writing with a
  // table). A CDX or MDX tag of the same name is replaced; an NTX or NDX file
  // holds one tag, so only a file opened with Create takes one. Errors: a
  // key or FOR expression the engine cannot evaluate (1006), a definition the
  // format cannot hold (1021), write failures; an index open for reading
  // only or without its table (Code 0), which is left untouched. The Tag
  // pointers taken before are no longer valid afterwards.
  Result<Tag*> Build(const TagDefinition& definition);

  // Checks every tag as Tag::Check does, then the file as a whole (its tag
  // directory, pages that nothing reaches, a size that is no whole number
  // of pages), as `keyscope check` does. progress, when given, is called now
  // and then with the parts done and their total: each tag, and then the
  // file, is kCheckParts parts, a tag's parts going with the pages read.
  // When it returns false the check stops there (Cancelled), within a tag
  // too; what that tag gave so far is not reported.
  static constexpr int kCheckParts = 1000;
  Result<CheckReport> Check(const std::function<bool(int done, int total)>& progress = {});

  // Rebuilds every tag from the table (open for writing with a table); the
  // Tag pointers taken before are no longer valid afterwards. Any error met
  // on the way (a key that no longer fits, a field the table lacks, an
  // expression that fails on one record) leaves the file byte for byte as it
  // was.
  Result<void> Rebuild();

  // Brings every tag up to date with the table, in place, as `keyscope
  // sync` does: entries whose record no longer has that key (or no longer
  // passes the FOR) are deleted, missing ones inserted, as one change under
  // the index's write lock. apply false reports what it would do and writes
  // nothing (the index then needs no writing open). On an error the index
  // is as it was.
  Result<std::vector<TagSync>> Sync(bool apply = true);

  // Record maintenance for a host that writes the table itself, through any
  // DBF library (the index open for writing with its table). Call
  // BeforeChange(recNo) before record recNo is changed, deleted or recalled
  // (for an append: the number the new record gets), and AfterChange(recNo)
  // once it is written:
  //   index->BeforeChange(7).Value();
  //   ... the host writes record 7 ...
  //   index->AfterChange(7).Value();
  // AfterChange reads the record again and, for every tag whose key or FOR
  // outcome differs from the one BeforeChange noted, deletes the old entry
  // and inserts the new one, in place, as one change under the index's
  // write lock that moves the file's change marks (other programs see
  // it). When a unique tag's entry leaves the record, the first other
  // record with that key takes it. Without a BeforeChange of the record
  // every tag is searched for its entry of it instead (slower). On an error
  // the index is as it was before AfterChange.
  Result<void> BeforeChange(int32_t recNo);
  Result<void> AfterChange(int32_t recNo);

  // The lock scheme's locks, for a host that writes the table and changes
  // the index beside running applications (the index open Shared with its
  // table). Each waits with the engine's timed retry while another program
  // holds it, then fails (33, SubCode 1112); with the scheme None, or a file
  // in exclusive use, nothing is locked. A host appends as the applications
  // do, keeping them from seeing a record before its keys:
  //   int32_t recNo = index->LockAppend().Value();  // the number it gets
  //   index->LockIndex().Value();
  //   index->LockRecord(recNo).Value();
  //   ... the host writes record recNo and the header's record count ...
  //   index->AfterChange(recNo).Value();
  //   index->UnlockIndex().Value();  // the change marks move
  //   index->UnlockAppend().Value();
  //   index->UnlockRecord(recNo).Value();
  // and changes record recNo under LockRecord(recNo) between BeforeChange
  // and AfterChange. The locks are the process's, as the applications'
  // own are on this system: closing any descriptor of the file in the
  // process releases them all, so a host keeps the table it writes open
  // while it holds them. Sync takes and lets go of record and append locks
  // of its own, which would end the host's on the same bytes: call it
  // holding none.
  //
  // LockRecord: no application changes record recNo while it is held.
  Result<void> LockRecord(int32_t recNo);
  Result<void> UnlockRecord(int32_t recNo);
  // The append lock: no application adds a record while it is held. The
  // number the next record gets, counted from the table's size as the
  // applications count it.
  Result<int32_t> LockAppend();
  Result<void> UnlockAppend();
  // The index write lock held across several calls (nested calls take it
  // no further); the release moves the change marks when anything was
  // written under it.
  Result<void> LockIndex();
  Result<void> UnlockIndex();
  // The scheme the index follows (Settings::Scheme, else the format's own).
  LockScheme GetLockScheme() const;

  // The engine's file object.
  TIndexFile* Engine() const { return file_.get(); }

 private:
  Index() = default;
  void LoadTags();

  friend class IndexCall;
  friend class Tag;
  int Codepage(const TIndexTag& tag) const;

  // The engine context of this index alone: its settings, and a sink that
  // records the engine's reports (reports_) instead of showing them.
  std::unique_ptr<TEngineContext> context_;
  std::vector<Error> reports_;
  int codepage_ = 0;
  Format format_ = Format::Cdx;
  std::string path_;
  std::unique_ptr<TTableFile> table_;
  std::unique_ptr<TDiskFile> lock_;  // held while the file is open
  std::unique_ptr<TIndexFile> file_;
  std::vector<std::unique_ptr<Tag>> tags_;
  std::vector<Error> warnings_;
  bool writable_ = false;
  bool shared_ = false;
  int indexLocks_ = 0;                       // LockIndex levels held
  std::unique_ptr<TRecordKeys> recordKeys_;  // made at the first BeforeChange or AfterChange
};

}  // namespace keyscope::api
