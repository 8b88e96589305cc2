// CDX tags: the 1024-byte tag header, key encoding and defining a tag.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/base/bytes.h"
#include "engine/base/errors.h"
#include "engine/base/table_file.h"
#include "engine/base/text.h"
#include "engine/cdx/cdx.h"
#include "engine/cdx/cdx_builder.h"
#include "engine/core/key_text.h"
#include "engine/core/key_value.h"
#include "engine/core/tag_evaluation.h"
#include "engine/expr/expression.h"

namespace keyscope {

namespace {

// Define refuses longer texts, so the cut to this size in WriteHeader does not shorten what it
// accepted. Two texts of 255 with their zero bytes take 512 bytes of the pool.
constexpr size_t kMaxExprText = 255;
// The stored option bits that survive Init on an existing tag. The unique and FOR bits need no
// place here, because WriteHeader sets them again from Unique and HasFor.
constexpr uint8_t kKeptOptionBits = kCdxOptNullFlag | kCdxOptCandidate;

// Logical keys are stored as the text "T" or "F".
bool IsCharacterType(char type) {
  return type == 'C' || type == 'L';
}

// Offset 0 is refused as well as any offset that is not a multiple of the page size.
bool ValidRootPage(int32_t page) {
  return PageValue(page) >= kCdxPageSize && page % kCdxPageSize == 0;
}

// Optional sign, digits with at most one point, optional exponent.
bool IsNumberText(std::string_view s) {
  // Accepts "-.5", "5." and "1e3"; refuses "", "." and "1e". The whole text must be consumed, so
  // "12 " fails and callers trim first.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::unique_ptr<TCdxTag> TCdxTag::Init(TCdxFile* file, std::string_view name, int32_t headerPos) {
  auto tag = std::make_unique<TCdxTag>(file, name, headerPos);
  if (!tag->OpenHeader(kCdxHeaderSize / kCdxPageSize)) return nullptr;
  if (headerPos != -1) {
    // By now ReadHeader has moved the unique and FOR bits into Unique and HasFor, so dropping them
    // from Options loses nothing.
    tag->Options = static_cast<uint8_t>(kCdxOptNew | (tag->Options & kKeptOptionBits));
  }
  return tag;
}

TCdxTag::TCdxTag(TCdxFile* file, std::string_view name, int32_t headerPos)
    : TIndexTag(file, name, headerPos) {
  TypeCode = "CDX";
  TagName = UpperCase(TagName);
  Options = kCdxOptNew;
}

TCdxTag::~TCdxTag() {
  Release();
}

TCdxFile* TCdxTag::File() const {
  return static_cast<TCdxFile*>(TagFile);
}

// General follows the collation the engine recognised, Collated the signature byte. The two can
// differ, as when the header is marked collated but its collation name is unknown. The directory
// gets neither.
TCdxKeyForm TCdxTag::KeyForm() const {
  TCdxKeyForm form;
  form.KeyLength = KeyLength;
  form.Character = IsCharacterType(KeyType);
  form.General = form.Character && Collation == kCollationGeneral && !IsDirectory();
  form.Collated = form.Character && Signature == kCdxSigCollated && !IsDirectory();
  return form;
}

// Every check comes before the first assignment to a member, so a damaged header leaves the tag's
// earlier values untouched. Keep new checks above the assignments.
bool TCdxTag::ReadHeader() {
  uint8_t h[kCdxHeaderSize];
  if (HeaderPos == kNoPage || HeaderPos % kCdxPageSize != 0) return Damaged(kSubCdxHeader);
  if (!TagFile->ReadWholePage(HeaderPos, h, kCdxHeaderSize, kSubCdxPageOffset)) return false;

  const auto keyLength = static_cast<int16_t>(GetLe16(h + kCdxHdrKeyLength));
  if (keyLength < 1 || keyLength > kCdxMaxKeyLength) return Damaged(kSubCdxKeyLength);
  const auto root = static_cast<int32_t>(GetLe32(h + kCdxHdrRoot));
  if (!ValidRootPage(root)) return Damaged(kSubCdxPageOffset);
  const char* pool = reinterpret_cast<const char*>(h + kCdxHdrPool);
  const size_t poolSize = kCdxHeaderSize - kCdxHdrPool;
  // strnlen gives poolSize when there is no zero byte, which means the key text is unterminated.
  const size_t keyEnd = strnlen(pool, poolSize);
  if (keyEnd == poolSize) return Damaged(kSubCdxExpression);
  const uint8_t options = h[kCdxHdrOptions];
  const bool hasFor = (options & kCdxOptFor) != 0;
  size_t forEnd = keyEnd + 1;
  if (hasFor) {
    // The FOR text starts right after the key's zero byte: for "NAME" and "AGE>5", keyEnd is 4,
    // the FOR text starts at 5 and forEnd is 10. A key whose zero byte is the last of the pool
    // leaves no room, and forEnd then equals poolSize.
    forEnd = keyEnd + 1 + strnlen(pool + keyEnd + 1, poolSize - keyEnd - 1);
    if (forEnd == poolSize) return Damaged(kSubCdxExpression);
  }

  RootPage = root;
  KeyLength = keyLength;
  // An entry is the key plus 8 bytes, so a 10-byte key takes 18 and MaxKeys is the branch area
  // divided by 18, rounded down. Define derives both in the same way; change them together.
  EntrySize = static_cast<int16_t>(KeyLength + 8);
  MaxKeys = static_cast<int16_t>(kCdxBranchAreaSize / EntrySize);
  Options = options;
  Signature = h[kCdxHdrSignature];
  Unique = (options & kCdxOptUnique) != 0;
  HasFor = hasFor;
  Ascending = GetLe16(h + kCdxHdrOrder) == 0;
  // Descending order is carried by ReverseNav alone; Descending stays false here and in Define.
  ReverseNav = !Ascending;
  Descending = false;
  const char* name = reinterpret_cast<const char*>(h + kCdxHdrCollation);
  // The name may fill its field with no zero byte, so the length is bounded. The text is kept
  // beside Collation because Unbuildable needs it to tell an unknown name from no name.
  CollationText.assign(name, strnlen(name, kCdxCollationNameSize));
  TrimRight(CollationText);
  Collation = CollationFromName(CollationText);
  KeyExpr.assign(pool, keyEnd);
  CompactExpr(KeyExpr);
  ForExpr.clear();
  if (hasFor) {
    ForExpr.assign(pool + keyEnd + 1, forEnd - keyEnd - 1);
    CompactExpr(ForExpr);
  }
  std::string scratch;
  char type = 'C';
  bool isVolatile = false;
  // An expression that cannot be evaluated is no read error: KeyType just keeps the value it had.
  if (EvaluateKey(*this, TagName, KeyExpr, scratch, type, isVolatile)) KeyType = type;
  // Runs last because it needs KeyExpr and KeyLength, and may replace the evaluated type with 'I'.
  TypeFromField();
  HeaderDirty = false;
  return true;
}

bool TCdxTag::WriteHeader() {
  if (!HeaderDirty) return true;
  // Unique and HasFor are the authority for these two bits, so both are cleared and set afresh.
  Options = static_cast<uint8_t>(Options & ~(kCdxOptUnique | kCdxOptFor));
  if (Unique) Options |= kCdxOptUnique;
  if (HasFor) Options |= kCdxOptFor;
  uint8_t h[kCdxHeaderSize] = {};
  // The directory header at offset 0 holds bytes, the free list among them, that this tag does not
  // keep in members. They are read back first, since the whole header is written below. A file
  // shorter than a header has nothing to keep.
  if (IsDirectory() && HeaderPos == 0 && TagFile->FileSize() >= kCdxHeaderSize &&
      !TagFile->ReadWholePage(0, h, kCdxHdrFreeList + 8, kSubCdxPageOffset))
    return false;
  PutLe32(h + kCdxHdrRoot, static_cast<uint32_t>(RootPage));
  PutLe16(h + kCdxHdrKeyLength, static_cast<uint16_t>(KeyLength));
  h[kCdxHdrOptions] = Options;
  const std::string_view collation = IsDirectory() ? std::string_view() : CollationName(Collation);
  // A binary signature is carried over; otherwise the collation decides, and the directory, whose
  // collation name is empty here, gets the machine signature.
  h[kCdxHdrSignature] = Signature == kCdxSigBinary                             ? kCdxSigBinary
                        : Collation == kCollationGeneral && !collation.empty() ? kCdxSigCollated
                                                                               : kCdxSigMachine;
  if (!collation.empty()) std::memcpy(h + kCdxHdrCollation, collation.data(), collation.size());
  if (!Ascending) PutLe16(h + kCdxHdrOrder, 1);
  // The pool holds both texts with their zero bytes; each is at most 255 here.
  const size_t keyLen = std::min(KeyExpr.size(), kMaxExprText);
  const size_t forLen = HasFor ? std::min(ForExpr.size(), kMaxExprText) : 0;
  if (keyLen > 0) {
    // Offset of the FOR text within the pool, just past the key's zero byte: 5 for "NAME". It must
    // agree with the copy below and with where ReadHeader looks.
    PutLe16(h + kCdxHdrForPos, static_cast<uint16_t>(keyLen + 1));
    std::memcpy(h + kCdxHdrPool, KeyExpr.data(), keyLen);
  }
  PutLe16(h + kCdxHdrKeyLen, static_cast<uint16_t>(keyLen + 1));
  PutLe16(h + kCdxHdrKeyPos, 0);
  // The stored lengths count the zero byte, so a tag with no FOR text stores 1.
  PutLe16(h + kCdxHdrForLen, static_cast<uint16_t>(forLen + 1));
  if (forLen > 0) std::memcpy(h + kCdxHdrPool + keyLen + 1, ForExpr.data(), forLen);
  HeaderDirty = false;
  return TagFile->WritePage(HeaderPos, h, kCdxHeaderSize);
}

// Reads the root from disk again, but leaves RootPage for the caller to update. When the read
// fails or the stored root is invalid, the result is the root already in memory.
int32_t TCdxTag::ReadRootPage() {
  ForgetParents();
  uint8_t h[kCdxHeaderSize];
  if (!TagFile->ReadWholePage(HeaderPos, h, kCdxHeaderSize, kSubCdxPageOffset)) return RootPage;
  const auto root = static_cast<int32_t>(GetLe32(h + kCdxHdrRoot));
  if (!ValidRootPage(root)) {
    Damaged(kSubCdxPageOffset);
    return RootPage;
  }
  return root;
}

void TCdxTag::TypeFromField() {
  NullField = -1;
  const TTableFile* owner = TagFile->Owner;
  if (owner == nullptr || IsDirectory()) return;
  const int field = SingleFieldOf(*owner, KeyExpr);
  if (field < 0) return;
  const char fieldType = owner->Fields[field * kFieldDescriptorSize + kFieldType];
  // The field type alone is not enough: an integer field counts as 'I' only when the key has the
  // integer length, one byte more with the null flag. With another length the evaluated type
  // stands.
  if (fieldType == 'I' && KeyLength == kCdxIntegerKeyLength + (HasNullFlag() ? 1 : 0))
    KeyType = 'I';
  if (HasNullFlag()) NullField = field;
}

std::string TCdxTag::ValueText(const TExprValue& value) {
  if (value.Type == 'N') {
    // Every bit of the double: the key is the value itself, not its text.
    char buf[32];
    // Seventeen significant digits bring back the same double: 0.1 is written as
    // 0.10000000000000001. Negative zero compares equal to 0 and so becomes plain zero.
    const int n = std::snprintf(buf, sizeof buf, "%.17g", value.Number == 0 ? 0.0 : value.Number);
    return std::string(buf, static_cast<size_t>(std::max(n, 0)));
  }
  // An empty date gives an empty text, which EncodeValue turns into the key of the number 0.
  if (value.Type == 'D') return value.Julian == 0 ? std::string() : std::to_string(value.Julian);
  return KeyText(value);
}

// Shortcuts for the plain cases, which must give the same keys as the path through ValueText and
// RecordKey at the end. Null flags, the general collation, integer keys, the directory and values
// of an unexpected type take that longer path.
void TCdxTag::StoredKey(const TExprValue& value, std::string& key) {
  if (!HasNullFlag() && !IsDirectory()) {
    if (IsCharacterType(KeyType)) {
      if (value.Type == 'C' && Collation != kCollationGeneral) {
        // The text without trailing blanks, cut to the key length.
        key.assign(value.Text);
        TrimRight(key);
        if (KeyLength > 0 && key.size() > static_cast<size_t>(KeyLength)) {
          key.resize(static_cast<size_t>(KeyLength));
          // The cut can leave new blanks at the end: "AB CD" cut to 3 is "AB ", stored as "AB".
          TrimRight(key);
        }
        return;
      }
    } else if (KeyType != 'I') {
      // The double itself, never through a text; a negative zero is the
      // key of zero, as FoxPro and Harbour store it.
      if (value.Type == 'N' && std::isfinite(value.Number)) {
        PutOrderedDouble(value.Number == 0 ? 0.0 : value.Number, key);
        return;
      }
      if (value.Type == 'D') {
        PutOrderedDouble(static_cast<double>(value.Julian), key);
        return;
      }
    }
  }
  key = RecordKey(ValueText(value));
}

bool TCdxTag::KeyTypeKnown() const {
  if (IsDirectory() || IsBinary() || (TagFile != nullptr && TagFile->Owner != nullptr)) return true;
  // With no table to ask, 8 bytes may be a number or a text of that length, and 4 bytes an integer
  // or a text, so the type counts as unknown.
  return KeyLength != 8 && KeyLength != 4;
}

namespace {

class TCdxKeyDisplay final : public TKeyDisplay {
 public:
  int Codepage() const override { return 1252; }
};

}  // namespace

const TKeyDisplay& CdxKeyDisplay() {
  static const TCdxKeyDisplay kDisplay;
  return kDisplay;
}

const TKeyDisplay& TCdxTag::KeyDisplay() const {
  return CdxKeyDisplay();
}

char TCdxTag::KeyFill() const {
  // Goes by the signature and not by Collation, so a collated tag whose collation name is unknown
  // still gets the zero byte.
  return Signature == kCdxSigCollated ? '\0' : ' ';
}

std::string TCdxTag::EncodeKey(std::string_view src) {
  if (!HasNullFlag() || IsDirectory()) return EncodeValue(src, KeyLength);
  std::string key(1, static_cast<char>(kCdxNotNull));
  // The flag byte is part of KeyLength: a nullable integer key has length 5, one flag byte and 4
  // for the value.
  key += EncodeValue(src, KeyLength - 1);
  return key;
}

std::string TCdxTag::RecordKey(std::string_view value) {
  const TTableFile* owner = TagFile->Owner;
  // Whether the key is null is asked of the owner table, not seen in the value, so the table must
  // stand on the record being keyed.
  if (!HasNullFlag() || NullField < 0 || owner == nullptr || !owner->FieldIsNull(NullField))
    return EncodeKey(value);
  std::string key(1, static_cast<char>(kCdxNull));
  // A null character key is the flag byte alone. Other types are filled with zeros to full length:
  // with KeyLength 9, the flag and 8 zero bytes.
  if (!IsCharacterType(KeyType)) key.append(static_cast<size_t>(std::max(0, KeyLength - 1)), '\0');
  return key;
}

std::string TCdxTag::EncodeValue(std::string_view src, int keyLength) const {
  std::string text(src);
  TrimRight(text);
  if (IsCharacterType(KeyType)) {
    // Worked out before the next line, which may move text away. An empty text gets an empty key
    // in the general collation too.
    const bool general = !text.empty() && Collation == kCollationGeneral && !IsDirectory();
    std::string key = general ? BuildGeneralKey(text) : std::move(text);
    // A negative keyLength means no cut.
    if (keyLength >= 0 && key.size() > static_cast<size_t>(keyLength)) {
      key.resize(static_cast<size_t>(keyLength));
      // A cut collation key ends like any other: without unaccented marks.
      if (general) {
        while (key.size() > 1 && static_cast<uint8_t>(key.back()) == 0xF0) key.pop_back();
      } else {
        TrimRight(key);  // nor with the blanks that the cut left at its end
      }
    }
    return key;
  }
  std::string_view number(text);
  while (!number.empty() && number.front() == ' ') number.remove_prefix(1);
  double value = 0;
  const bool isNumber = IsNumberText(number);
  if (isNumber) {
    // std::from_chars takes a minus sign but not a plus, so "+5" would otherwise not be parsed.
    if (number.front() == '+') number.remove_prefix(1);
    std::from_chars(number.data(), number.data() + number.size(), value);
  }
  if (KeyType == 'I') {
    // Big-endian with the sign bit flipped; the 4 bytes of an integer field
    // as they are stored when the value is no number text.
    uint32_t v = 0;
    if (isNumber) {
      // Rounds halves away from zero, so 2.5 becomes 3, and clamps before the cast, because
      // converting a double outside the int32 range is undefined: 3e9 becomes 2147483647.
      const double r = std::clamp(std::round(value), double{INT32_MIN}, double{INT32_MAX});
      v = static_cast<uint32_t>(static_cast<int32_t>(r));
    } else if (src.size() == kCdxIntegerKeyLength) {
      v = GetLe32(reinterpret_cast<const uint8_t*>(src.data()));
    }
    std::string key(kCdxIntegerKeyLength, '\0');
    // Flipping the sign bit makes byte order match numeric order: -1 becomes 7FFFFFFF, 0 becomes
    // 80000000 and 1 becomes 80000001.
    PutBe32(reinterpret_cast<uint8_t*>(key.data()), v ^ 0x80000000u);
    return key;
  }
  return NumberKey(value);
}

bool TCdxTag::Define(std::string_view /*name*/, std::string_view keyExpr, std::string_view forExpr,
                     bool ascending, bool unique) {
  if (keyExpr.size() > kMaxExprText || forExpr.size() > kMaxExprText) {
    ReportError(kErrBadDefinition, kSubCdxDefineKey,
                std::string(keyExpr.size() > kMaxExprText ? keyExpr : forExpr));
    return false;
  }
  // The definition goes into the tag first, because the sample below is computed from the tag
  // itself.
  StoreDefinition(keyExpr, forExpr, ascending, unique);
  ReverseNav = !ascending;
  Descending = false;
  std::string value;
  char type = 'C';
  int decimals = 0;
  // A datetime keeps its 8-byte key, as Visual FoxPro writes it.
  if (!NewKeySample(*this, value, type, decimals, true)) return false;
  KeyType = type;
  // A key that is one integer field keeps its 4 bytes; one that is a field
  // that may be null carries the null flag.
  Options = static_cast<uint8_t>(Options & ~kCdxOptNullFlag);
  NullField = -1;
  const TTableFile* owner = TagFile->Owner;
  const int field = owner != nullptr ? SingleFieldOf(*owner, KeyExpr) : -1;
  if (field >= 0 && owner->Fields[field * kFieldDescriptorSize + kFieldType] == 'I') KeyType = 'I';
  size_t length = KeyType == 'I' ? kCdxIntegerKeyLength : 8;
  if (IsCharacterType(KeyType)) {
    length = value.size();
    // The general collation gets two key bytes for each character of the sample: 10 characters
    // give 20, or 21 with the null flag.
    if (Collation == kCollationGeneral && !IsDirectory()) length *= 2;
  }
  if (field >= 0 && owner->FieldNullable(field)) {
    Options |= kCdxOptNullFlag;
    NullField = field;
    ++length;
  }
  // An empty character sample gives length 0 and is refused here, unless the null flag has made it
  // 1.
  if (length < 1 || length > static_cast<size_t>(kCdxMaxKeyLength)) {
    ReportError(kErrExpression, kSubExpression, KeyExpr);
    return false;
  }
  KeyLength = static_cast<int16_t>(length);
  EntrySize = static_cast<int16_t>(KeyLength + 8);
  MaxKeys = static_cast<int16_t>(kCdxBranchAreaSize / EntrySize);
  // Drops a binary signature, which WriteHeader would carry over; the collated one it derives from
  // Collation.
  Signature = kCdxSigMachine;
  const uint8_t zero[4] = {};
  return TagFile->WritePage(HeaderPos, zero, sizeof zero) && BuildTag(*this);
}

bool TCdxTag::AddKey(std::string_view keyText, int32_t recNo, int32_t /*aux*/) {
  return InsertKey(keyText, recNo, recNo);
}

std::string TCdxTag::TreeUncheckable() const {
  return IsBinary() ? "a binary (bitmap) tag holds no key order" : "";
}

std::string TCdxTag::KeysUncomputable() const {
  if (!Unbuildable().empty())
    return "its keys are in the collation " + CollationText +
           ", whose weights keyscope does not have";
  // Catches a header marked as collated whose name is empty or is a known collation other than
  // general, neither of which Unbuildable reports.
  if (Signature == kCdxSigCollated && Collation != kCollationGeneral)
    return "its keys are in a collation that the engine does not compute";
  return {};
}

std::string TCdxTag::CollationLabel() const {
  if (IsDirectory() || IsBinary()) return {};
  if (Collation != kCollationNone) return std::string(CollationName(Collation));
  // An unknown name is shown as it was read; only a header with no name at all is labelled
  // MACHINE.
  return CollationText.empty() ? "MACHINE" : CollationText;
}

// An empty result means the tag can be built. The only case refused is a name that was read from
// the header but matched no known collation.
std::string TCdxTag::Unbuildable() const {
  // A name the engine has no weights for: building it as MACHINE or
  // GENERAL would change the order the application finds its keys in.
  if (IsDirectory() || IsBinary() || CollationText.empty() || Collation != kCollationNone)
    return {};
  return "its keys are in the collation " + CollationText +
         ", whose weights keyscope does not have";
}

}  // namespace keyscope
