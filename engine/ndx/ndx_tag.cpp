// The NDX tag: key conversion, definition and the header block.
// The layout is described in ndx.h.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/base/errors.h"
#include "engine/base/platform.h"
#include "engine/base/table_file.h"
#include "engine/base/text.h"
#include "engine/core/key_text.h"
#include "engine/core/key_value.h"
#include "engine/core/tag_evaluation.h"
#include "engine/expr/dates.h"
#include "engine/expr/expr_text.h"
#include "engine/expr/expression.h"
#include "engine/ndx/ndx.h"

namespace keyscope {

namespace {

// A decimal number with leading blanks and a sign allowed; 0 for anything
// else (no hexadecimal, no infinities).
double TextToReal(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // from_chars would itself take a minus sign, "inf" or "nan", so the first character after the
  // optional sign has to be a digit or a point. "--5" stops here and gives 0.
  if (i == s.size() || !(s[i] == '.' || (s[i] >= '0' && s[i] <= '9'))) return 0;
  double v = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data() + i, end, v, std::chars_format::general);
  // The number must run to the very end of the text: "12 " with its trailing blank gives 0, which
  // is why EncodeKey trims first. A value out of a double's range, such as "1e999", gives 0 too.
  if (ec != std::errc() || ptr != end) return 0;
  return negative ? -v : v;
}

bool IsNumericType(char type) {
  return type == 'D' || type == 'F' || type == 'N';
}

}  // namespace

// ---------------------------------------------------------------- TNdxTag

TNdxTag::TNdxTag(TNdxFile* file, std::string_view name, int32_t headerPos)
    : TIndexTag(file, name, headerPos) {
  TypeCode = "NDX";
}

std::unique_ptr<TNdxTag> TNdxTag::Init(TNdxFile* file, std::string_view name, int32_t headerPos) {
  std::unique_ptr<TNdxTag> tag(new TNdxTag(file, name, headerPos));
  if (!tag->OpenHeader()) return nullptr;
  return tag;
}

TNdxTag::~TNdxTag() {
  // Virtual calls made during Release still reach this class's overrides here; from the base
  // destructor they would not.
  Release();
}

TNdxFile* TNdxTag::NdxFile() const {
  return static_cast<TNdxFile*>(TagFile);
}

// Tells whether a block number can be a node of this file. Block 0 is the header, so nodes start
// at 1. A negative NextPage means the end is not known yet and is worked out first.
bool TNdxTag::BlockInFile(int32_t block) {
  if (block < 1) return false;
  if (TagFile->NextPage < 0) TagFile->ResetNextPage();
  if (block < TagFile->NextPage) return true;
  // Another program may have appended blocks since the file was opened.
  int64_t size = TagFile->FileSize();
  // The division drops a partly written last block: a file of 1300 bytes holds blocks 0 and 1, and
  // block 2 is refused.
  return size >= 0 && block < size / kNdxBlockSize;
}

// Turns key text into the form the pages are ordered by: trimmed text, or the image of a double.
// StoredKey must give the same bytes for the same value, or searches would miss keys that a build
// has stored.
std::string TNdxTag::EncodeKey(std::string_view src) {
  std::string s = TrimRightStr(src);
  if (!IsNumericType(KeyType)) {
    if (KeyLength > 0 && s.size() > static_cast<size_t>(KeyLength)) {
      s.resize(static_cast<size_t>(KeyLength));
      // The cut can leave blanks at the end: "AB  CD" cut to 4 is "AB  ", which must become "AB"
      // to equal the key that DecodeNdxKey reads back.
      TrimRight(s);
    }
    return s;
  }
  double v = 0;
  // The '~' is the mark that DateToKey puts on a blank date.
  if (KeyType == 'D' && !s.empty() && s[0] == '~') {
    v = kNdxEmptyDate;
  } else {
    v = TextToReal(s);
  }
  return NdxKeyImage(v);
}

// The build's shortcut past EncodeKey: it makes the stored key from the evaluated value without a
// text in between. Values it can't take directly, such as an infinity or a type that doesn't fit
// the tag, fall through to the text route at the end.
void TNdxTag::StoredKey(const TExprValue& value, std::string& key) {
  if (IsNumericType(KeyType)) {
    if (value.Type == 'N' && std::isfinite(value.Number)) {
      // The double itself, never through a text, which would keep only some
      // of its digits; a negative zero is the key of 0 (NdxKeyImage).
      PutOrderedDouble(value.Number == 0 ? 0.0 : value.Number, key);
      return;
    }
    if (value.Type == 'D' && KeyType == 'D') {
      // The day of the value's DTOS, as DateToKey reads it back.
      int32_t day = 0;
      bool digits = true;
      // Days inside this range are used as they stand. Others above 0 go through their
      // eight-character date text, so that they get the key a search by that text would get. Days
      // of 0 or below leave day at 0, the empty date.
      if (value.Julian >= kDtosFirstDay && value.Julian <= kDtosLastDay) {
        day = value.Julian;
      } else if (value.Julian > 0) {
        char dtos[8];
        expr::DayToDtos(value.Julian, dtos);
        digits = std::all_of(dtos, dtos + 8, [](char c) { return c >= '0' && c <= '9'; });
        if (digits) day = std::max(DateTextToJulian(std::string_view(dtos, 8)), 0);
      }
      if (digits) {
        PutOrderedDouble(day == 0 ? kNdxEmptyDate : static_cast<double>(day), key);
        return;
      }
    }
  } else if (value.Type == 'C') {
    key.assign(value.Text);
    TrimRight(key);
    if (KeyLength > 0 && key.size() > static_cast<size_t>(KeyLength)) {
      key.resize(static_cast<size_t>(KeyLength));
      TrimRight(key);
    }
    return;
  }
  key = RecordKey(ValueText(value));
}

namespace {

class TNdxKeyDisplay final : public TKeyDisplay {
 public:
  bool AppendStored(TKeyKind, std::string_view key, std::string& out) const override {
    AppendImageAsDouble(key, out);
    return true;
  }
};

}  // namespace

const TKeyDisplay& NdxKeyDisplay() {
  static const TNdxKeyDisplay kDisplay;
  return kDisplay;
}

const TKeyDisplay& TNdxTag::KeyDisplay() const {
  return NdxKeyDisplay();
}

std::string TNdxTag::DateToKey(std::string_view s) {
  std::string key = TIndexTag::DateToKey(s);
  // A blank in the eighth place means the date is not complete. Eight blanks become '~' and seven
  // blanks, which EncodeKey trims to "~" and stores as kNdxEmptyDate.
  if (key.size() >= 8 && key[7] == ' ') key[0] = '~';
  return key;
}

bool TNdxTag::Define(std::string_view name, std::string_view keyExpr, std::string_view forExpr,
                     bool ascending, bool unique) {
  (void)name;
  // The report names the text at fault: an expression, else the file.
  auto refuse = [](int16_t subCode, std::string_view text) {
    ReportError(kErrBadDefinition, subCode, std::string(text));
    return false;
  };
  if (keyExpr.size() > static_cast<size_t>(kNdxMaxKeyExpr))
    return refuse(kSubNdxExprTooLong, keyExpr);
  if (!TrimRightStr(forExpr).empty()) return refuse(kSubNdxNoFor, forExpr);
  if (!ascending) return refuse(kSubNdxNoDescending, TagFile->FileName);
  StoreDefinition(keyExpr, forExpr, ascending, unique);

  std::string sample;
  char type = 'C';
  int decimals = 0;
  if (!NewKeySample(*this, sample, type, decimals)) return false;
  bool numeric = IsNumericType(type);
  int length = numeric ? kNdxNumericKeyLength : static_cast<int>(sample.size());
  // Rounds the entry up to a multiple of 4: 18 bytes of fields and key give (18 + 3) / 4 * 4 = 20.
  int entrySize = (length + kNdxItemKey + 3) / 4 * 4;
  // A branch needs two entries a block to form a tree.
  if (length < 1 || length > kNdxMaxKeyLength || kNdxEntrySpace / entrySize < 2) {
    ReportError(kErrExpression, kSubExpression, KeyExpr);
    return false;
  }
  KeyType = numeric ? type : 'C';
  KeyLength = static_cast<int16_t>(length);
  EntrySize = static_cast<int16_t>(entrySize);
  MaxKeys = static_cast<int16_t>(kNdxEntrySpace / entrySize);

  // The zeroed block holds the header's place until WriteHeader fills it, since the root and the
  // block count are known only after the tree is made. The same zeros serve below as the root: a
  // count of 0 and a first child of 0 read as an empty leaf.
  uint8_t block[kNdxBlockSize] = {};
  if (!TagFile->WritePage(HeaderPos, block, kNdxBlockSize)) return false;
  TTableFile* table = TagFile->Owner;
  // BuildFromTable allocates the root and writes the header itself, so nothing is left to do after
  // it.
  if (table != nullptr && table->RecCount > 0) return BuildFromTable();
  RootPage = TagFile->AllocPage();
  if (RootPage < 0 || !TagFile->WritePage(RootPage, block, kNdxBlockSize)) return false;
  HeaderDirty = true;
  return WriteHeader();
}

bool TNdxTag::AddKey(std::string_view keyText, int32_t recNo, int32_t aux) {
  (void)aux;
  return InsertKey(keyText, recNo, 0);
}

int32_t TNdxTag::ReadRootPage() {
  // Parents noted on earlier descents may no longer hold once the tree has changed; a block now
  // under another parent would be reported as shared.
  ForgetParents();
  uint8_t head[4];
  // Just four bytes are read, so the root field has to lie at the very start of the header. When
  // the read fails, the root already known is returned.
  if (!TagFile->ReadWholePage(HeaderPos, head, sizeof head, kSubNdxHeaderShort)) return RootPage;
  int32_t root = NdxGet32(head + kNdxHdrRoot);
  if (root < 1) {
    // Block 0 or below would give an empty root that is never read, and
    // keys added to it would be lost: make reading it fail instead.
    Damaged(kSubNdxBlockOutside);
    return kNdxNoRootBlock;
  }
  return root;
}

bool TNdxTag::ReadHeader() {
  uint8_t b[kNdxBlockSize];
  if (!TagFile->ReadWholePage(HeaderPos, b, kNdxBlockSize, kSubNdxHeaderShort)) return false;
  int keyLength = NdxGet16(b + kNdxHdrKeyLength);
  int maxKeys = NdxGet16(b + kNdxHdrMaxKeys);
  bool numeric = NdxGet16(b + kNdxHdrNumeric) != 0;
  int entrySize = NdxGet16(b + kNdxHdrEntrySize);
  const auto* expr = reinterpret_cast<const char*>(b + kNdxHdrKeyExpr);
  const void* end = std::memchr(expr, 0, kNdxBlockSize - kNdxHdrKeyExpr);

  // The fields are checked as locals before a member is set, so a damaged header leaves the tag as
  // it was.
  if (keyLength < 1 || keyLength > kNdxMaxKeyLength ||
      (numeric && keyLength != kNdxNumericKeyLength)) {
    return Damaged(kSubNdxKeyLength);
  }
  if (entrySize < keyLength + kNdxItemKey || maxKeys < 2 ||
      kNdxPgEntries + maxKeys * entrySize > kNdxBlockSize) {
    return Damaged(kSubNdxPageGeometry);
  }
  if (end == nullptr) return Damaged(kSubNdxExprUnterminated);

  RootPage = NdxGet32(b + kNdxHdrRoot);
  KeyLength = static_cast<int16_t>(keyLength);
  MaxKeys = static_cast<int16_t>(maxKeys);
  EntrySize = static_cast<int16_t>(entrySize);
  Unique = (b[kNdxHdrUnique] & 1) != 0;
  KeyExpr.assign(expr, static_cast<const char*>(end) - expr);
  // The page layout follows the file's numeric flag; the evaluator may only
  // say which kind of number it is (no owner table: it reports 'C').
  KeyType = numeric ? 'N' : 'C';
  std::string scratch;
  char type = KeyType;
  bool isVolatile = false;
  // A key expression that can't be evaluated doesn't fail the read: the type then stays 'N' or 'C'
  // as the flag gave it.
  if (EvaluateKey(*this, TagName, KeyExpr, scratch, type, isVolatile) && numeric &&
      IsNumericType(type)) {
    KeyType = type;
  }
  HeaderDirty = false;
  return true;
}

bool TNdxTag::WriteHeader() {
  if (!HeaderDirty) return true;
  uint8_t b[kNdxBlockSize] = {};
  bool numeric = IsNumericType(KeyType);
  // NextPage is the number of the next new block and so also the count of blocks, header included:
  // with a lone root in block 1 it is 2.
  int32_t blocks = TagFile->NextPage >= 0 ? TagFile->NextPage : TagFile->ResetNextPage();
  PutLe32(b + kNdxHdrRoot, RootPage);
  PutLe32(b + kNdxHdrBlocks, blocks);
  PutLe16(b + kNdxHdrKeyLength, numeric ? kNdxNumericKeyLength : KeyLength);
  PutLe16(b + kNdxHdrMaxKeys, MaxKeys);
  PutLe16(b + kNdxHdrNumeric, numeric ? 1 : 0);
  PutLe16(b + kNdxHdrEntrySize, EntrySize);
  b[kNdxHdrUnique] = Unique ? 1 : 0;
  // No terminator is copied; the zeros already in the block after the text are what ReadHeader
  // searches for.
  std::memcpy(b + kNdxHdrKeyExpr, KeyExpr.data(),
              std::min(KeyExpr.size(), static_cast<size_t>(kNdxMaxKeyExpr)));
  HeaderDirty = false;
  return TagFile->WritePage(HeaderPos, b, kNdxBlockSize);
}

TNdxPageForm TNdxTag::PageForm() const {
  // Made afresh from the current fields on each call. A copy that is kept, as in TNdxBuilder,
  // doesn't follow later changes, so the key's type and sizes must be set before one is taken.
  return {KeyLength, EntrySize, IsNumericType(KeyType)};
}

}  // namespace keyscope
