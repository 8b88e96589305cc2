// The MDX tag: header block, key conversion and definition.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/base/errors.h"
#include "engine/base/table_file.h"
#include "engine/base/text.h"
#include "engine/core/key_value.h"
#include "engine/core/tag_evaluation.h"
#include "engine/expr/dates.h"
#include "engine/expr/expr_text.h"
#include "engine/expr/expression.h"
#include "engine/mdx/mdx.h"

namespace keyscope {

namespace {

// A key text read as a decimal real number; 0 when it is not one.
double ReadReal(std::string_view s) {
  // std::from_chars accepts neither leading blanks nor a plus sign, so both are stepped over
  // first; a minus sign it reads itself.
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  if (i < s.size() && s[i] == '+') ++i;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data() + i, s.data() + s.size(), value);
  // The number must reach the end of the text: "12 " or "12x" gives 0, not 12, so callers trim
  // trailing blanks beforehand.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return value;
}

// The packed decimal of a double: its shortest decimal digits that read back
// as the same double (at most 17), never a rounded text of it.
void DoubleToBcd(double v, uint8_t bcd[kMdxNumericLength]) {
  char text[64];
  uint16_t errPos = 0;
  // An infinity or NaN has no decimal digits and is packed as 0.
  const auto [end, ec] = std::to_chars(text, text + sizeof text, std::isfinite(v) ? v : 0.0);
  NumToBcd(std::string_view(text, ec == std::errc() ? static_cast<size_t>(end - text) : 0), bcd,
           errPos);
  // A text that NumToBcd refuses, including the empty one left by a failed to_chars, becomes the
  // packed 0, so bcd is filled on either path.
  if (errPos != 0) NumToBcd("0", bcd, errPos);
}

// Significant digits of a number text (leading and trailing zeros aside).
size_t SignificantDigits(std::string_view s) {
  // n counts the digits seen so far, while first and last hold the positions of the outermost
  // nonzero digits. For "0012.50" they end as 2 and 4, giving 3 digits; zeros between nonzero
  // digits count, and a text without nonzero digits gives 0.
  size_t first = std::string_view::npos, last = 0, n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Digits of an exponent set the scale, not the precision, so counting ends here.
    if (s[i] == 'e' || s[i] == 'E') break;
    if (s[i] >= '1' && s[i] <= '9') {
      if (first == std::string_view::npos) first = n;
      last = n;
    }
    if (s[i] >= '0' && s[i] <= '9') ++n;
  }
  return first == std::string_view::npos ? 0 : last - first + 1;
}

// The search is bounded by size, so a field filled to its last byte without a zero is taken whole.
std::string TextUpToZero(const uint8_t* p, size_t size) {
  const void* end = std::memchr(p, 0, size);
  size_t n = end == nullptr ? size : static_cast<const uint8_t*>(end) - p;
  return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

TMdxTag::TMdxTag(TMdxFile* file, std::string_view name, int32_t headerPos)
    : TIndexTag(file, name, headerPos), file_(file) {
  TypeCode = "MDX";
  BlockSize = file->BlockSize;
}

std::unique_ptr<TMdxTag> TMdxTag::Init(TMdxFile* file, std::string_view name, int32_t headerPos) {
  std::unique_ptr<TMdxTag> tag(new TMdxTag(file, name, headerPos));
  // A tag whose header cannot be opened is destroyed here, and the caller sees only null.
  if (!tag->OpenHeader()) return nullptr;
  return tag;
}

TMdxTag::~TMdxTag() {
  // Virtual calls made from this body still reach the overrides of TMdxTag; from a base class
  // destructor they would not.
  Release();
}

// Turns a key text into the in-memory key that DecodeStored also yields. Character keys lose
// trailing blanks and zero bytes but are not cut to KeyLength; that happens in EncodeStored.
std::string TMdxTag::EncodeKey(std::string_view src) {
  std::string key(src);
  if (KeyType == 'C') {
    while (!key.empty() && (key.back() == '\0' || key.back() == ' ')) key.pop_back();
    return key;
  }
  TrimRight(key);
  switch (KeyType) {
    case 'D': {
      // A leading "~", as set by DateToKey, selects the empty date's value. An empty or unreadable
      // text is the ordinary value 0 instead, which is a different key.
      double value = key.empty() ? 0 : key[0] == '~' ? kMdxEmptyDate : ReadReal(key);
      return MdxDateKey(value);
    }
    case 'N': {
      uint8_t bcd[kMdxNumericLength];
      uint16_t errPos = 0;
      if (SignificantDigits(key) > 15) {
        // More digits than a double keeps: the key of the number the text
        // reads as, which is the key a build gives the same text.
        DoubleToBcd(ReadReal(key), bcd);
        return MdxNumericKey(bcd);
      }
      NumToBcd(key, bcd, errPos);
      // A text that is not a number gets the key of 0 instead of failing.
      if (errPos != 0) NumToBcd("0", bcd, errPos);
      return MdxNumericKey(bcd);
    }
    default:
      return key;
  }
}

std::string TMdxTag::ValueText(const TExprValue& value) {
  std::string text = TIndexTag::ValueText(value);
  // When there is no zero byte, find returns npos, which is larger than any size, so min leaves
  // the text as it is.
  if (KeyType == 'C' && value.Type == 'C') text.resize(std::min(text.size(), text.find('\0')));
  return text;
}

// Builds the key straight from the typed value where its type matches KeyType. Each break leaves
// the switch for the slower route at the end, through ValueText and RecordKey, so both routes must
// give the same key for the same value.
void TMdxTag::StoredKey(const TExprValue& value, std::string& key) {
  switch (KeyType) {
    case 'C':
      if (value.Type != 'C') break;
      // The text up to its first zero byte, without trailing blanks.
      key.assign(value.Text, 0, value.Text.find('\0'));
      TrimRight(key);
      return;
    case 'N': {
      // The packed decimal of the number's text, read from its digits.
      if (value.Type != 'N') break;
      int64_t scaled = 0;
      uint8_t bcd[kMdxNumericLength];
      // The scaled integer is used when the number is exact at its decimals; otherwise the
      // double's shortest digits are packed, so no rounded text enters the key.
      if (expr::ExactDecimal(value.Number, value.Decimals, scaled))
        ScaledToBcd(scaled, value.Decimals, bcd);
      else
        DoubleToBcd(value.Number, bcd);
      key = MdxNumericKey(bcd);
      return;
    }
    case 'D': {
      if (value.Type != 'D') break;
      // The day of the value's DTOS, as DateToKey reads it back.
      int32_t day = 0;
      // Within these bounds the day number is used as it stands, which saves the trip through the
      // date text.
      if (value.Julian >= kDtosFirstDay && value.Julian <= kDtosLastDay) {
        day = value.Julian;
      } else if (value.Julian > 0) {
        char dtos[8];
        expr::DayToDtos(value.Julian, dtos);
        // A day whose date text is not eight digits cannot be read back here and goes the text
        // route.
        if (!std::all_of(dtos, dtos + 8, [](char c) { return c >= '0' && c <= '9'; })) break;
        day = std::max(DateTextToJulian(std::string_view(dtos, 8)), 0);
      }
      // Day 0 stands for no date: values of zero or less, and texts that read back as no positive
      // day, all get the empty date's key.
      key = MdxDateKey(day == 0 ? kMdxEmptyDate : static_cast<double>(day));
      return;
    }
    default:
      break;
  }
  key = RecordKey(ValueText(value));
}

std::string TMdxTag::DecodeStored(const uint8_t* stored) const {
  switch (KeyType) {
    case 'D': {
      static_assert(kMdxDateLength == 8);
      return MdxDateKey(std::bit_cast<double>(GetLe64(stored)));
    }
    case 'N':
      return MdxNumericKey(stored);
    default: {
      // A key that fills all KeyLength bytes has no zero after it, so the length bounds the read.
      std::string key = TextUpToZero(stored, static_cast<size_t>(KeyLength));
      TrimRight(key);
      return key;
    }
  }
}

// Reverses DecodeStored. stored must have room for the full stored key, KeyLength bytes for
// character keys, since shorter keys are padded to that length.
void TMdxTag::EncodeStored(std::string_view key, uint8_t* stored) const {
  switch (KeyType) {
    case 'D': {
      if (key.empty()) {
        std::memset(stored, 0, kMdxDateLength);
        return;
      }
      uint64_t bits = std::bit_cast<uint64_t>(MdxDateValue(key));
      // Shifting writes the lowest byte first whatever the byte order of the machine, matching
      // GetLe64 in DecodeStored.
      for (int i = 0; i < kMdxDateLength; ++i) stored[i] = static_cast<uint8_t>(bits >> (8 * i));
      return;
    }
    case 'N':
      if (key.empty()) {
        std::memset(stored, 0, kMdxNumericLength);
        return;
      }
      MdxNumericStored(key, stored);
      return;
    default: {
      size_t length = static_cast<size_t>(KeyLength);
      std::memset(stored, ' ', length);
      // A longer key is cut to KeyLength; a shorter one keeps the blanks set above, which
      // DecodeStored trims off again.
      std::memcpy(stored, key.data(), std::min(length, key.size()));
    }
  }
}

// Checks the definition, derives key type and page layout from a sample key, then writes the tag.
// The layout members are set only after the last check, because the build and the header writer
// work from them.
bool TMdxTag::Define(std::string_view name, std::string_view keyExpr, std::string_view forExpr,
                     bool ascending, bool unique) {
  (void)name;
  if (file_->ReadOnly) {
    ReportError(kErrBadDefinition, kSubMdxReadOnly, file_->FileName);
    return false;
  }
  if (keyExpr.size() > kMdxMaxKeyExpr) {
    ReportError(kErrBadDefinition, kSubMdxKeyExprLength, std::string(keyExpr));
    return false;
  }
  // One byte stays free for the closing zero, without which ReadHeader would report the header as
  // damaged.
  if (!forExpr.empty() &&
      static_cast<int64_t>(forExpr.size()) > static_cast<int64_t>(BlockSize) - kMdxForOffset - 1) {
    ReportError(kErrBadDefinition, kSubMdxForExprLength, std::string(forExpr));
    return false;
  }
  StoreDefinition(keyExpr, forExpr, ascending, unique);
  Descending = !Ascending;

  std::string value;
  char type = 'C';
  int decimals = 0;
  if (!NewKeySample(*this, value, type, decimals)) return false;
  // Logical values are the texts T and F; float fields are numbers.
  if (type == 'L') type = 'C';
  if (type == 'F') type = 'N';
  if (type != 'C' && type != 'D' && type != 'N') {
    ReportError(kErrBadDefinition, kSubMdxKeyTypeUnknown, KeyExpr);
    return false;
  }
  // A character key is as long as the sample value; dates and numbers have fixed stored lengths.
  size_t length = type == 'C' ? value.size() : type == 'D' ? kMdxDateLength : kMdxNumericLength;
  // An entry is a 4-byte reference plus the key, rounded up to a multiple of 4: a 10-byte key
  // gives 17 / 4 * 4 = 16, an 8-byte key 15 / 4 * 4 = 12.
  int entrySize = static_cast<int>((length + 4 + 3) / 4 * 4);
  // Room is left for the reference after the last key, which tells a
  // branch from a leaf: a full leaf must not end at the block's last byte.
  int maxKeys = (BlockSize - kMdxPgEntries - kMdxRefSize) / entrySize;
  if (length == 0 || length > static_cast<size_t>(kMdxMaxKeyLength) || maxKeys < 2) {
    ReportError(kErrExpression, kSubExpression, KeyExpr);
    return false;
  }
  KeyType = type;
  KeyLength = static_cast<int16_t>(length);
  EntrySize = static_cast<int16_t>(entrySize);
  MaxKeys = static_cast<int16_t>(maxKeys);

  std::vector<uint8_t> block(BlockSize, 0);
  // Zeros occupy the header block first; for an empty tree WriteEmptyRoot then puts the real
  // fields over them.
  if (!file_->WritePage(HeaderPos, block.data(), BlockSize)) return false;
  TTableFile* owner = file_->Owner;
  if (owner != nullptr && owner->RecCount > 0) return BuildFromTable(*this);
  return WriteEmptyRoot();
}

bool TMdxTag::WriteEmptyRoot() {
  std::vector<uint8_t> block(BlockSize, 0);
  RootPage = file_->AllocPage();
  // A negative page number means that no page could be allocated.
  if (RootPage < 0 || !file_->WritePage(RootPage, block.data(), BlockSize)) return false;
  FirstPage = LastPage = RootPage;
  // WriteHeader returns at once while this flag is clear, so it has to be set before the call.
  HeaderDirty = true;
  return WriteHeader();
}

bool TMdxTag::AddKey(std::string_view keyText, int32_t recNo, int32_t aux) {
  (void)aux;
  return InsertKey(keyText, recNo, 0);
}

// Reads the root afresh from the header block without changing RootPage, which is also the answer
// when the read fails or the number is out of range.
int32_t TMdxTag::ReadRootPage() {
  ForgetParents();
  uint8_t root[4];
  if (!file_->ReadWholePage(HeaderPos, root, sizeof root, kSubMdxTagEntry)) return RootPage;
  uint32_t page = GetLe32(root);
  // The comparison is unsigned, so a negative stored number appears as a huge one and is refused,
  // and the cast below cannot overflow.
  if (page < static_cast<uint32_t>(file_->FirstBlockPage()) || page >= kFileLimit / kMdxPageSize) {
    file_->Damaged(kSubMdxRootPage);
    return RootPage;
  }
  return static_cast<int32_t>(page);
}

// Everything is read into locals and checked before the first member is assigned, so a refused
// header leaves the tag's members as they were.
bool TMdxTag::ReadHeader() {
  std::vector<uint8_t> b(BlockSize, 0);
  if (!file_->ReadWholePage(HeaderPos, b.data(), BlockSize, kSubMdxTagEntry)) return false;
  char type = static_cast<char>(b[kMdxTagKeyType]);
  uint16_t keyLength = GetLe16(&b[kMdxTagKeyLength]);
  uint16_t maxKeys = GetLe16(&b[kMdxTagMaxKeys]);
  uint16_t entrySize = GetLe16(&b[kMdxTagEntrySize]);
  if (type != 'C' && type != 'D' && type != 'N') return file_->Damaged(kSubMdxKeyType);
  if (keyLength == 0 || keyLength > kMdxMaxKeyLength ||
      (type == 'D' && keyLength != kMdxDateLength) ||
      (type == 'N' && keyLength != kMdxNumericLength)) {
    return file_->Damaged(kSubMdxKeyLength);
  }
  // The product is taken in 64 bits because two 16-bit fields can exceed an int. This is looser
  // than Define, which also keeps kMdxRefSize bytes free after the last key.
  if (entrySize < keyLength + 4 || maxKeys < 2 ||
      kMdxPgEntries + static_cast<int64_t>(maxKeys) * entrySize > BlockSize) {
    return file_->Damaged(kSubMdxNodeShape);
  }
  if (std::memchr(&b[kMdxTagKeyExpr], 0, kMdxMaxKeyExpr + 1) == nullptr) {
    return file_->Damaged(kSubMdxKeyExpr);
  }
  bool hasFor = b[kMdxTagHasFor] != 0;
  // The size test comes first: in a block that ends before kMdxForOffset the search would run
  // outside the buffer.
  if (hasFor && (BlockSize <= kMdxForOffset ||
                 std::memchr(&b[kMdxForOffset], 0, BlockSize - kMdxForOffset) == nullptr)) {
    return file_->Damaged(kSubMdxForExpr);
  }
  uint32_t root = GetLe32(&b[kMdxTagRoot]);
  int64_t size = file_->FileSize();
  if (size < 0) return false;
  // Page numbers count units of kMdxPageSize, while a node takes BlockSize bytes, so the whole
  // root block must lie inside the file, not just its first page.
  if (root < static_cast<uint32_t>(file_->FirstBlockPage()) ||
      static_cast<int64_t>(root) * kMdxPageSize + BlockSize > size) {
    return file_->Damaged(kSubMdxRootPage);
  }

  RootPage = static_cast<int32_t>(root);
  KeyType = type;
  KeyLength = static_cast<int16_t>(keyLength);
  MaxKeys = static_cast<int16_t>(maxKeys);
  EntrySize = static_cast<int16_t>(entrySize);
  FirstPage = static_cast<int32_t>(GetLe32(&b[kMdxTagFirstPage]));
  LastPage = static_cast<int32_t>(GetLe32(&b[kMdxTagLastPage]));
  Unique = b[kMdxTagUnique] != 0;
  Ascending = (b[kMdxTagFormat] & kMdxFormatDescending) == 0;
  Descending = !Ascending;
  KeyExpr = TextUpToZero(&b[kMdxTagKeyExpr], kMdxMaxKeyExpr + 1);
  CompactExpr(KeyExpr);
  HasFor = hasFor;
  // Cleared even without a FOR expression, so that rereading a header drops an earlier one.
  ForExpr.clear();
  if (hasFor) {
    ForExpr = TextUpToZero(&b[kMdxForOffset], BlockSize - kMdxForOffset);
    CompactExpr(ForExpr);
  }
  HeaderDirty = false;
  return true;
}

// Rebuilds the whole block from zeros, so bytes not set here are written as zero, including those
// that end the two expressions. Code that changes a header member must set HeaderDirty for it to
// reach the file.
bool TMdxTag::WriteHeader() {
  if (!HeaderDirty) return true;
  HeaderDirty = false;
  std::vector<uint8_t> b(BlockSize, 0);
  PutLe32(&b[kMdxTagRoot], static_cast<uint32_t>(RootPage));
  b[kMdxTagFormat] = static_cast<uint8_t>(kMdxFormatBase | (Ascending ? 0 : kMdxFormatDescending) |
                                          (Unique ? kMdxFormatUnique : 0));
  b[kMdxTagKeyType] = static_cast<uint8_t>(KeyType);
  PutLe16(&b[kMdxTagKeyLength], static_cast<uint16_t>(KeyLength));
  PutLe16(&b[kMdxTagMaxKeys], static_cast<uint16_t>(MaxKeys));
  PutLe16(&b[kMdxTagEntrySize], static_cast<uint16_t>(EntrySize));
  // Uniqueness is stored twice, here and as a bit of the format byte; ReadHeader takes it from
  // this byte.
  b[kMdxTagUnique] = Unique ? kMdxFormatUnique : 0;
  std::memcpy(&b[kMdxTagKeyExpr], KeyExpr.data(), std::min(KeyExpr.size(), kMdxMaxKeyExpr));
  if (HasFor && BlockSize > kMdxForOffset) {
    b[kMdxTagHasFor] = 1;
    size_t room = static_cast<size_t>(BlockSize - kMdxForOffset - 1);
    std::memcpy(&b[kMdxForOffset], ForExpr.data(), std::min(ForExpr.size(), room));
  }
  b[kMdxTagMark] = 1;
  PutLe32(&b[kMdxTagFirstPage], static_cast<uint32_t>(FirstPage));
  PutLe32(&b[kMdxTagLastPage], static_cast<uint32_t>(LastPage));
  return file_->WritePage(HeaderPos, b.data(), BlockSize);
}

std::string TMdxTag::DateToKey(std::string_view s) {
  std::string key = TIndexTag::DateToKey(s);
  // A blank in the eighth place marks an empty date. The "~" keeps EncodeKey from trimming eight
  // blanks to an empty text, which would give the key of 0.
  if (key.size() >= 8 && key[7] == ' ') key[0] = '~';
  return key;
}

}  // namespace keyscope
