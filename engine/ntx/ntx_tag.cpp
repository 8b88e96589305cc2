// The NTX tag: key conversion, definition and the header page. The layout
// is described in ntx.h.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/base/errors.h"
#include "engine/base/table_file.h"
#include "engine/base/text.h"
#include "engine/core/key_text.h"
#include "engine/core/key_value.h"
#include "engine/core/tag_evaluation.h"
#include "engine/expr/dates.h"
#include "engine/expr/expr_text.h"
#include "engine/expr/expression.h"
#include "engine/ntx/ntx.h"
#include "engine/ntx/ntx_builder.h"

namespace keyscope {

namespace {

// A zero-terminated text inside [at, at + width) of the page, or false when
// it has no terminator there.
bool TextAt(const uint8_t* page, int at, int width, std::string& out) {
  // The search stops at the field's width, so a text without its zero is refused instead of
  // running into the next field.
  const uint8_t* start = page + at;
  const void* zero = std::memchr(start, 0, static_cast<size_t>(width));
  if (zero == nullptr) return false;
  out.assign(reinterpret_cast<const char*>(start),
             static_cast<size_t>(static_cast<const uint8_t*>(zero) - start));
  return true;
}

// Stored negative numbers use the characters 0x5C - c of "0".."9" and ".".
bool IsNegativeStoredChar(char c) {
  // Digit 0 becomes a comma and 9 becomes #, while the point is its own complement. All of them
  // sort below the plain digits, and a larger magnitude sorts lower, so byte order is numeric
  // order.
  return (c >= 0x5C - '9' && c <= 0x5C - '0') || c == '.';
}

}  // namespace

TNtxTag::TNtxTag(TNtxFile* file, std::string_view name, int32_t headerPos)
    : TIndexTag(file, name, headerPos) {
  TypeCode = "NTX";
}

std::unique_ptr<TNtxTag> TNtxTag::Init(TNtxFile* file, std::string_view name, int32_t headerPos) {
  std::unique_ptr<TNtxTag> tag(new TNtxTag(file, name, headerPos));
  if (!tag->OpenHeader()) return nullptr;
  return tag;
}

TNtxTag::~TNtxTag() {
  // Called here because in the base destructor virtual calls no longer reach this class's
  // overrides.
  Release();
}

TNtxFile* TNtxTag::File() const {
  return static_cast<TNtxFile*>(TagFile);
}

// The header does not store the key's type, so it is learned by evaluating the expression. An
// evaluation that names no type counts as character.
bool TNtxTag::LearnKeyType(std::string_view keyExpr, std::string& sample) {
  // A numeric value's stored form differs from a character key's.
  char type = 'C';
  bool isVolatile = false;
  bool ok = EvaluateKey(*this, TagName, keyExpr, sample, type, isVolatile);
  if (!ok) return false;
  KeyType = type == 0 ? 'C' : type;
  return true;
}

std::string TNtxTag::NumericKey(std::string_view text) const {
  const size_t width = static_cast<size_t>(std::max<int16_t>(KeyLength, 1));
  // A key already in stored form stays as it is.
  if (text.size() == width && std::all_of(text.begin(), text.end(), IsNegativeStoredChar) &&
      text.find_first_not_of('.') != std::string_view::npos) {
    // Just the negative form needs this shortcut. A positive key such as 00012.35 passes through
    // the steps below unchanged, while complemented digits would be refused there and become 0.
    return std::string(text);
  }
  // At least one digit and the point must fit beside the decimals, so a width of 4 allows two at
  // most.
  const size_t decimals = static_cast<size_t>(
      std::clamp<int>(KeyDecimals, 0, std::max<int>(0, static_cast<int>(width) - 2)));
  // [blanks][sign]digits[.digits]; anything else is the value 0.
  bool negative = false;
  std::string whole, fraction;
  size_t i = text.find_first_not_of(' ');
  if (i != std::string_view::npos) {
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    bool point = false, sound = true;
    for (; i < text.size() && sound; ++i) {
      char c = text[i];
      if (c >= '0' && c <= '9') {
        (point ? fraction : whole).push_back(c);
      } else if (c == '.' && !point) {
        point = true;
      } else {
        sound = false;
      }
    }
    // Text without digits, such as a lone minus, or with a foreign character, as in 1E5, gives the
    // zero key instead of an error.
    if (!sound || whole.size() + fraction.size() == 0) {
      whole.clear();
      fraction.clear();
      negative = false;
    }
  }
  // More digits than STR keeps (16 significant ones): the digits of STR of
  // the number the text reads as, which a build writes for the same text.
  const size_t first = (whole + fraction).find_first_not_of('0');
  const size_t last = (whole + fraction).find_last_not_of('0');
  // Zeros at either end do not count: 1 followed by twenty zeros spans one digit and keeps its own
  // text.
  if (first != std::string::npos && last - first + 1 > 15) {
    int read = 0;
    const std::string text = (negative ? "-" : "") + whole + "." + fraction;
    const double v = expr::ReadDecimal(text, false, read);
    const std::string str = TrimLeftStr(NumberToStr(v, 255, static_cast<int>(decimals)));
    const size_t point = str.find('.');
    negative = !str.empty() && str[0] == '-';
    whole = str.substr(negative ? 1 : 0,
                       point == std::string::npos ? point : point - (negative ? 1 : 0));
    fraction = point == std::string::npos ? std::string() : str.substr(point + 1);
  }
  // Decimal digits rounded half away from zero to the key's decimals; the
  // point stands before the last `decimals` of them.
  bool carry = fraction.size() > decimals && fraction[decimals] >= '5';
  fraction.resize(decimals, '0');
  std::string digits = whole + fraction;
  for (size_t k = digits.size(); carry && k-- > 0;) {
    carry = digits[k] == '9';
    digits[k] = carry ? '0' : static_cast<char>(digits[k] + 1);
  }
  // A carry left after the first digit needs a new one in front: .995 at two decimals turns 99
  // into 00 and then 100, which becomes 1.00.
  if (carry) digits.insert(digits.begin(), '1');
  size_t lead = 0;
  while (lead + decimals + 1 < digits.size() && digits[lead] == '0') ++lead;
  digits.erase(0, lead);
  // A value below 1 may lack its leading zero: .5 at two decimals is 50 here, becomes 050 and then
  // 0.50.
  if (digits.size() < decimals + 1) digits.insert(0, decimals + 1 - digits.size(), '0');
  if (decimals > 0) digits.insert(digits.size() - decimals, 1, '.');
  if (digits.find_first_not_of("0.") == std::string::npos) negative = false;  // no -0

  std::string out;
  if (digits.size() > width) {
    // Too wide for the key: the largest magnitude the key can hold.
    out.assign(width, '9');
    // Width 5 with two decimals gives 99.99. A negative value is complemented from this, so values
    // too wide gather at the two ends of the order.
    if (decimals > 0) out[width - decimals - 1] = '.';
  } else {
    out.assign(width - digits.size(), '0');
    out += digits;
  }
  if (negative) {
    for (char& c : out) c = static_cast<char>(0x5C - c);
  }
  return out;
}

namespace {

// A number key read back: the digits with the point, right-aligned with '0'
// for blanks; a negative value has every character c complemented to
// 0x5C - c ('.' kept), or a minus sign. Leading zeros go, and a zero has no
// sign.
bool AppendNumberText(std::string_view key, std::string& out) {
  char digits[kNtxMaxKeyLength + 1];
  if (key.empty() || key.size() > sizeof digits) return false;
  bool negative = false;
  size_t n = 0;
  for (char c : key) {
    if (c == '.' || (c >= '0' && c <= '9')) {
      digits[n++] = c;
    } else if (c >= 0x5C - '9' && c <= 0x5C - '0') {
      negative = true;
      digits[n++] = static_cast<char>(0x5C - c);
    } else if (c == '-') {
      negative = true;
    } else {
      return false;
    }
  }
  size_t from = 0;
  while (from + 1 < n && digits[from] == '0' && digits[from + 1] != '.') ++from;
  const std::string_view text(digits + from, n - from);
  if (text.find_first_not_of("0.") == std::string_view::npos) negative = false;
  if (negative) out += '-';
  out += text;
  return true;
}

class TNtxKeyDisplay final : public TKeyDisplay {
 public:
  // Stored numbers are displayed as text; NumberValue below declines to give them as a double.
  bool AppendNumber(std::string_view key, std::string& out) const override {
    return AppendNumberText(key, out);
  }
  bool NumberValue(std::string_view, double&) const override { return false; }
  // YYYYMMDD; blanks or zeros are the empty date.
  bool AppendDate(std::string_view key, std::string& out) const override {
    if (key.find_first_not_of(' ') == std::string_view::npos || key == "00000000") return true;
    // Anything but eight digits is refused before out is touched; 20240131 gives 2024-01-31.
    if (key.size() != 8 || key.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    out += key.substr(0, 4);
    out += '-';
    out += key.substr(4, 2);
    out += '-';
    out += key.substr(6, 2);
    return true;
  }
  bool AppendStored(TKeyKind, std::string_view, std::string&) const override { return false; }
  bool KindFromTable() const override { return true; }
};

}  // namespace

const TKeyDisplay& NtxKeyDisplay() {
  // Made on the first call and kept until the program ends, so the returned reference stays valid.
  static const TNtxKeyDisplay kDisplay;
  return kDisplay;
}

const TKeyDisplay& TNtxTag::KeyDisplay() const {
  return NtxKeyDisplay();
}

// Brings key text into the form the pages hold, by key type. Trailing blanks go first: pages pad
// keys with blanks and the decoder takes them off again, so both sides compare without them.
std::string TNtxTag::EncodeKey(std::string_view src) {
  std::string key = TrimRightStr(src);
  switch (KeyType) {
    case 'N':
    case 'F':
      return NumericKey(key);
    case 'D': {
      if (key.empty()) return key;  // the blank date
      // Eight digits are taken as YYYYMMDD. Other text is read as a Julian day number, which has
      // seven digits for present dates, such as 2460341.
      if (key.size() == 8 &&
          std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return key;
      }
      std::string digits = TrimLeftStr(key);
      char* end = nullptr;
      long day = std::strtol(digits.c_str(), &end, 10);
      // Text that is no day number, or a day outside 1 to INT32_MAX, becomes the zero date, which
      // the display shows as empty.
      if (end == digits.c_str() || *end != 0 || day <= 0 || day > INT32_MAX) return "00000000";
      return JulianToDtos(static_cast<int32_t>(day));
    }
    default:
      if (KeyLength > 0 && key.size() > static_cast<size_t>(KeyLength)) {
        key.resize(static_cast<size_t>(KeyLength));
        // The cut can uncover a blank: ABCD EFG at KeyLength 5 leaves ABCD and a blank, which must
        // go as well.
        TrimRight(key);
      }
      return key;
  }
}

std::string TNtxTag::ValueText(const TExprValue& value) {
  // Numbers at the tag's own width and decimals; dates as DTOS.
  if (value.Type == 'N') return NumberToStr(value.Number, KeyLength, KeyDecimals);
  return KeyText(value);
}

// Makes the stored key straight from the value where it can, and otherwise takes the text route in
// the last line. Both routes must give the same bytes, or a key stored by one would not be found
// by the other.
void TNtxTag::StoredKey(const TExprValue& value, std::string& key) {
  const auto width = static_cast<size_t>(KeyLength);
  if ((KeyType == 'N' || KeyType == 'F') && value.Type == 'N') {
    // STR's digits at the key's decimals, zero-filled, a negative value's
    // complemented: NumericKey of the text, made from the value.
    int64_t scaled = 0;
    // The limit on decimals matches the clamp in NumericKey. Widths that would be clamped there,
    // and values that are not exact at these decimals, take the text route.
    if (KeyLength >= 1 && KeyDecimals >= 0 && (KeyDecimals == 0 || KeyDecimals <= KeyLength - 2) &&
        expr::ExactDecimal(value.Number, KeyDecimals, scaled)) {
      // The text expr::ScaledText gives, written from the right into the
      // zero-filled key.
      const bool negative = scaled < 0;
      // Negated as unsigned, since the lowest int64_t has no positive counterpart.
      uint64_t m = negative ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
      const auto dec = static_cast<size_t>(KeyDecimals);
      size_t digits = 1;
      for (uint64_t t = m; t >= 10; t /= 10) ++digits;
      // The sign takes no place in the key but does in STR's text, so it is counted. At width 5,
      // -12.35 has length 6 and goes the text route.
      const size_t len = std::max(digits, dec + 1) + (dec > 0 ? 1 : 0) + (negative ? 1 : 0);
      if (len <= width) {
        key.assign(width, '0');
        char* p = key.data() + width;
        // From the right: -3.5 at width 6 with two decimals has m 350, which writes 50, the point
        // and 3 into the zeros, giving 003.50 before the complement. The decimals are written even
        // when m runs out, so 0.05 keeps its zero.
        for (size_t i = 0; i < dec; ++i, m /= 10) *--p = static_cast<char>('0' + m % 10);
        if (dec > 0) *--p = '.';
        for (; m != 0; m /= 10) *--p = static_cast<char>('0' + m % 10);
        if (negative) {
          for (char& c : key) c = static_cast<char>(0x5C - c);
        }
        return;
      }
    }
  } else if (KeyType == 'D' && value.Type == 'D') {
    // DTOS; the empty date has no characters.
    if (value.Julian <= 0) {
      key.clear();
      return;
    }
    char dtos[8];
    expr::DayToDtos(value.Julian, dtos);
    // A day that does not give eight digits is left to the text route.
    if (std::all_of(dtos, dtos + 8, [](char c) { return c >= '0' && c <= '9'; })) {
      key.assign(dtos, 8);
      return;
    }
  } else if (KeyType != 'N' && KeyType != 'F' && KeyType != 'D' && value.Type == 'C') {
    // Follows the character case of EncodeKey, with the second trim after the cut for the same
    // reason.
    key.assign(value.Text);
    TrimRight(key);
    if (KeyLength > 0 && key.size() > width) {
      key.resize(width);
      TrimRight(key);
    }
    return;
  }
  key = RecordKey(ValueText(value));
}

// Stores the definition, takes type and width from a sample key, derives the page layout and
// writes header and tree. A false return makes AddTag drop the tag.
bool TNtxTag::Define(std::string_view name, std::string_view keyExpr, std::string_view forExpr,
                     bool ascending, bool unique) {
  (void)name;
  // WriteHeader copies no more than this many characters of an expression, so a longer one would
  // be stored cut.
  if (keyExpr.size() > kNtxMaxKeyLength || forExpr.size() > kNtxMaxKeyLength) {
    ReportError(kErrBadDefinition, kSubNtxDefExpr,
                std::string(keyExpr.size() > kNtxMaxKeyLength ? keyExpr : forExpr));
    return false;
  }
  StoreDefinition(keyExpr, forExpr, ascending, unique);
  // A descending order is stored from high to low.
  Descending = !ascending;
  // The key's type and width come from one value, by the dialect's rule; a
  // number is as wide as its width and decimals make it.
  std::string sample;
  char type = 'C';
  int decimals = 0;
  if (!NewKeySample(*this, sample, type, decimals)) return false;
  // The sample's length becomes the fixed key width, so it must lie within 1 to kNtxMaxKeyLength.
  if (sample.empty() || sample.size() > kNtxMaxKeyLength) {
    ReportError(kErrExpression, kSubExpression, KeyExpr);
    return false;
  }
  KeyType = type == 'F' ? 'N' : type;
  KeyLength = static_cast<int16_t>(sample.size());
  KeyDecimals = static_cast<int16_t>(KeyType == 'N' ? decimals : 0);
  TTableFile* table = TagFile->Owner;
  EntrySize = static_cast<int16_t>(KeyLength + kNtxItemOverhead);
  MinKeys = NtxHalfPage(KeyLength);
  MaxKeys = static_cast<int16_t>(2 * MinKeys);

  header_.fill(0);
  // Puts the header page in place before the tree. WriteHeader later takes counter and free list
  // from the file, so it finds zeros there and starts with version 1 and an empty list.
  if (!File()->WritePage(HeaderPos, header_.data(), kNtxPageSize)) return false;
  // With records present the tree is built from sorted keys, and that build writes the header
  // itself.
  if (table != nullptr && table->RecCount > 0) return BuildNtxTree(*this);
  RootPage = File()->AllocPage();
  if (RootPage == kNoPage) return false;
  // All zeros read as an empty leaf: the count is 0, and slot 0's child field, which tells a leaf
  // from a branch, is 0 too.
  std::array<uint8_t, kNtxPageSize> empty{};
  if (!File()->WritePage(RootPage, empty.data(), kNtxPageSize)) return false;
  HeaderDirty = true;
  return WriteHeader();
}

bool TNtxTag::AddKey(std::string_view keyText, int32_t recNo, int32_t aux) {
  return InsertKey(keyText, recNo, aux);
}

// Asks the file for the root, since another program may have moved it, and forgets the parents
// noted for earlier descents. On a failed read or a bad reference it falls back to the known
// RootPage. The member itself is not changed here.
int32_t TNtxTag::ReadRootPage() {
  ForgetParents();
  uint8_t head[8];
  if (!TagFile->ReadWholePage(HeaderPos, head, sizeof head, kSubNtxHeader)) return RootPage;
  int64_t root = GetLe32(head + kNtxHdrRoot);
  if (!IsNtxPageRef(root)) {
    Damaged(kSubNtxRoot);
    return RootPage;
  }
  return static_cast<int32_t>(root);
}

bool TNtxTag::ReadHeader() {
  TNtxFile* file = File();
  std::array<uint8_t, kNtxPageSize> page{};
  if (!file->ReadWholePage(HeaderPos, page.data(), kNtxPageSize, kSubNtxHeader)) return false;
  const uint8_t* h = page.data();
  const int64_t keyLength = GetLe16(h + kNtxHdrKeyLength);
  const int64_t entrySize = GetLe16(h + kNtxHdrEntrySize);
  const int64_t maxKeys = GetLe16(h + kNtxHdrMaxKeys);
  // A page needs MaxKeys + 1 slots, one being a branch's rightmost pointer, besides the count and
  // offsets. In 1024 bytes with entries of 18, 50 keys take 104 + 918 = 1022 and pass; 51 take
  // 1042 and are refused.
  if (keyLength < 1 || keyLength > kNtxMaxKeyLength || entrySize < keyLength + kNtxItemOverhead ||
      maxKeys < 2 || 2 * (maxKeys + 2) + (maxKeys + 1) * entrySize > kNtxPageSize) {
    return Damaged(kSubNtxHeader);
  }
  std::string keyExpr, forExpr;
  if (!TextAt(h, kNtxHdrKeyExpr, kNtxExprWidth, keyExpr)) return Damaged(kSubNtxExpr);
  // Without the FOR mark the field is not read, so what lies there cannot become a condition.
  if (GetLe16(h + kNtxHdrMark) == kNtxMarkWithFor &&
      !TextAt(h, kNtxHdrForExpr, kNtxExprWidth, forExpr)) {
    return Damaged(kSubNtxExpr);
  }
  const int64_t root = GetLe32(h + kNtxHdrRoot);
  if (!IsNtxPageRef(root)) return Damaged(kSubNtxRoot);

  // Members are set from here on, after the checks, so a refused header leaves the tag's values as
  // they were.
  RootPage = static_cast<int32_t>(root);
  KeyLength = static_cast<int16_t>(keyLength);
  EntrySize = static_cast<int16_t>(entrySize);
  MaxKeys = static_cast<int16_t>(maxKeys);
  MinKeys = static_cast<int16_t>(GetLe16(h + kNtxHdrMinKeys));
  KeyDecimals = static_cast<int16_t>(GetLe16(h + kNtxHdrKeyDecimals));
  Unique = (h[kNtxHdrUnique] & 1) != 0;
  Descending = (h[kNtxHdrDescending] & 1) != 0;
  KeyExpr = keyExpr;
  ForExpr = forExpr;
  HasFor = !ForExpr.empty();
  // The whole page is kept because WriteHeader writes the bytes it does not set back as they were
  // found.
  header_ = page;
  std::string sample;
  // A key expression that cannot be evaluated does not stop the open; its keys are treated as
  // characters.
  if (!LearnKeyType(KeyExpr, sample)) KeyType = 'C';
  HeaderDirty = false;
  return true;
}

// Puts the page at the head of the free list. With 3072 at the head, releasing 5120 makes page
// 5120 link to 3072 and the header name 5120. The head is read from the file, as another program
// may have moved it.
bool TNtxTag::ReleaseNode(TIndexNode& node) {
  uint8_t head[kNtxHdrFreeList + 4];
  if (!File()->ReadWholePage(HeaderPos, head, sizeof head, kSubNtxHeader)) return false;
  uint8_t* link = head + kNtxHdrFreeList;
  std::array<uint8_t, kNtxPageSize> page;
  MakeEmptyNtxPage(page.data(), PageForm());
  PutLe32(page.data() + GetLe16(page.data() + kNtxPgOffsets) + kNtxItemChild, GetLe32(link));
  // Written before the header names it: if this fails, the old list is still whole.
  if (!File()->WritePage(node.PageNo, page.data(), kNtxPageSize)) return false;
  PutLe32(link, static_cast<uint32_t>(node.PageNo));
  std::memcpy(header_.data() + kNtxHdrFreeList, link, 4);
  return File()->WriteAt(HeaderPos + kNtxHdrFreeList, link, 4);
}

bool TNtxTag::MoveVersion() {
  uint8_t head[kNtxHdrVersion + 2];
  if (!File()->ReadWholePage(HeaderPos, head, sizeof head, kSubNtxHeader)) return false;
  uint8_t* counter = head + kNtxHdrVersion;
  const auto next = static_cast<uint16_t>(GetLe16(counter) + 1);
  // Zero is skipped when the counter wraps, so 65535 is followed by 1, as in WriteHeader.
  PutLe16(counter, next == 0 ? 1 : next);
  std::memcpy(header_.data() + kNtxHdrVersion, counter, 2);
  return File()->WriteAt(HeaderPos + kNtxHdrVersion, counter, 2);
}

bool TNtxTag::WriteHeader() {
  if (!HeaderDirty) return true;
  uint8_t* h = header_.data();
  // Bytes from the order name on are kept as found; the counter and the
  // free list as the file holds them now (other programs move both).
  uint8_t now[kNtxHdrEntrySize];
  // A file shorter than a page has no header to take these from, so the values in header_ stand.
  if (File()->FileSize() >= kNtxPageSize && File()->ReadAt(HeaderPos, now, sizeof now))
    std::memcpy(h, now, sizeof now);
  // Counter and free list are picked up before the memset below wipes them.
  const uint16_t counter = static_cast<uint16_t>(GetLe16(h + kNtxHdrVersion) + 1);
  const uint32_t freeList = GetLe32(h + kNtxHdrFreeList);
  // Clears the rest of any longer earlier expression and supplies the zero that ends each text,
  // since the copies below add none.
  std::memset(h, 0, kNtxHdrForExpr + kNtxExprWidth);
  PutLe32(h + kNtxHdrFreeList, freeList);
  PutLe16(h + kNtxHdrMark, HasFor ? kNtxMarkWithFor : kNtxMark);
  PutLe16(h + kNtxHdrVersion, counter == 0 ? 1 : counter);
  PutLe32(h + kNtxHdrRoot, static_cast<uint32_t>(RootPage));
  PutLe16(h + kNtxHdrEntrySize, static_cast<uint16_t>(EntrySize));
  PutLe16(h + kNtxHdrKeyLength, static_cast<uint16_t>(KeyLength));
  PutLe16(h + kNtxHdrKeyDecimals, static_cast<uint16_t>(KeyDecimals));
  PutLe16(h + kNtxHdrMaxKeys, static_cast<uint16_t>(MaxKeys));
  PutLe16(h + kNtxHdrMinKeys, static_cast<uint16_t>(MinKeys));
  std::memcpy(h + kNtxHdrKeyExpr, KeyExpr.data(),
              std::min<size_t>(KeyExpr.size(), kNtxMaxKeyLength));
  h[kNtxHdrUnique] = Unique ? 1 : 0;
  h[kNtxHdrNotAscending] = Ascending ? 0 : 1;
  h[kNtxHdrDescending] = Descending ? 1 : 0;
  if (HasFor) {
    std::memcpy(h + kNtxHdrForExpr, ForExpr.data(),
                std::min<size_t>(ForExpr.size(), kNtxMaxKeyLength));
  }
  HeaderDirty = false;
  return File()->WritePage(HeaderPos, h, kNtxPageSize);
}

std::string TNtxTag::DateToKey(std::string_view s) {
  return std::string(s);
}

// Cuts the file to the header and one empty leaf as root. Flush comes first, so that no changed
// node is left to be written into the emptied file.
bool TNtxTag::ZapTree() {
  TNtxFile* file = File();
  if (!Flush() || !file->Truncate(2 * kNtxPageSize)) return false;
  // The pages the free list named are gone.
  const uint8_t none[4] = {};
  // Cleared in the file and not in header_, because WriteHeader takes the free list from the file
  // and would bring the old one back.
  if (!file->WriteAt(HeaderPos + kNtxHdrFreeList, none, sizeof none)) return false;
  // Without the flag WriteHeader would return at once and leave the old root in the file.
  HeaderDirty = true;
  RootPage = kNtxPageSize;
  file->NextPage = 2 * kNtxPageSize;
  if (!WriteHeader()) return false;
  std::array<uint8_t, kNtxPageSize> empty{};
  return file->WritePage(kNtxPageSize, empty.data(), kNtxPageSize);
}

}  // namespace keyscope
