// The NTX driver: header, pages, and the mapping of the true B-tree onto the
// engine's search-path nodes. The layout is described in ntx.h.
#include "engine/ntx/ntx.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/base/errors.h"
#include "engine/base/table_file.h"
#include "engine/core/platform.h"
#include "engine/expr/dates.h"
#include "engine/expr/evaluator.h"
#include "engine/expr/text.h"
#include "engine/ntx/ntx_builder.h"

namespace keyscope {

namespace {

// Opened with this mode, a file reads no header and gets no tag in TNtxFile::Init; AddTag supplies
// it.
constexpr uint8_t kModeCreate = 15;

// A zero-terminated text inside [at, at + width) of the page, or false when
// it has no terminator there.
bool TextAt(const uint8_t* page, int at, int width, std::string& out) {
  const uint8_t* start = page + at;
  const void* zero = std::memchr(start, 0, static_cast<size_t>(width));
  if (zero == nullptr) return false;
  out.assign(reinterpret_cast<const char*>(start),
             static_cast<size_t>(static_cast<const uint8_t*>(zero) - start));
  return true;
}

// Page references are byte offsets, not page numbers. Offset 0 is the header and is refused, and
// so is a stored value with its top bit set, which callers have made negative by a signed cast.
bool IsPageRef(int64_t ref) {
  return ref >= kNtxPageSize && ref % kNtxPageSize == 0;
}

// A page image with a fresh offset table for MaxKeys m and entry size e.
void FreshPage(uint8_t* page, int m, int e) {
  // There are m + 1 slots because a branch with m keys has one more child. The items start after
  // the count and the table: with m = 4 and e = 20, slot 0 is at 12, slot 4 is at 92 and the last
  // item ends at 112.
  std::memset(page, 0, kNtxPageSize);
  for (int k = 0; k <= m; ++k) {
    PutLe16(page + kNtxOffsetTableAt + 2 * k, static_cast<uint32_t>(2 * (m + 2) + k * e));
  }
}

// Stored negative numbers use the characters 0x5C - c of "0".."9" and ".".
bool IsNegativeStoredChar(char c) {
  // The range runs from '#' for '9' to ',' for '0', and the point maps to itself. These characters
  // sort below '0', so negative keys come before positive ones, and a larger magnitude comes first
  // among them.
  return (c >= 0x5C - '9' && c <= 0x5C - '0') || c == '.';
}

}  // namespace

// ---- TNtxTag ---------------------------------------------------------------

TNtxTag::TNtxTag(TNtxFile* file, std::string_view name, int32_t headerPos)
    : TIndexTag(file, name, headerPos) {
  TypeCode = "NTX";
}

std::unique_ptr<TNtxTag> TNtxTag::Init(TNtxFile* file, std::string_view name, int32_t headerPos) {
  std::unique_ptr<TNtxTag> tag(new TNtxTag(file, name, headerPos));
  if (headerPos == -1) {
    tag->HeaderPos = file->AllocPage();
    // AllocPage gives -1 when it cannot find a place for the page; no tag is made then.
    if (tag->HeaderPos < 0) return nullptr;
    tag->HeaderDirty = true;
  } else if (!tag->ReadHeader()) {
    return nullptr;
  }
  return tag;
}

TNtxTag::~TNtxTag() {
  Release();
}

TNtxFile* TNtxTag::File() const {
  return static_cast<TNtxFile*>(TagFile);
}

bool TNtxTag::Damaged(int16_t subCode) const {
  ReportError(kErrDamagedIndex, subCode, TagFile->FileName);
  return false;
}

bool TNtxTag::LearnKeyType(std::string_view keyExpr, std::string& sample) {
  // The evaluator calls every NTX key character; asked as a plain tag it
  // tells a numeric value apart, whose stored form differs.
  std::string saved = TypeCode;
  TypeCode = "UNK";
  char type = 'C';
  bool isVolatile = false;
  bool ok = EvaluateKey(*this, TagName, keyExpr, sample, type, isVolatile);
  // TypeCode is restored before the result is looked at, so a failed evaluation cannot leave the
  // tag under the borrowed code. KeyType changes only on success.
  TypeCode = saved;
  if (!ok) return false;
  KeyType = type == 0 ? 'C' : type;
  return true;
}

// The result has the key's full width, padded with zeros, so comparing bytes compares values. At
// width 8 with 2 decimals, "-3.456" is rounded to "3.46", padded to "00003.46" and stored as
// ",,,,).(&".
std::string TNtxTag::NumericKey(std::string_view text) const {
  const size_t width = static_cast<size_t>(std::max<int16_t>(KeyLength, 1));
  // A key already in stored form stays as it is.
  if (text.size() == width && std::all_of(text.begin(), text.end(), IsNegativeStoredChar) &&
      text.find_first_not_of('.') != std::string_view::npos) {
    // Encoding twice would spoil a negative key, because its stored characters are not digits and
    // would be read as 0. Text made of points alone is not taken for a stored key.
    return std::string(text);
  }
  // The limit of width - 2 leaves room for the point and one digit before it; a key of width 1 or
  // 2 has no decimals.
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
    // One character out of place voids the whole text, so "1e3" and "12 4" both give 0, as does a
    // sign or point without digits.
    if (!sound || whole.size() + fraction.size() == 0) {
      whole.clear();
      fraction.clear();
      negative = false;
    }
  }
  // Decimal digits rounded half away from zero to the key's decimals; the
  // point stands before the last `decimals` of them.
  bool carry = fraction.size() > decimals && fraction[decimals] >= '5';
  // The rounding digit had to be read before this line, which cuts it off. A short fraction is
  // filled with zeros: "5" becomes "50" for two decimals.
  fraction.resize(decimals, '0');
  std::string digits = whole + fraction;
  // The carry runs leftward through nines. With two decimals "9.996" gives the digits "999", which
  // turn into "000" with a carry left over; the line after the loop makes them "1000", and the
  // point is later set to give "10.00".
  for (size_t k = digits.size(); carry && k-- > 0;) {
    carry = digits[k] == '9';
    digits[k] = carry ? '0' : static_cast<char>(digits[k] + 1);
  }
  if (carry) digits.insert(digits.begin(), '1');
  size_t lead = 0;
  while (lead + decimals + 1 < digits.size() && digits[lead] == '0') ++lead;
  digits.erase(0, lead);
  // At least one digit has to stand before the point: ".5" with two decimals has the digits "50",
  // which are filled to "050" and become "0.50".
  if (digits.size() < decimals + 1) digits.insert(0, decimals + 1 - digits.size(), '0');
  if (decimals > 0) digits.insert(digits.size() - decimals, 1, '.');
  // A small negative such as "-0.001" with two decimals rounds to zero and has to get the same key
  // as plain 0.
  if (digits.find_first_not_of("0.") == std::string::npos) negative = false;  // no -0

  std::string out;
  if (digits.size() > width) {
    // Too wide for the key: the largest magnitude the key can hold.
    out.assign(width, '9');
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

// Trailing blanks go first, for each key type. Numbers are then brought to fixed width, dates to
// eight digits, and other text is cut to the key length.
std::string TNtxTag::EncodeKey(std::string_view src) {
  std::string key = TrimRightStr(src);
  switch (KeyType) {
    case 'N':
    case 'F':
      return NumericKey(key);
    case 'D': {
      if (key.empty()) return key;  // the blank date
      if (key.size() == 8 &&
          std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Eight digits are taken as a finished year-month-day text, so a day number of that length
        // is never converted.
        return key;
      }
      // Other date text has to be a positive day number, blanks in front allowed. Zero, negative,
      // mixed or oversized input gets the key "00000000", which differs from the empty key of a
      // blank date.
      std::string digits = TrimLeftStr(key);
      char* end = nullptr;
      long day = std::strtol(digits.c_str(), &end, 10);
      if (end == digits.c_str() || *end != 0 || day <= 0 || day > INT32_MAX) return "00000000";
      return JulianToDtos(static_cast<int32_t>(day));
    }
    default:
      if (KeyLength > 0 && key.size() > static_cast<size_t>(KeyLength)) {
        key.resize(static_cast<size_t>(KeyLength));
        TrimRight(key);
      }
      return key;
  }
}

bool TNtxTag::Define(std::string_view name, std::string_view keyExpr, std::string_view forExpr,
                     bool ascending, bool unique) {
  (void)name;
  if (keyExpr.size() > kNtxMaxKeyLength || forExpr.size() > kNtxMaxKeyLength) {
    ReportError(kErrBadDefinition, kSubNtxDefExpr,
                std::string(keyExpr.size() > kNtxMaxKeyLength ? keyExpr : forExpr));
    return false;
  }
  StoreDefinition(keyExpr, forExpr, ascending, unique);
  // A descending order is stored from high to low.
  Descending = !ascending;
  std::string sample;
  // The sample settles both the key type and, by its size, the key length, so it has to come
  // before the layout is computed.
  if (!LearnKeyType(KeyExpr, sample)) return false;
  if (sample.empty() || sample.size() > kNtxMaxKeyLength) {
    ReportError(kErrBadDefinition, kSubNtxDefLength, KeyExpr);
    return false;
  }
  // The sample is the value at its full width, decimals included.
  KeyLength = static_cast<int16_t>(sample.size());
  KeyDecimals = 0;
  TTableFile* table = TagFile->Owner;
  if (KeyType == 'N' || KeyType == 'F') {
    // A blank value (no current record) shows no decimals: the first records
    // that hold a number do.
    std::string value = sample;
    if (value.find('.') == std::string::npos && table != nullptr && table->RecCount > 0) {
      // LearnKeyType overwrites KeyType for each record tried, so the type found with the first
      // sample is kept here and put back after the loop.
      const char type = KeyType;
      int32_t rec = table->Move(kMoveFirst);
      for (int looked = 0; rec != 0 && !table->Eof && looked < kNtxDecimalsLookAhead; ++looked) {
        // The search ends at the first value with a point, or at a failed evaluation. If no point
        // turns up within the look-ahead, KeyDecimals stays 0.
        if (!LearnKeyType(KeyExpr, value) || value.find('.') != std::string::npos) break;
        rec = table->Move(kMoveNext);
      }
      KeyType = type;
    }
    size_t point = value.find('.');
    // For "12.50" the point is at 2 and the size is 5, which gives 2 decimals.
    if (point != std::string::npos) KeyDecimals = static_cast<int16_t>(value.size() - point - 1);
  }
  EntrySize = static_cast<int16_t>(KeyLength + kNtxItemOverhead);
  // MaxKeys is derived from half a page and is therefore even here, while a header read from a
  // file may bring another value.
  MinKeys = NtxHalfPage(KeyLength);
  MaxKeys = static_cast<int16_t>(2 * MinKeys);

  // Clearing the kept image also makes the version counter in WriteHeader start from 0, and drops
  // bytes that would otherwise be carried over.
  header_.fill(0);
  if (!File()->WritePage(HeaderPos, header_.data(), kNtxPageSize)) return false;
  if (table != nullptr && table->RecCount > 0) return BuildNtxTree(*this);
  RootPage = File()->AllocPage();
  if (RootPage < 0) return false;
  // A zeroed page reads as an empty leaf: its count is 0, and slot 0 has offset 0, where ReadNode
  // finds a zero child field.
  std::array<uint8_t, kNtxPageSize> empty{};
  if (!File()->WritePage(RootPage, empty.data(), kNtxPageSize)) return false;
  HeaderDirty = true;
  return WriteHeader();
}

bool TNtxTag::AddKey(std::string_view keyText, int32_t recNo, int32_t aux) {
  return InsertKey(keyText, recNo, aux);
}

// The root is read from the file on each call, not taken from memory. When the read fails or the
// reference is not a page offset, the last known RootPage is returned.
int32_t TNtxTag::ReadRootPage() {
  uint8_t head[8];
  if (!TagFile->ReadAt(HeaderPos, head, sizeof head)) return RootPage;
  int64_t root = static_cast<int32_t>(GetLe32(head + kNtxRootAt));
  if (!IsPageRef(root)) {
    Damaged(kSubNtxRoot);
    return RootPage;
  }
  return static_cast<int32_t>(root);
}

// A node is on the right edge when each step up to the root goes through the parent's last entry;
// the root itself counts as well. ReadNode follows the parents' CurIndex, the path being
// descended, while WriteNode looks the pages up by number.
bool TNtxTag::OnRightEdge(const TIndexNode& node, bool byCurIndex) {
  for (const TIndexNode* n = &node; n->Parent != nullptr; n = n->Parent) {
    const TIndexNode& parent = *n->Parent;
    int index = byCurIndex ? parent.CurIndex : parent.IndexOfPage(n->PageNo);
    if (index < 0 || index >= parent.Count()) index = parent.IndexOfPage(n->PageNo);
    if (index != parent.Count() - 1) return false;
  }
  return true;
}

// In the file a separator is stored once, in the branch. In memory a node below it also ends with
// a copy of that separator, which WriteNode takes out again. In a leaf entry Ref is the record
// number; in a branch entry Ref is the child page and Aux the record number.
bool TNtxTag::ReadNode(TIndexNode& node, int32_t page) {
  TNtxFile* file = File();
  if (!IsPageRef(page)) return Damaged(kSubNtxPageRef);
  // A page that is its own ancestor would make the descent endless.
  for (const TIndexNode* p = node.Parent; p != nullptr; p = p->Parent) {
    if (p->PageNo == page) return Damaged(kSubNtxChild);  // a cycle
  }
  std::array<uint8_t, kNtxPageSize> buf{};
  if (!file->ReadPage(page, buf.data(), kNtxPageSize)) {
    // A short read means that the reference points past the end of the file, so it is reported as
    // a bad reference. Other read failures return false without a damage report.
    return file->Status == kErrShortRead ? Damaged(kSubNtxPageRef) : false;
  }
  const int n = GetLe16(buf.data() + kNtxCountAt);
  if (n > MaxKeys) return Damaged(kSubNtxCount);
  // Offsets of slots 0..n; a leaf's slot n is not used but slot 0 always is.
  std::vector<int> slot(static_cast<size_t>(n) + 1);
  for (int k = 0; k <= n; ++k) {
    int offset = GetLe16(buf.data() + kNtxOffsetTableAt + 2 * k);
    // This check covers the later reads through slot[]. It relies on ReadHeader or Define having
    // made EntrySize large enough for the item fields and the key.
    if (offset + EntrySize > kNtxPageSize) return Damaged(kSubNtxOffset);
    slot[static_cast<size_t>(k)] = offset;
  }
  const uint8_t* p = buf.data();
  // The child field of slot 0 alone decides between leaf and branch; a branch that has a zero
  // child in a later slot is reported as damaged.
  const bool leaf = GetLe32(p + slot[0] + kNtxItemChildAt) == 0;
  node.NodeType = leaf ? kNodeLeaf : kNodeBranch;

  std::vector<int32_t> children;
  // A branch's children: pages of the file, none repeated, not the page itself.
  auto child = [&](int k, int32_t& out) {
    // The signed cast turns a stored value above INT32_MAX into a negative one, which IsPageRef
    // then refuses.
    int64_t ref = static_cast<int32_t>(GetLe32(p + slot[static_cast<size_t>(k)] + kNtxItemChildAt));
    if (ref != 0 && !IsPageRef(ref)) return Damaged(kSubNtxPageRef);
    out = static_cast<int32_t>(ref);
    if (ref == 0 || ref == page ||
        std::find(children.begin(), children.end(), out) != children.end()) {
      return Damaged(kSubNtxChild);
    }
    children.push_back(out);
    return true;
  };
  auto keyAt = [&](int k) {
    const char* key =
        reinterpret_cast<const char*>(p + slot[static_cast<size_t>(k)] + kNtxItemKeyAt);
    return TrimRightStr(std::string_view(key, static_cast<size_t>(KeyLength)));
  };
  for (int k = 0; k < n; ++k) {
    int32_t recNo =
        static_cast<int32_t>(GetLe32(p + slot[static_cast<size_t>(k)] + kNtxItemRecNoAt));
    if (leaf) {
      node.AppendEntry(recNo, recNo, keyAt(k));
    } else {
      int32_t ref = 0;
      if (!child(k, ref)) return false;
      node.AppendEntry(ref, recNo, keyAt(k));
    }
  }
  int32_t rightmost = 0;
  // Slot n of a branch has a child but no key of its own, which is why it is read outside the
  // loop.
  if (!leaf && !child(n, rightmost)) return false;

  // The closing entry.
  if (!leaf && (node.Parent == nullptr || n == 0)) {
    // No separator stands above the root, so its rightmost child gets an empty key and record
    // number 0. A branch without keys is treated the same way, with its one child as the only
    // entry.
    node.AppendEntry(rightmost, 0, std::string());
  } else if (node.Parent != nullptr && !(leaf && OnRightEdge(node, true))) {
    const TIndexNode& parent = *node.Parent;
    // CurIndex is the way the search came down; the lookup by page number is used when that index
    // is out of range.
    int index = parent.CurIndex;
    if (index < 0 || index >= parent.Count()) index = parent.IndexOfPage(page);
    if (index < 0) return Damaged(kSubNtxChild);
    const TNodeEntry& above = parent.Entry(index);
    // If the separator above is "M" for record 7, a leaf gets a last entry "M" with Ref 7, and a
    // branch gets its rightmost child with key "M" and Aux 7. A leaf on the right edge gets no
    // such entry, as nothing stands above it.
    node.AppendEntry(leaf ? above.Aux : rightmost, above.Aux, above.Key);
  }
  return true;
}

bool TNtxTag::WriteNode(TIndexNode& node, int32_t page) {
  TNtxFile* file = File();
  if (!IsPageRef(page)) return Damaged(kSubNtxPageRef);
  // The edge test and the leaf test are made once, before splitting changes the node or its
  // surroundings, and hold for all parts written below.
  const bool rightEdge = OnRightEdge(node, false);
  const bool leaf = node.IsLeaf();
  const int m = MaxKeys;
  const int c = node.Count();
  const int savedIndex = node.CurIndex;
  // The lower part takes about half of an overflowing node; the part after
  // it at most a page.
  int limit = c > m ? c - c / 2 : c;
  // A page has m + 1 slots, so a part can never hold more. With m = 4 and five entries the limit
  // is 3: the first part stores two keys, its third entry moves up as the separator, and two
  // entries remain for the second part.
  limit = std::min(limit, m + 1);

  std::array<uint8_t, kNtxPageSize> buf;
  FreshPage(buf.data(), m, EntrySize);
  int used = 0;
  auto put = [&](const TNodeEntry& e) {
    uint8_t* item = buf.data() + GetLe16(buf.data() + kNtxOffsetTableAt + 2 * used);
    // The zero child field is what marks a leaf when ReadNode looks at slot 0.
    PutLe32(item + kNtxItemChildAt, leaf ? 0 : static_cast<uint32_t>(e.Ref));
    PutLe32(item + kNtxItemRecNoAt, static_cast<uint32_t>(leaf ? e.Ref : e.Aux));
    size_t len = std::min(e.Key.size(), static_cast<size_t>(KeyLength));
    std::memcpy(item + kNtxItemKeyAt, e.Key.data(), len);
    // The key is filled with blanks to its full length; ReadNode trims them off again.
    std::memset(item + kNtxItemKeyAt + len, ' ', static_cast<size_t>(KeyLength) - len);
    ++used;
  };
  // Sets the item count; a branch's rightmost slot carries no record number.
  auto close = [&](int count) {
    PutLe16(buf.data() + kNtxCountAt, static_cast<uint32_t>(count));
    if (!leaf && used > 0) {
      uint8_t* item = buf.data() + GetLe16(buf.data() + kNtxOffsetTableAt + 2 * (used - 1));
      PutLe32(item + kNtxItemRecNoAt, 0);
    }
  };
  bool ok = true;
  for (int i = 0; i < c && ok; ++i) {
    // SplitOff is called with CurIndex on the last entry of the part. The caller's index is put
    // back at the end, after a failure too.
    node.CurIndex = i;
    const TNodeEntry& e = node.Entry(i);
    put(e);
    // The last entry never starts a split, even when it fills the part, so at least one entry
    // remains for the original page.
    if (used < limit || i + 1 == c) continue;
    // The part is full: its last entry moves up as the separator (in a
    // branch its child stays behind as the rightmost pointer).
    close(used - 1);
    // The lower part moves to a new page and the remaining entries keep the old one, so a
    // reference to the old page still leads to the highest keys.
    int32_t lower = file->AllocPage();
    if (!IsPageRef(lower)) {
      ok = false;
      break;
    }
    // In a leaf the record number is the entry's reference.
    int32_t recNo = leaf ? e.Ref : e.Aux;
    // The key is copied because e refers to an entry inside the node that SplitOff is about to
    // work on.
    std::string key = e.Key;
    node.SplitOff(lower, recNo, key);
    if (node.NodeType == kNodeNewRoot) node.NodeType = kNodeBranch;
    ok = file->WritePage(lower, buf.data(), kNtxPageSize);
    FreshPage(buf.data(), m, EntrySize);
    used = 0;
    limit = m;
  }
  if (ok) {
    // A branch's last entry is its rightmost pointer; a leaf's last entry
    // below the right edge is the parent's separator, stored there.
    close(leaf && rightEdge ? used : std::max(used - 1, 0));
    // An empty node is closed with a count of 0: without the lower bound, used - 1 would be -1 and
    // be stored as 65535.
    ok = file->WritePage(page, buf.data(), kNtxPageSize);
  }
  node.CurIndex = savedIndex;
  return ok;
}

bool TNtxTag::ReadHeader() {
  TNtxFile* file = File();
  std::array<uint8_t, kNtxPageSize> page{};
  if (!file->ReadPage(HeaderPos, page.data(), kNtxPageSize)) {
    return file->Status == kErrShortRead ? Damaged(kSubNtxHeader) : false;
  }
  const uint8_t* h = page.data();
  // The fields are widened to 64 bits, so the size formula below cannot overflow whatever the
  // header holds. It is the same layout FreshPage builds: the offset table, then maxKeys + 1
  // entries.
  const int64_t keyLength = GetLe16(h + kNtxKeyLengthAt);
  const int64_t entrySize = GetLe16(h + kNtxEntrySizeAt);
  const int64_t maxKeys = GetLe16(h + kNtxMaxKeysAt);
  if (keyLength < 1 || keyLength > kNtxMaxKeyLength || entrySize < keyLength + kNtxItemOverhead ||
      maxKeys < 2 || 2 * (maxKeys + 2) + (maxKeys + 1) * entrySize > kNtxPageSize) {
    return Damaged(kSubNtxHeader);
  }
  std::string keyExpr, forExpr;
  if (!TextAt(h, kNtxKeyExprAt, kNtxExprWidth, keyExpr)) return Damaged(kSubNtxExpr);
  // The FOR field is looked at only when the mark announces it; otherwise its bytes are ignored
  // and ForExpr stays empty.
  if (GetLe16(h + kNtxMarkAt) == kNtxMarkWithFor &&
      !TextAt(h, kNtxForExprAt, kNtxExprWidth, forExpr)) {
    return Damaged(kSubNtxExpr);
  }
  const int64_t root = static_cast<int32_t>(GetLe32(h + kNtxRootAt));
  if (!IsPageRef(root)) return Damaged(kSubNtxRoot);

  // Members are assigned only from here on, so a header refused above leaves the tag unchanged.
  RootPage = static_cast<int32_t>(root);
  KeyLength = static_cast<int16_t>(keyLength);
  EntrySize = static_cast<int16_t>(entrySize);
  MaxKeys = static_cast<int16_t>(maxKeys);
  MinKeys = static_cast<int16_t>(GetLe16(h + kNtxMinKeysAt));
  KeyDecimals = static_cast<int16_t>(GetLe16(h + kNtxKeyDecimalsAt));
  Unique = (h[kNtxUniqueAt] & 1) != 0;
  Descending = (h[kNtxDescendingAt] & 1) != 0;
  KeyExpr = keyExpr;
  ForExpr = forExpr;
  HasFor = !ForExpr.empty();
  // The whole page is kept so that WriteHeader can write back the bytes it does not know.
  header_ = page;
  std::string sample;
  // An expression that cannot be evaluated does not block opening; its keys are then handled as
  // character text.
  if (!LearnKeyType(KeyExpr, sample)) KeyType = 'C';
  HeaderDirty = false;
  return true;
}

bool TNtxTag::WriteHeader() {
  if (!HeaderDirty) return true;
  uint8_t* h = header_.data();
  // Bytes from the order name on are kept as found.
  const uint16_t counter = static_cast<uint16_t>(GetLe16(h + kNtxVersionAt) + 1);
  // The counter has to be read before this line, which clears it together with the other fields up
  // to the end of the FOR text. The zeros also terminate the two expressions copied in below.
  std::memset(h, 0, kNtxForExprAt + kNtxExprWidth);
  PutLe16(h + kNtxMarkAt, HasFor ? kNtxMarkWithFor : kNtxMark);
  // After 65535 the counter wraps to 0, and 1 is stored in its place.
  PutLe16(h + kNtxVersionAt, counter == 0 ? 1 : counter);
  PutLe32(h + kNtxRootAt, static_cast<uint32_t>(RootPage));
  PutLe16(h + kNtxEntrySizeAt, static_cast<uint16_t>(EntrySize));
  PutLe16(h + kNtxKeyLengthAt, static_cast<uint16_t>(KeyLength));
  PutLe16(h + kNtxKeyDecimalsAt, static_cast<uint16_t>(KeyDecimals));
  PutLe16(h + kNtxMaxKeysAt, static_cast<uint16_t>(MaxKeys));
  PutLe16(h + kNtxMinKeysAt, static_cast<uint16_t>(MinKeys));
  std::memcpy(h + kNtxKeyExprAt, KeyExpr.data(),
              std::min<size_t>(KeyExpr.size(), kNtxMaxKeyLength));
  h[kNtxUniqueAt] = Unique ? 1 : 0;
  h[kNtxNotAscendingAt] = Ascending ? 0 : 1;
  h[kNtxDescendingAt] = Descending ? 1 : 0;
  if (HasFor) {
    std::memcpy(h + kNtxForExprAt, ForExpr.data(),
                std::min<size_t>(ForExpr.size(), kNtxMaxKeyLength));
  }
  HeaderDirty = false;
  return File()->WritePage(HeaderPos, h, kNtxPageSize);
}

// The text passes unchanged because date keys are stored as eight digits, a form EncodeKey also
// accepts as it is.
std::string TNtxTag::DateToKey(std::string_view s) {
  return std::string(s);
}

// Pending changes are flushed first, so that none is left to be written over the shortened file.
// What remains is the header page and one empty leaf behind it as root; the key definition is
// kept.
bool TNtxTag::ZapTree() {
  TNtxFile* file = File();
  if (!Flush() || !file->Truncate(2 * kNtxPageSize)) return false;
  HeaderDirty = true;
  RootPage = kNtxPageSize;
  file->NextPage = 2 * kNtxPageSize;
  if (!WriteHeader()) return false;
  std::array<uint8_t, kNtxPageSize> empty{};
  return file->WritePage(kNtxPageSize, empty.data(), kNtxPageSize);
}

// ---- TNtxFile --------------------------------------------------------------

TNtxFile::TNtxFile(TTableFile* owner, std::string_view name, uint8_t mode)
    : TIndexFile(owner, name, mode) {}

std::unique_ptr<TNtxFile> TNtxFile::Init(TTableFile* owner, std::string_view name, uint8_t mode) {
  auto clean = [](char c) { return c == ' ' || c == '"'; };
  while (!name.empty() && clean(name.front())) name.remove_prefix(1);
  while (!name.empty() && clean(name.back())) name.remove_suffix(1);
  std::string path = AddDefaultExtension(std::string(name), ".NTX");
  std::unique_ptr<TNtxFile> file(new TNtxFile(owner, path, mode));
  // From here on, null is returned for a file that could not be opened or whose header is refused,
  // and the file object goes with it.
  if (!file->Initialized()) return nullptr;
  if (mode == kModeCreate) {
    file->NextPage = 0;
    return file;
  }
  // The header is at offset 0, the place AddTag gives it when the file is made.
  std::unique_ptr<TNtxTag> tag = TNtxTag::Init(file.get(), file->OrderName(), 0);
  if (tag == nullptr) return nullptr;
  file->Tags.Insert(std::move(tag));
  file->NextPage = file->ResetNextPage();
  return file;
}

// The tags do their reading and writing through this class, so they are released while it is still
// whole.
TNtxFile::~TNtxFile() {
  ReleaseTags();
}

std::string TNtxFile::OrderName() const {
  std::string name = NameOf(FileName);
  std::string::size_type dot = name.rfind('.');
  // A dot in first place is kept, since cutting there would leave an empty name.
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return UpperCase(name);
}

TNtxTag* TNtxFile::Tag() const {
  return TagCount() > 0 ? static_cast<TNtxTag*>(TagAt(0)) : nullptr;
}

TIndexTag* TNtxFile::AddTag(std::string_view name, std::string_view keyExpr,
                            std::string_view forExpr, bool ascending, bool unique) {
  if (TagCount() > 0) {
    ReportError(kErrBadDefinition, kSubNtxDefOneTag, FileName);
    return nullptr;
  }
  // Starting at 0 makes the first AllocPage call, inside TNtxTag::Init, return the header's
  // offset. The tag is named after the file, not after the name argument.
  NextPage = 0;
  std::unique_ptr<TNtxTag> made = TNtxTag::Init(this, OrderName(), -1);
  if (made == nullptr) return nullptr;
  TNtxTag* tag = made.get();
  Tags.Insert(std::move(made));
  if (!tag->Define(name, keyExpr, forExpr, ascending, unique)) {
    tag->HeaderDirty = false;  // nothing of a refused order is written
    Tags.Free(tag);
    return nullptr;
  }
  return tag;
}

// This only reserves an offset; the file grows when the page is written. The upper limit keeps
// NextPage within 32 bits after the addition, and -1 tells the caller that there is no page.
int32_t TNtxFile::AllocPage() {
  if (NextPage == -1) ResetNextPage();
  if (NextPage < 0 || NextPage > INT32_MAX - kNtxPageSize) return -1;
  int32_t page = NextPage;
  NextPage += kNtxPageSize;
  return page;
}

int32_t TNtxFile::ResetNextPage() {
  int64_t size = FileSize();
  // The same limit leaves room for rounding up below without passing INT32_MAX. The value -1 makes
  // the next AllocPage measure the file again.
  if (size < 0 || size > INT32_MAX - kNtxPageSize) {
    NextPage = -1;
  } else {
    // A file cut inside a page still appends at a page boundary.
    NextPage = static_cast<int32_t>((size + kNtxPageSize - 1) / kNtxPageSize * kNtxPageSize);
  }
  return NextPage;
}

// The page argument is already a byte offset, so it is not multiplied by the page size.
bool TNtxFile::ReadPage(int32_t page, void* buffer, uint32_t size) {
  return ReadAt(page, buffer, size);
}

bool TNtxFile::WritePage(int32_t page, const void* buffer, uint32_t size) {
  return WriteAt(page, buffer, size);
}

bool TNtxFile::Zap() {
  TNtxTag* tag = Tag();
  if (tag == nullptr) return true;
  if (!LockAll()) return false;
  bool ok = tag->ZapTree();
  // Unlock stands first so that it also runs when ZapTree has failed; with the operands swapped,
  // the lock would be kept.
  return Unlock() && ok;
}

bool TNtxFile::Reindex() {
  TNtxTag* tag = Tag();
  if (tag == nullptr) return true;
  // This is checked before the tree is emptied, because without a table there would be no records
  // to fill it from.
  if (Owner == nullptr) {
    ReportError(kErrBadDefinition, kSubNtxNoTable, FileName);
    return false;
  }
  // One lock from the start to the end: no other program writes in between.
  if (!LockAll()) return false;
  bool ok = tag->ZapTree();
  if (ok) {
    // NextPage goes back to the page after the header, so the builder reuses the page of the empty
    // root that ZapTree has just written.
    NextPage = kNtxPageSize;
    ok = BuildNtxTree(*tag);
  }
  return Unlock() && ok;
}

}  // namespace keyscope
