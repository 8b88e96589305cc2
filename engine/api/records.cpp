// Records of a table, decoded, in file order or in a tag's order.
#include "keyscope/records.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/api/engine_start.h"
#include "engine/base/bytes.h"
#include "engine/base/dbf_table.h"
#include "engine/base/errors.h"
#include "engine/base/platform.h"
#include "engine/base/settings.h"
#include "engine/base/text.h"
#include "engine/core/index_file.h"
#include "engine/core/index_tag.h"
#include "engine/core/key_text.h"
#include "engine/expr/dates.h"
#include "engine/expr/expression.h"

namespace keyscope::api {

namespace {

// Byte offset in the table's header image where the code page mark stands; Table::CodepageMark
// reads it there.
constexpr int kCodepageMark = 29;
// Byte offset of the flags inside one field descriptor; Table::Open adds it to the field number
// times kFieldDescriptorSize.
constexpr int kDescriptorFlags = 18;
constexpr uint8_t kFlagSystem = 0x01;
constexpr uint8_t kFlagBinary = 0x04;
// The record cache: blocks of whole records, about this many bytes each, and
// at most this many bytes in all.
constexpr int64_t kBlockBytes = 8192;
// Caps the number of cache slots: with 100-byte records a block holds 8192 / 100 = 81 records or
// 8100 bytes, so a big table gets 67108864 / 8100 = 8285 slots.
constexpr int64_t kCacheBytes = int64_t{64} << 20;
constexpr int32_t kMillisPerDay = 86400000;

// Narrows the codes to 16 bits to look up the engine's own message text, while the Error keeps the
// codes as passed in.
Error MakeError(int code, int subCode, const std::string& name) {
  return Error{code, subCode, name,
               ErrorLine(static_cast<int16_t>(code), static_cast<int16_t>(subCode), name.c_str())};
}

// Both codes are 0, which sets a wrong argument from the caller apart from an error with an engine
// code; the text is complete as given.
Error UsageError(const std::string& name, const std::string& text) {
  return Error{0, 0, name, text};
}

// The engine's reports during one call: recorded, never shown and never
// ending the process; the handler installed before is put back afterwards.
class TGuard {
 public:
  // Guards nest, as when Order::Next calls Table::Read: the outermost one swaps the handler and
  // clears the list, inner ones just raise the depth. The state is static and has no lock, so
  // guarded calls must come from one thread at a time.
  TGuard() {
    if (depth_++ > 0) return;
    saved_ = ErrorHandler;
    StartEngine();
    reports_.clear();
    // Captures nothing, since reports_ is static; a null name is stored as an empty one because
    // std::string must not be built from a null pointer.
    ErrorHandler = [](int16_t code, int16_t subCode, const char* name) {
      reports_.push_back(MakeError(code, subCode, name ? name : ""));
    };
  }
  ~TGuard() {
    // Runs when the outermost guard goes. A report still in the list at that point is dropped by
    // the next outermost guard, so a method has to Take() before it returns if the caller is to
    // learn of it.
    if (--depth_ == 0) ErrorHandler = std::move(saved_);
  }
  TGuard(const TGuard&) = delete;
  TGuard& operator=(const TGuard&) = delete;

  static bool Failed() { return !reports_.empty(); }
  // The first report, and the rest dropped.
  static std::optional<Error> Take() {
    std::optional<Error> first;
    if (!reports_.empty()) first = reports_.front();
    // The list is shared by nested guards, so emptying it here keeps an error that was already
    // returned from being returned again by an outer call.
    reports_.clear();
    return first;
  }

 private:
  static inline int depth_ = 0;
  static inline TErrorHandler saved_;
  static inline std::vector<Error> reports_;
};

// Decides what a 'B' field is: a double stored in the record for these versions, a memo reference
// for the others.
bool IsVisualFoxPro(uint8_t version) {
  return version == 0x30 || version == 0x31 || version == 0x32;
}

// Returns a view into the caller's bytes, so it lives no longer than they do. NUL counts as a
// blank at both ends.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\0')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  return s;
}

// The number must reach to the end of the trimmed text: "12.5" and "1e3" pass, "12x" and blank
// text do not.
bool IsNumberText(std::string_view value) {
  std::string text(Trimmed(value));
  if (text.empty()) return false;
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

// Takes "2024-02-29" and "20240229" alike, since dashes are dropped before the eight digits are
// counted. Nullopt for anything that is not eight digits or not a calendar date, such as
// "2023-02-30".
std::optional<int32_t> DateJulian(std::string_view value) {
  std::string digits;
  for (char c : value)
    if (c != '-') digits += c;
  if (digits.size() != 8 || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const auto year = static_cast<uint16_t>(std::atoi(digits.substr(0, 4).c_str()));
  const auto month = static_cast<uint16_t>(std::atoi(digits.substr(4, 2).c_str()));
  const auto day = static_cast<uint16_t>(std::atoi(digits.substr(6, 2).c_str()));
  if (!IsValidDate(month, day, year)) return std::nullopt;
  return DateToJulian(month, day, year);
}

// A date field's YYYYMMDD into v; false when it is no calendar date.
bool ParseDate(std::string_view b, FieldValue& v) {
  if (b.size() != 8) return false;
  int n[8];
  for (int i = 0; i < 8; ++i) {
    n[i] = b[i] - '0';
    if (n[i] < 0 || n[i] > 9) return false;
  }
  const int year = n[0] * 1000 + n[1] * 100 + n[2] * 10 + n[3];
  const int month = n[4] * 10 + n[5];
  const int day = n[6] * 10 + n[7];
  if (!IsValidDate(static_cast<uint16_t>(month), static_cast<uint16_t>(day),
                   static_cast<uint16_t>(year)))
    return false;
  v.Year = year;
  v.Month = month;
  v.Day = day;
  // Integer holds the Julian day, as SetJulian also leaves it, so dates and date-times can be
  // compared by day without their parts.
  v.Integer = DateToJulian(static_cast<uint16_t>(month), static_cast<uint16_t>(day),
                           static_cast<uint16_t>(year));
  return true;
}

// A number field's text (blanks around it, a sign, digits with one point or
// comma) into its canonical text ("-12.50", "0.5") and value; false for
// anything else. integer: no point and at most 18 digits.
bool ParseNumber(std::string_view s, std::string& text, double& value, int64_t& whole,
                 bool& integer) {
  // Powers of ten up to 1e22 are exact as doubles, and so is an integer of 15 digits. One division
  // of the two is therefore correctly rounded, which is what the fast path below relies on.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  text.clear();
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  while (i < s.size() && s[i] == '0' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9')
    ++i;  // leading zeros
  // The mantissa collects the digits without the point, and scale counts those after it. "-012.50"
  // loses its leading zero and gives the text "-12.50", mantissa 1250 and scale 2, so the value is
  // -(1250 / 100) = -12.5.
  if (negative) text += '-';
  uint64_t mantissa = 0;
  int digits = 0, scale = 0;
  bool point = false, any = false, nonzero = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      if (!any && point) text += '0';
      any = true;
      nonzero = nonzero || c != '0';
      text += c;
      // Nineteen digits still fit in 64 unsigned bits. One digit more sets the count to 99, which
      // marks the mantissa as incomplete and rules out both the integer result and the fast path.
      if (digits < 19) {
        mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
        // Zeros before the first significant digit of a whole number are not counted; after the
        // point each digit counts, as it also raises the scale.
        if (mantissa != 0 || point) ++digits;
        if (point) ++scale;
      } else {
        digits = 99;
      }
    } else if ((c == '.' || c == ',') && !point) {
      point = true;
      if (!any) text += '0';
      text += '.';
      any = true;
    } else {
      return false;
    }
  }
  if (!any || text == "-" || text == "-0." || text == "0.") return false;
  // "5." becomes "5", yet integer stays false for it because a point was seen.
  if (text.back() == '.') text.pop_back();
  // There is no negative zero in the text: "-0" becomes "0" and "-0.00" becomes "0.00".
  if (negative && !nonzero) text.erase(0, 1);
  integer = !point && digits <= 18;
  // Meaningful to the caller just when integer is true; for "12.50" it would hold 1250.
  whole = negative ? -static_cast<int64_t>(mantissa) : static_cast<int64_t>(mantissa);
  if (digits <= 15 && scale <= 22) {
    value = static_cast<double>(mantissa) / kPow10[scale];
    if (negative) value = -value;
  } else {
    value = std::strtod(text.c_str(), nullptr);
  }
  return true;
}

// Fills the same parts as ParseDate, starting from the day number instead of the digits.
void SetJulian(FieldValue& v, int32_t julian) {
  uint16_t month = 0, day = 0, year = 0;
  JulianToDate(julian, month, day, year);
  v.Year = year;
  v.Month = month;
  v.Day = day;
  v.Integer = julian;
}

}  // namespace

// A key as a value, as Tag's entries show it.
Value KeyValue(const TIndexTag& tag, std::string_view key);

// ---------------------------------------------------------------------------
// Table

int Table::CodepageOfMark(int mark) {
  struct TMark {
    uint8_t Mark;
    uint16_t Codepage;
  };
  static const TMark kMarks[] = {
      {0x01, 437},  {0x02, 850},  {0x03, 1252}, {0x04, 10000}, {0x08, 865},  {0x09, 437},
      {0x0A, 850},  {0x0B, 437},  {0x0D, 437},  {0x0E, 850},   {0x0F, 437},  {0x10, 850},
      {0x11, 437},  {0x12, 850},  {0x13, 932},  {0x14, 850},   {0x15, 437},  {0x16, 850},
      {0x17, 865},  {0x18, 437},  {0x19, 437},  {0x1A, 850},   {0x1B, 437},  {0x1C, 863},
      {0x1D, 850},  {0x1F, 852},  {0x22, 852},  {0x23, 852},   {0x24, 860},  {0x25, 850},
      {0x26, 866},  {0x37, 850},  {0x40, 852},  {0x4D, 936},   {0x4E, 949},  {0x4F, 950},
      {0x50, 874},  {0x57, 1252}, {0x58, 1252}, {0x59, 1252},  {0x64, 852},  {0x65, 866},
      {0x66, 865},  {0x67, 861},  {0x6A, 737},  {0x6B, 857},   {0x6C, 863},  {0x78, 950},
      {0x79, 949},  {0x7A, 936},  {0x7B, 932},  {0x7C, 874},   {0x7D, 1255}, {0x7E, 1256},
      {0x86, 737},  {0x87, 852},  {0x88, 857},  {0xC8, 1250},  {0xC9, 1251}, {0xCA, 1254},
      {0xCB, 1253}, {0xCC, 1257},
  };
  // A mark that is not in the list gives 0.
  for (const TMark& m : kMarks)
    if (m.Mark == mark) return m.Codepage;
  return 0;
}

// Opens the table, settles the code page, maps the engine's fields to the visible ones and sizes
// the record cache. options.Codepage above 0 names the page, 0 takes it from the file's mark, and
// a negative value leaves text bytes undecoded.
Result<std::unique_ptr<Table>> Table::Open(const std::string& path, TableOptions options) {
  TGuard guard;
  if (options.Codepage > 0 && !CodepageKnown(options.Codepage))
    return UsageError(path, "unknown code page " + std::to_string(options.Codepage) +
                                " (437, 850, 1252, 28591, 932, 936, 949 or 950)");
  // Only a regular file: opening a FIFO would wait for a writer.
  const FileKind kind = Env().Examine(path).Kind;
  // A missing file is let through, so that the engine's own open reports it with its usual code.
  if (kind != FileKind::Regular && kind != FileKind::Missing)
    return UsageError(path, path + ": not a regular file");
  std::unique_ptr<Table> t(new Table);
  t->path_ = path;
  t->memo_ = options.Memo;
  t->table_ = TDbfTable::Init(path, 0);
  // A report wins even if a table came back; a null table without a report is turned into "file
  // not found" next.
  if (std::optional<Error> failure = TGuard::Take()) return *failure;
  if (t->table_ == nullptr) return MakeError(dos::kFileNotFound, kSubOpen, path);
  TDbfTable& table = *t->table_;

  if (options.Codepage == 0) {
    const int named = CodepageOfMark(t->CodepageMark());
    // With no usable mark the fallback depends on the version: 1252 for FoxPro tables, 437 for the
    // rest.
    t->codepage_ = CodepageKnown(named) ? named : IsFoxProVersion(table.Version) ? 1252 : 437;
  } else {
    t->codepage_ = options.Codepage;
  }
  if (t->codepage_ > 0) {
    // Decodes the 128 bytes past ASCII once, so that Decode can turn a single-byte field into
    // UTF-8 by lookup instead of converting each value.
    for (int b = 0x80; b <= 0xFF; ++b) {
      std::optional<std::string> s = DecodeText(std::string(1, static_cast<char>(b)), t->codepage_);
      t->high_[b - 0x80] = s ? *s : std::string("\xEF\xBF\xBD");  // U+FFFD
    }
  }

  // Null and variable-length bits, as the engine counts them.
  t->varBit_.assign(table.FieldCount, -1);
  // Bits are numbered in field order, a variable-length field's length bit before its null bit. A
  // nullable 'V' followed by a nullable 'C' gives length bit 0, null bit 1, and null bit 2 for the
  // second field. Another count would make Decode test the wrong bit.
  int bits = 0;
  for (int f = 0; f < table.FieldCount; ++f) {
    const char type = table.FieldType(f);
    const auto flags =
        static_cast<uint8_t>(table.Fields[f * kFieldDescriptorSize + kDescriptorFlags]);
    if (type == '0' && table.FieldName(f) == "_NullFlags") {
      t->nullFlags_ = f;
      continue;
    }
    // Counting comes before the system-field test, because a hidden field still takes up its bits.
    if (type == 'V' || type == 'Q') t->varBit_[f] = bits++;
    if (table.FieldNullable(f)) ++bits;
    // System fields get no FieldInfo, so a visible field's position can differ from its engine
    // number; fieldIndex_ maps the first to the second, while varBit_ goes by engine number.
    if ((flags & kFlagSystem) != 0) continue;
    FieldInfo info;
    info.Name = table.FieldName(f);
    info.Type = type;
    info.Length = table.FieldLength(f);
    info.Decimals = table.FieldDecimals(f);
    info.Nullable = table.FieldNullable(f);
    const bool binary = (flags & kFlagBinary) != 0;
    switch (type) {
      case 'C':
      case 'V':
        info.Kind = binary ? ValueKind::Bytes : ValueKind::Text;
        break;
      case 'M':
        info.Kind = binary ? ValueKind::Bytes : ValueKind::Text;
        break;
      case 'N':
      case 'F':
        // Eighteen digits fit in an int64_t whatever they are, which is also ParseNumber's limit
        // for an integer. Wider fields without decimals are Decimal, with their digits kept as
        // text.
        info.Kind =
            info.Decimals == 0 && info.Length <= 18 ? ValueKind::Integer : ValueKind::Decimal;
        break;
      case 'I':
      case '+':
        info.Kind = ValueKind::Integer;
        break;
      case 'Y':
        info.Kind = ValueKind::Decimal;
        // The stored integer counts ten-thousandths, whatever the descriptor says about decimals.
        info.Decimals = 4;
        break;
      case 'B':
        // Outside Visual FoxPro a 'B' field refers to a memo, which Decode fetches as bytes.
        info.Kind = IsVisualFoxPro(table.Version) ? ValueKind::Float : ValueKind::Bytes;
        break;
      case 'D':
        info.Kind = ValueKind::Date;
        break;
      case 'T':
        info.Kind = ValueKind::DateTime;
        break;
      case 'L':
        info.Kind = ValueKind::Logical;
        break;
      default:  // G, W, P, Q and what this reader does not know
        info.Kind = ValueKind::Bytes;
        break;
    }
    t->fields_.push_back(std::move(info));
    t->fieldIndex_.push_back(f);
  }

  t->dataSize_ = int64_t{table.RecCount} * table.RecordLength;
  // A record longer than a block still gets a block of its own, so a record is never split between
  // two. Load and Prefetch repeat this formula and must agree with it.
  const int64_t perBlock = std::max<int64_t>(1, kBlockBytes / table.RecordLength);
  const int64_t blockBytes = perBlock * table.RecordLength;
  const int64_t blocks = (t->dataSize_ + blockBytes - 1) / blockBytes;
  // At least one slot, even for an empty table, because Load takes the block number modulo the
  // slot count. A small table gets a slot per block, so none of its blocks push each other out.
  const int64_t slots = std::max<int64_t>(1, std::min(blocks, kCacheBytes / blockBytes));
  t->blocks_.resize(static_cast<size_t>(slots));
  return t;
}

Table::~Table() {
  TGuard guard;
  // The filter was compiled against table_, so it goes first. Errors while closing are dropped, as
  // a destructor cannot return them.
  filter_.reset();
  table_.reset();
  (void)TGuard::Take();
}

int32_t Table::Count() const {
  return table_->RecCount;
}

int Table::CodepageMark() const {
  return table_->HeaderImage[kCodepageMark];
}

bool Table::FoxPro() const {
  return IsFoxProVersion(table_->Version);
}

// Gives the path of the index file beside the table, or an empty string when the table's header
// does not flag one or no such file exists.
std::string Table::ProductionIndex() const {
  if (!table_->ProductionFlagRead) return {};
  const std::string& name = table_->FileName;
  const size_t dir = DirectoryLength(name);
  const size_t dot = name.rfind('.');
  // A dot before dir belongs to a directory name and does not start an extension.
  const std::string base = dot != std::string::npos && dot >= dir ? name.substr(0, dot) : name;
  // Where file names are case-sensitive the index's extension probably follows the table's:
  // "ITEMS.DBF" tries "ITEMS.CDX" before "ITEMS.cdx", and "items.dbf" the other way round.
  const bool lower = dot != std::string::npos && dot + 1 < name.size() && name[dot + 1] >= 'a' &&
                     name[dot + 1] <= 'z';
  const char* kinds = IsFoxProVersion(table_->Version) ? "cdx" : "mdx";
  std::string ext = kinds;
  std::string upper = UpperCase(ext);
  for (const std::string& e : lower ? std::vector{ext, upper} : std::vector{upper, ext})
    if (FileExists(base + "." + e)) return base + "." + e;
  return {};
}

// Reads record recNo into the engine table's record buffer, through the
// cache; false after a report.
bool Table::Load(int32_t recNo) {
  // recNo must lie in 1..RecCount, which Read checks. With 100-byte records, record 250 has index
  // 249, block 249 / 81 = 3 and place 249 % 81 = 6, so it starts 600 bytes into that block.
  TDbfTable& table = *table_;
  const int64_t length = table.RecordLength;
  const int64_t perBlock = std::max<int64_t>(1, kBlockBytes / length);
  const int64_t blockBytes = perBlock * length;
  const int64_t index = recNo - 1;
  const int64_t number = index / perBlock;
  // Each block has one possible slot, and a block with the same remainder replaces it; finding a
  // record needs no search.
  TBlock& block = blocks_[static_cast<size_t>(number % static_cast<int64_t>(blocks_.size()))];
  if (block.Number != number) {
    const int64_t start = number * blockBytes;
    // The table's last block can be shorter than the others.
    const int64_t bytes = std::min(blockBytes, dataSize_ - start);
    // The slot is marked empty before its bytes are overwritten. Otherwise a failed read would
    // leave the old number on damaged contents, and a later Load would take them for a hit.
    block.Number = -1;
    block.Bytes.resize(static_cast<size_t>(bytes));
    if (!table.ReadAt(table.HeaderLength + start, block.Bytes.data(),
                      static_cast<uint32_t>(bytes))) {
      // A short read is reported here in any case; another failure just when nothing has been
      // reported yet, so that the first, more precise report stays in front.
      if (table.Status == kErrShortRead)
        ReportError(kErrBadTable, kSubTableRead, table.FileName);
      else if (!TGuard::Failed())
        ReportError(kErrBadTable, kSubTableRead, table.FileName);
      return false;
    }
    block.Number = number;
  }
  const char* record = block.Bytes.data() + (index % perBlock) * length;
  // Field access and the filter work on the engine table's current record, so bytes, number and
  // end flags are set together, as if the engine had moved there itself.
  table.RecordBuffer.assign(record, static_cast<size_t>(length));
  table.RecNo = recNo;
  table.Eof = table.Bof = false;
  return true;
}

// Merely a hint to the processor: it reads nothing from disk and does nothing for a block that is
// not cached. It can be called with any number, since the range is checked first.
void Table::Prefetch(int32_t recNo) {
  if (recNo < 1 || recNo > table_->RecCount) return;
  const int64_t length = table_->RecordLength;
  const int64_t perBlock = std::max<int64_t>(1, kBlockBytes / length);
  const int64_t index = recNo - 1;
  const int64_t number = index / perBlock;
  const TBlock& block = blocks_[static_cast<size_t>(number % static_cast<int64_t>(blocks_.size()))];
  if (block.Number == number) __builtin_prefetch(block.Bytes.data() + (index % perBlock) * length);
}

// Turns the record that Load left in the engine table into values. Kind starts as Null, and a case
// that finds nothing usable simply breaks out and leaves it so. A value without meaning for its
// type, such as an impossible date, is shown as text instead.
void Table::Decode(Record& out) {
  TDbfTable& table = *table_;
  out.RecNo = table.RecNo;
  out.Deleted = table.Deleted();
  // The caller's Record is reused between reads to save allocations. Just Kind and Text are reset,
  // so the numeric and date parts may be left from an earlier record and count only when Kind
  // calls for them.
  out.Values.resize(fields_.size());
  for (size_t i = 0; i < fields_.size(); ++i) {
    const FieldInfo& info = fields_[i];
    const int f = fieldIndex_[i];
    FieldValue& v = out.Values[i];
    v.Kind = ValueKind::Null;
    v.Text.clear();
    if (info.Nullable && table.FieldIsNull(f)) continue;
    std::string_view bytes = table.FieldText(f);
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    auto text = [&](std::string_view raw) {
      v.Kind = ValueKind::Text;
      if (codepage_ < 0) {
        v.Text.assign(raw);
        return;
      }
      // A double-byte code page's characters are pairs: the runs between
      // control characters converted whole (a run that fails has U+FFFD for
      // each byte past ASCII), the controls as they are.
      if (DoubleByteCodepage(codepage_)) {
        v.Text.clear();
        size_t from = 0;
        while (from < raw.size()) {
          size_t to = from;
          while (to < raw.size() && static_cast<uint8_t>(raw[to]) >= 0x20 && raw[to] != 0x7F) ++to;
          const size_t at = v.Text.size();
          if (!AppendDecoded(raw.substr(from, to - from), codepage_, v.Text)) {
            // A failed conversion may have appended part of the run; that part is cut off before
            // the run is redone byte by byte.
            v.Text.resize(at);
            for (size_t k = from; k < to; ++k)
              if (static_cast<uint8_t>(raw[k]) < 0x80)
                v.Text += raw[k];
              else
                v.Text += "\xEF\xBF\xBD";
          }
          // The control character that ended the run is copied unchanged, and the next run starts
          // behind it.
          if (to < raw.size()) v.Text += raw[to];
          from = to + 1;
        }
        return;
      }
      size_t ascii = 0;
      while (ascii < raw.size() && static_cast<uint8_t>(raw[ascii]) < 0x80) ++ascii;
      // The leading ASCII part is the same in UTF-8 and is copied in one go; the lookup in high_
      // begins at the first byte past it.
      v.Text.assign(raw.data(), ascii);
      for (size_t k = ascii; k < raw.size(); ++k) {
        const auto b = static_cast<uint8_t>(raw[k]);
        if (b < 0x80)
          v.Text += raw[k];
        else
          v.Text += high_[b - 0x80];
      }
    };
    switch (info.Type) {
      case 'C': {
        // Padding is removed at the end alone; leading blanks are part of the value.
        std::string_view raw = bytes;
        while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\0')) raw.remove_suffix(1);
        if (info.Kind == ValueKind::Bytes) {
          v.Kind = ValueKind::Bytes;
          v.Text.assign(raw);
        } else {
          text(raw);
        }
        break;
      }
      case 'V':
      case 'Q': {
        std::string_view raw = bytes;
        const std::string_view flags = table.FieldText(nullFlags_);
        // A set bit means that the value is shorter than the field and that the field's last byte
        // holds its length. Bit 10 is found in flag byte 1 at position 2.
        const int bit = varBit_[f];
        if (bit >= 0 && static_cast<size_t>(bit / 8) < flags.size() &&
            (static_cast<uint8_t>(flags[bit / 8]) >> (bit % 8) & 1) != 0 && !raw.empty()) {
          // A ten-byte field whose last byte is 3 yields its first three bytes. The limit of size
          // - 1 keeps the length byte out of the value and a damaged length inside the field. With
          // the bit clear the whole field is the value, blanks included.
          raw = raw.substr(0, std::min<size_t>(static_cast<uint8_t>(raw.back()), raw.size() - 1));
        }
        if (info.Kind == ValueKind::Bytes) {
          v.Kind = ValueKind::Bytes;
          v.Text.assign(raw);
        } else {
          text(raw);
        }
        break;
      }
      case 'N':
      case 'F': {
        // Asterisks fill a number field whose value was too wide for it, so a field of nothing but
        // blanks and asterisks stays Null.
        std::string_view s = Trimmed(bytes);
        while (!s.empty() && s.front() == '*') s.remove_prefix(1);
        while (!s.empty() && s.back() == '*') s.remove_suffix(1);
        if (s.empty()) break;
        bool integer = false;
        if (!ParseNumber(s, v.Text, v.Float, v.Integer, integer)) {
          // Replaces whatever ParseNumber had put into v.Text before it gave up.
          text(bytes);
          break;
        }
        // Both the field and the text must be whole: "12.5" found in a field declared without
        // decimals comes out as Decimal.
        v.Kind =
            info.Kind == ValueKind::Integer && integer ? ValueKind::Integer : ValueKind::Decimal;
        break;
      }
      case 'I':
      case '+':
        v.Kind = ValueKind::Integer;
        v.Integer = IntegerFieldValue(bytes);
        break;
      case 'Y': {
        if (bytes.size() < 8) break;
        const auto units = static_cast<int64_t>(GetLe64(p));
        v.Kind = ValueKind::Decimal;
        // Negated as unsigned, because the lowest int64_t has no positive counterpart.
        const uint64_t magnitude =
            units < 0 ? uint64_t{0} - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
        std::string digits = std::to_string(magnitude / 10000);
        std::string frac = std::to_string(magnitude % 10000);
        // The fraction is padded to four digits: -125000 units give "-12.5000" and -5 units give
        // "-0.0005". Text is exact, whereas Float can be rounded.
        v.Text = (units < 0 ? "-" : "") + digits + "." + std::string(4 - frac.size(), '0') + frac;
        v.Float = static_cast<double>(units) / 10000.0;
        break;
      }
      case 'B':
        if (info.Kind == ValueKind::Float) {
          v.Kind = ValueKind::Float;
          v.Float = DoubleFieldValue(bytes);
        } else if (memo_ && table.MemoText(f, v.Text)) {
          v.Kind = ValueKind::Bytes;
        }
        break;
      case 'D': {
        // Blank fields and fields of zeros are empty dates and stay Null; a wrong one such as
        // "20230230" goes on and is shown as text.
        if (Trimmed(bytes).find_first_not_of('0') == std::string_view::npos) break;
        if (ParseDate(bytes, v))
          v.Kind = ValueKind::Date;
        else
          text(bytes);
        break;
      }
      case 'T': {
        int32_t day = 0, ms = 0;
        DateTimeFieldValue(bytes, day, ms);
        if (day <= 0 || ms < 0) break;
        // A time of a full day or more is carried into the date: 86400500 ms becomes the next day
        // at 00:00:00.500, which keeps Hour below 24.
        day += ms / kMillisPerDay;
        ms %= kMillisPerDay;
        v.Kind = ValueKind::DateTime;
        SetJulian(v, day);
        // For example, 45296789 ms splits into 12:34:56.789.
        v.Hour = ms / 3600000;
        v.Minute = ms / 60000 % 60;
        v.Second = ms / 1000 % 60;
        v.Millisecond = ms % 1000;
        break;
      }
      case 'L':
        if (bytes.empty()) break;
        switch (bytes[0]) {
          case 'T':
          case 't':
          case 'Y':
          case 'y':
            v.Kind = ValueKind::Logical;
            v.Integer = 1;
            break;
          case 'F':
          case 'f':
          case 'N':
          case 'n':
            v.Kind = ValueKind::Logical;
            v.Integer = 0;
            break;
          default:
            // Any other byte, such as a blank or '?', means not set and stays Null.
            break;
        }
        break;
      case 'M':
      case 'G':
      case 'W':
      case 'P': {
        // With memos switched off at Open the value stays Null and the memo file is not asked for
        // it.
        if (!memo_) break;
        std::string memo;
        if (!table.MemoText(f, memo)) break;  // reported: the read fails
        if (info.Kind == ValueKind::Text) {
          text(memo);
        } else {
          v.Kind = ValueKind::Bytes;
          v.Text = std::move(memo);
        }
        break;
      }
      default:
        v.Kind = ValueKind::Bytes;
        v.Text.assign(bytes);
        break;
    }
  }
}

// Reads one record by number, counted from 1, and makes it the engine table's current record,
// which Matches then tests.
Result<void> Table::Read(int32_t recNo, Record& out) {
  TGuard guard;
  if (recNo < 1 || recNo > table_->RecCount)
    return UsageError(path_, path_ + ": no record " + std::to_string(recNo) + " (the table has " +
                                 std::to_string(table_->RecCount) + ")");
  if (!Load(recNo)) {
    if (std::optional<Error> failure = TGuard::Take()) return *failure;
    return MakeError(kErrBadTable, kSubTableRead, path_);
  }
  Decode(out);
  // Decode returns nothing itself: a memo that could not be read shows up here as a report. In
  // that case out is already partly filled and must not be used.
  if (std::optional<Error> failure = TGuard::Take()) return *failure;
  return {};
}

// Compiles the expression for Matches to apply; reading is not affected by it. An empty expression
// removes the filter.
Result<void> Table::SetFilter(std::string_view expression) {
  TGuard guard;
  // The old filter goes before the new one is examined, so after an error the table has no filter
  // at all.
  filter_.reset();
  if (expression.empty()) return {};
  std::string bad;
  // Field bytes stay in the table's code page inside the engine, so literals in the expression
  // must be in it too. When the page is negative, 1252 is used.
  std::optional<std::string> text = EncodeText(expression, codepage_ > 0 ? codepage_ : 1252, bad);
  if (!text)
    return UsageError(std::string(expression),
                      "'" + std::string(expression) + "': '" + bad + "' is not in the code page");
  // An explicit ExpressionDialect setting wins over the dialect that follows from the table's
  // version.
  const TExprDialect dialect = ExpressionDialect ? *ExpressionDialect
                               : FoxPro()        ? TExprDialect::FoxPro
                                                 : TExprDialect::Clipper;
  std::unique_ptr<TExpression> compiled = TExpression::Compile(*text, table_.get(), dialect);
  if (std::optional<Error> failure = TGuard::Take()) return *failure;
  if (compiled == nullptr)
    return UsageError(std::string(expression),
                      "'" + std::string(expression) + "' does not compile");
  TExprValue value;
  // A trial run on blank values finds the result type now, so that an expression such as a bare
  // number is refused here and not at the first record.
  const bool ok = compiled->EvaluateBlank(value);
  if (std::optional<Error> failure = TGuard::Take()) return *failure;
  if (!ok || value.Type != 'L')
    return UsageError(std::string(expression),
                      "'" + std::string(expression) + "' is not a logical expression");
  filter_ = std::move(compiled);
  return {};
}

// Tests the engine table's current record, so it belongs after a successful Read or Order::Next.
// Without a filter all records match.
Result<bool> Table::Matches() {
  if (filter_ == nullptr) return true;
  TGuard guard;
  TExprValue value;
  const bool ok = filter_->Evaluate(value);
  if (std::optional<Error> failure = TGuard::Take()) return *failure;
  // The evaluation failed without a report, so a general expression error is made up to keep the
  // failure from passing as "no match".
  if (!ok) return MakeError(kErrExpression, kSubExpression, "FOR");
  return value.Type == 'L' && value.Logical;
}

// The order keeps a plain pointer to this table and must not outlive it; the index file opened
// here belongs to the order.
Result<std::unique_ptr<Order>> Table::OpenOrder(std::string_view tag,
                                                const std::string& indexFile) {
  std::string file = indexFile;
  if (file.empty()) {
    file = ProductionIndex();
    if (file.empty())
      return UsageError(path_, path_ + ": the table has no production index (name an index file)");
  }
  Result<std::unique_ptr<Index>> opened = Index::Open(file, {.Table = path_});
  if (!opened) return opened.GetError();
  std::unique_ptr<Order> order(new Order);
  order->table_ = this;
  order->ownedIndex_ = std::move(opened).Value();
  order->index_ = order->ownedIndex_.get();
  if (tag.empty()) {
    std::vector<Tag*> tags = order->index_->Tags();
    // Without a tag name the choice must be clear: a file with no tags or with several is refused.
    if (tags.size() != 1)
      return UsageError(
          file, file + ": the file holds " + std::to_string(tags.size()) + " tags; name one");
    order->tag_ = tags[0];
  } else {
    order->tag_ = order->index_->FindTag(tag);
    if (order->tag_ == nullptr)
      return UsageError(std::string(tag), file + ": no tag " + std::string(tag));
  }
  order->descending_ = order->tag_->Descending();
  return order;
}

// ---------------------------------------------------------------------------
// Order

std::unique_ptr<Order> Order::Of(Index& index, Tag& tag) {
  std::unique_ptr<Order> order(new Order);
  order->index_ = &index;
  order->tag_ = &tag;
  order->descending_ = tag.Descending();
  return order;
}

Order::~Order() {
  TGuard guard;
  // The tag is null when OpenOrder gave up before finding one. Otherwise the scope lives in the
  // engine's tag and would outlast this order, so it is cleared while the index is still open.
  if (tag_ != nullptr) {
    TIndexTag& t = *tag_->Engine();
    t.SetScope(std::nullopt, std::nullopt);
    (void)t.Flush();
  }
  ownedIndex_.reset();
  (void)TGuard::Take();
}

// Turns a bound typed by the user into the stored form of the tag's keys, so that it can be
// compared with CurKey byte for byte through KeyCompareTable.
Result<std::string> Order::BoundKey(const std::string& value) const {
  TIndexTag& t = *tag_->Engine();
  switch (tag_->Kind()) {
    case KeyKind::Date: {
      std::optional<std::string> key = SeekText(t, TKeyKind::Date, value);
      if (!DateJulian(value) || !key)
        return UsageError(value, "'" + value + "' is not a date (YYYY-MM-DD): the key of tag " +
                                     tag_->Name() + " is a date");
      return t.EncodeKey(*key);
    }
    case KeyKind::Number:
      if (!IsNumberText(value))
        return UsageError(value, "'" + value + "' is not a number: the key of tag " + tag_->Name() +
                                     " is a number");
      return t.EncodeKey(std::string(Trimmed(value)));
    case KeyKind::Bytes:
      return UsageError(value, "tag " + tag_->Name() +
                                   ": the key's type is not known (give the table), no range");
    case KeyKind::Text:
      break;
  }
  // Text is converted to the code page of the keys, which is asked of the tag because an order may
  // have no table.
  const int codepage = t.KeyDisplay().Codepage();
  std::string bad;
  std::optional<std::string> bytes = EncodeText(value, codepage, bad);
  if (!bytes)
    return UsageError(
        value, "'" + value + "': '" + bad + "' is not in code page " + std::to_string(codepage));
  return t.EncodeKey(*bytes);
}

bool Order::InRangeAbove(std::string_view key) const {
  if (!hi_) return true;
  // For text the upper bound works as a prefix: if hi_ holds "SM", the key "SMITH" is cut to "SM"
  // and is still in range. Compared whole it would lie past the bound. Shorter keys are not cut.
  std::string_view k = prefix_ && key.size() > hi_->size() ? key.substr(0, hi_->size()) : key;
  return CompareStr(k, *hi_, KeyCompareTable) <= 0;
}

bool Order::InRangeBelow(std::string_view key) const {
  if (!lo_) return true;
  return CompareStr(key, *lo_, KeyCompareTable) >= 0;
}

// Sets up a walk for Step. from and to are the lower and upper key whatever the direction; reverse
// changes just the order in which the entries come. Calling it again starts over.
Result<void> Order::Start(std::optional<std::string> from, std::optional<std::string> to,
                          bool reverse) {
  TGuard guard;
  lo_.reset();
  hi_.reset();
  // Stays set until the whole setup has worked, so that after a failed Start the walk yields
  // nothing.
  done_ = true;
  if (from) {
    Result<std::string> key = BoundKey(*from);
    if (!key) return key.GetError();
    lo_ = std::move(key).Value();
  }
  if (to) {
    Result<std::string> key = BoundKey(*to);
    if (!key) return key.GetError();
    hi_ = std::move(key).Value();
  }
  // Numbers and dates are compared whole; cutting them would change their value.
  prefix_ = tag_->Kind() == KeyKind::Text;
  TIndexTag& t = *tag_->Engine();
  // Clears what an earlier walk left in the tag, since scope and position live there and not in
  // the order.
  t.SetScope(std::nullopt, std::nullopt);
  (void)t.Flush();
  if (std::optional<Error> failure = TGuard::Take()) return *failure;
  t.Reset(false);
  reverse_ = reverse;
  // Whether keys fall along the walk: a descending tag read in reverse rises again, so two
  // reversals cancel out. Step uses this to know which bound it meets first.
  down_ = descending_ != reverse;
  // An ascending walk starts at the lower bound (the tag seeks it).
  if (!down_ && !reverse && lo_ && !t.ReverseNav && !t.Descending) t.SetScope(lo_, std::nullopt);
  if (std::optional<Error> failure = TGuard::Take()) return *failure;
  done_ = false;
  first_ = true;
  // Entries and an error read ahead by an earlier walk must not turn up in this one.
  aheadCount_ = 0;
  aheadError_.reset();
  return {};
}

// Moves to the next entry in range; true with its number, or false at the end. It has no guard of
// its own, so the caller must hold one. After true the entry's key is in the tag's CurKey.
Result<bool> Order::Step(int32_t& recNo) {
  recNo = 0;
  if (done_) return false;
  TIndexTag& t = *tag_->Engine();
  std::optional<Error> failure;
  for (;;) {
    recNo =
        t.Move(first_ ? (reverse_ ? kMoveLast : kMoveFirst) : (reverse_ ? kMovePrior : kMoveNext));
    first_ = false;
    failure = TGuard::Take();
    if (failure || recNo == 0) break;
    const std::string& key = t.CurKey;
    // Keys come sorted, so an entry before the near bound is skipped and one past the far bound
    // ends the walk. Going down, the upper bound is the near one and the roles swap.
    if (!down_) {
      if (!InRangeBelow(key)) continue;  // before the lower bound
      if (!InRangeAbove(key)) break;     // past the upper bound: the end
    } else {
      if (!InRangeAbove(key)) continue;
      if (!InRangeBelow(key)) break;
    }
    return true;
  }
  // The end, or a failure: the walk is over and the path released.
  done_ = true;
  if (!failure) failure = TGuard::Take();
  recNo = 0;
  t.SetScope(std::nullopt, std::nullopt);
  (void)t.Flush();
  // Releasing the tag can fail as well; that error is returned just when the walk itself had none.
  std::optional<Error> late = TGuard::Take();
  if (failure) return *failure;
  if (late) return *late;
  return false;
}

// Yields entries without reading records. It shares the tag's position with Next, which reads
// ahead, so mixing the two in one walk would lose entries or change their order.
Result<bool> Order::NextEntry(Entry& out) {
  TGuard guard;
  int32_t recNo = 0;
  Result<bool> stepped = Step(recNo);
  if (!stepped || !stepped.Value()) return stepped;
  TIndexTag& t = *tag_->Engine();
  out.RecNo = recNo;
  out.Key = t.CurKey;
  out.Decoded = KeyValue(t, out.Key);
  return true;
}

// The display decides first: a key it can show just as hex stays Bytes, whatever kind the tag has.
// For a date Number is the Julian day, an empty date has no number set, and a date text that does
// not parse falls back to Text.
Value KeyValue(const TIndexTag& tag, std::string_view key) {
  const TKeyKind kind = KindOf(tag, tag.TagFile->Owner);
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
             kind == TKeyKind::Date && (julian = DateJulian(view.Text))) {
    v.Kind = KeyKind::Date;
    v.Number = *julian;
  } else {
    v.Kind = KeyKind::Text;
  }
  return v;
}

// Returns the next record in key order, false at the end. Deleted records come too, and the filter
// is not applied: out.Deleted and Table::Matches are there for the caller.
Result<bool> Order::Next(Record& out) {
  TGuard guard;
  if (table_ == nullptr) return UsageError(index_->Path(), "the order has no table");
  // The next entries are read ahead, so that their records are on their way
  // into the processor's cache while one is decoded.
  if (aheadCount_ == 0 && !aheadError_) {
    aheadFirst_ = 0;
    while (aheadCount_ < kAhead) {
      int32_t recNo = 0;
      Result<bool> stepped = Step(recNo);
      if (!stepped) {
        // The error is kept back until the entries found before it have been handed out, so the
        // caller gets each good record first.
        aheadError_ = stepped.GetError();
        break;
      }
      if (!stepped.Value()) break;
      ahead_[aheadCount_++] = recNo;
      table_->Prefetch(recNo);
    }
  }
  if (aheadCount_ == 0) {
    if (aheadError_) {
      Error e = std::move(*aheadError_);
      aheadError_.reset();
      return e;
    }
    return false;
  }
  // The buffer is refilled from 0 only once it is empty, so a plain index is enough and nothing
  // wraps round.
  const int32_t recNo = ahead_[aheadFirst_++];
  --aheadCount_;
  // Read would refuse this number as a wrong argument; checked here, it is named as damage to the
  // index, with the tag and the record.
  if (recNo > table_->Count()) {
    done_ = true;
    aheadCount_ = 0;
    return MakeError(kErrDamagedIndex, 0,
                     index_->Path() + ": tag " + tag_->Name() + " names record " +
                         std::to_string(recNo) + " past the table's end");
  }
  Result<void> read = table_->Read(recNo, out);
  if (!read) {
    // A failed read ends the walk and drops the entries read ahead, so later calls give false
    // until Start is called again.
    done_ = true;
    aheadCount_ = 0;
    return read.GetError();
  }
  return true;
}

}  // namespace keyscope::api
