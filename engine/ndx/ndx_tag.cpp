// The NDX tag: key conversion, definition, the header block and its nodes.
// The layout is described in ndx.h.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/base/errors.h"
#include "engine/base/table_file.h"
#include "engine/core/platform.h"
#include "engine/expr/evaluator.h"
#include "engine/expr/text.h"
#include "engine/ndx/ndx.h"

namespace keyscope {

namespace {

// What ReadRootPage gives for a header whose root is not a node block.
constexpr int32_t kNoRootBlock = INT32_MAX;
constexpr uint64_t kSignBit = uint64_t{1} << 63;

// Counts, lengths and block numbers of NDX headers and pages are signed.
int16_t Get16(const uint8_t* p) {
  return static_cast<int16_t>(GetLe16(p));
}
int32_t Get32(const uint8_t* p) {
  return static_cast<int32_t>(GetLe32(p));
}

// Bits of a double to the bits of its order-preserving image and back.
uint64_t ToImage(uint64_t bits) {
  return (bits & kSignBit) ? ~bits : bits | kSignBit;
}
uint64_t FromImage(uint64_t image) {
  return (image & kSignBit) ? image & ~kSignBit : ~image;
}

std::string ImageText(uint64_t image) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(image >> (8 * (7 - i)));
  return s;
}

// The image's bytes, zero-extended to 8.
uint64_t ImageBits(std::string_view image) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    v <<= 8;
    if (static_cast<size_t>(i) < image.size()) v |= static_cast<uint8_t>(image[i]);
  }
  return v;
}

// A decimal number with leading blanks and a sign allowed; 0 for anything
// else (no hexadecimal, no infinities).
double TextToReal(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size() || !(s[i] == '.' || (s[i] >= '0' && s[i] <= '9'))) return 0;
  double v = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data() + i, end, v, std::chars_format::general);
  if (ec != std::errc() || ptr != end) return 0;
  return negative ? -v : v;
}

bool IsNumericType(char type) {
  return type == 'D' || type == 'F' || type == 'N';
}

}  // namespace

std::string NdxKeyImage(double value) {
  if (value == 0) value = 0;  // -0 and 0 are one key
  return ImageText(ToImage(std::bit_cast<uint64_t>(value)));
}

double NdxImageValue(std::string_view image) {
  return std::bit_cast<double>(FromImage(ImageBits(image)));
}

// ---------------------------------------------------------------- TNdxTag

TNdxTag::TNdxTag(TNdxFile* file, std::string_view name, int32_t headerPos)
    : TIndexTag(file, name, headerPos) {
  TypeCode = "NDX";
}

std::unique_ptr<TNdxTag> TNdxTag::Init(TNdxFile* file, std::string_view name, int32_t headerPos) {
  std::unique_ptr<TNdxTag> tag(new TNdxTag(file, name, headerPos));
  if (headerPos == -1) {
    tag->HeaderPos = file->AllocPage();
    tag->HeaderDirty = true;
  } else if (!tag->ReadHeader()) {
    return nullptr;
  }
  return tag;
}

TNdxTag::~TNdxTag() {
  Release();
}

TNdxFile* TNdxTag::NdxFile() const {
  return static_cast<TNdxFile*>(TagFile);
}

bool TNdxTag::Damaged(int16_t subCode) {
  ReportError(kErrDamagedIndex, subCode, TagFile->FileName);
  return false;
}

bool TNdxTag::BlockInFile(int32_t block) {
  if (block < 1) return false;
  if (TagFile->NextPage < 0) TagFile->ResetNextPage();
  if (block < TagFile->NextPage) return true;
  // Another program may have appended blocks since the file was opened.
  int64_t size = TagFile->FileSize();
  return size >= 0 && block < size / kNdxBlockSize;
}

std::string TNdxTag::EncodeKey(std::string_view src) {
  std::string s = TrimRightStr(src);
  if (!IsNumericType(KeyType)) {
    if (KeyLength > 0 && s.size() > static_cast<size_t>(KeyLength)) {
      s.resize(static_cast<size_t>(KeyLength));
      TrimRight(s);
    }
    return s;
  }
  double v = 0;
  if (KeyType == 'D' && !s.empty() && s[0] == '~') {
    v = kNdxEmptyDate;
  } else {
    v = TextToReal(s);
  }
  return NdxKeyImage(v);
}

std::string TNdxTag::DateToKey(std::string_view s) {
  std::string key = TIndexTag::DateToKey(s);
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
  bool isVolatile = false;
  if (!EvaluateKey(*this, TagName, KeyExpr, sample, type, isVolatile)) return false;
  bool numeric = IsNumericType(type);
  int length = numeric ? kNdxNumericKeyLength : static_cast<int>(sample.size());
  int entrySize = (length + kNdxEntryKey + 3) / 4 * 4;
  // A branch needs two entries a block to form a tree.
  if (length < 1 || length > kNdxMaxKeyLength || kNdxEntrySpace / entrySize < 2) {
    return refuse(kSubNdxBadKeyLength, KeyExpr);
  }
  KeyType = numeric ? type : 'C';
  KeyLength = static_cast<int16_t>(length);
  EntrySize = static_cast<int16_t>(entrySize);
  MaxKeys = static_cast<int16_t>(kNdxEntrySpace / entrySize);

  uint8_t block[kNdxBlockSize] = {};
  if (!TagFile->WritePage(HeaderPos, block, kNdxBlockSize)) return false;
  TTableFile* table = TagFile->Owner;
  if (table != nullptr && table->RecCount > 0) return BuildFromTable();
  RootPage = TagFile->AllocPage();
  if (!TagFile->WritePage(RootPage, block, kNdxBlockSize)) return false;
  HeaderDirty = true;
  return WriteHeader();
}

bool TNdxTag::AddKey(std::string_view keyText, int32_t recNo, int32_t aux) {
  (void)aux;
  return InsertKey(keyText, recNo, 0);
}

int32_t TNdxTag::ReadRootPage() {
  parentOf_.clear();
  uint8_t head[4];
  if (!TagFile->ReadPage(HeaderPos, head, sizeof head)) {
    if (TagFile->Status == kErrShortRead) Damaged(kSubNdxHeaderShort);
    return RootPage;
  }
  int32_t root = Get32(head + kNdxHeadRoot);
  if (root < 1) {
    // Block 0 or below would give an empty root that is never read, and
    // keys added to it would be lost: make reading it fail instead.
    Damaged(kSubNdxBlockOutside);
    return kNoRootBlock;
  }
  return root;
}

bool TNdxTag::ReadHeader() {
  uint8_t b[kNdxBlockSize];
  if (!TagFile->ReadPage(HeaderPos, b, kNdxBlockSize)) {
    return TagFile->Status == kErrShortRead ? Damaged(kSubNdxHeaderShort) : false;
  }
  int keyLength = Get16(b + kNdxHeadKeyLength);
  int maxKeys = Get16(b + kNdxHeadMaxKeys);
  bool numeric = Get16(b + kNdxHeadNumeric) != 0;
  int entrySize = Get16(b + kNdxHeadEntrySize);
  const auto* expr = reinterpret_cast<const char*>(b + kNdxHeadKeyExpr);
  const void* end = std::memchr(expr, 0, kNdxBlockSize - kNdxHeadKeyExpr);

  if (keyLength < 1 || keyLength > kNdxMaxKeyLength ||
      (numeric && keyLength != kNdxNumericKeyLength)) {
    return Damaged(kSubNdxKeyLength);
  }
  if (entrySize < keyLength + kNdxEntryKey || maxKeys < 2 ||
      kNdxNodeEntries + maxKeys * entrySize > kNdxBlockSize) {
    return Damaged(kSubNdxPageGeometry);
  }
  if (end == nullptr) return Damaged(kSubNdxExprUnterminated);

  RootPage = Get32(b + kNdxHeadRoot);
  KeyLength = static_cast<int16_t>(keyLength);
  MaxKeys = static_cast<int16_t>(maxKeys);
  EntrySize = static_cast<int16_t>(entrySize);
  Unique = (b[kNdxHeadUnique] & 1) != 0;
  KeyExpr.assign(expr, static_cast<const char*>(end) - expr);
  // The page layout follows the file's numeric flag; the evaluator may only
  // say which kind of number it is (no owner table: it reports 'C').
  KeyType = numeric ? 'N' : 'C';
  std::string scratch;
  char type = KeyType;
  bool isVolatile = false;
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
  int32_t blocks = TagFile->NextPage >= 0 ? TagFile->NextPage : TagFile->ResetNextPage();
  PutLe32(b + kNdxHeadRoot, RootPage);
  PutLe32(b + kNdxHeadBlocks, blocks);
  PutLe16(b + kNdxHeadKeyLength, numeric ? kNdxNumericKeyLength : KeyLength);
  PutLe16(b + kNdxHeadMaxKeys, MaxKeys);
  PutLe16(b + kNdxHeadNumeric, numeric ? 1 : 0);
  PutLe16(b + kNdxHeadEntrySize, EntrySize);
  b[kNdxHeadUnique] = Unique ? 1 : 0;
  std::memcpy(b + kNdxHeadKeyExpr, KeyExpr.data(),
              std::min(KeyExpr.size(), static_cast<size_t>(kNdxMaxKeyExpr)));
  HeaderDirty = false;
  return TagFile->WritePage(HeaderPos, b, kNdxBlockSize);
}

bool TNdxTag::ReadNode(TIndexNode& node, int32_t page) {
  if (page == kNoRootBlock) return false;  // reported by ReadRootPage
  if (!BlockInFile(page)) return Damaged(kSubNdxBlockOutside);
  int32_t parentPage = node.Parent != nullptr ? node.Parent->PageNo : 0;
  auto [seen, fresh] = parentOf_.try_emplace(page, parentPage);
  if (!fresh && seen->second != parentPage) return Damaged(kSubNdxSharedBlock);

  uint8_t b[kNdxBlockSize];
  if (!TagFile->ReadPage(page, b, kNdxBlockSize)) {
    return TagFile->Status == kErrShortRead ? Damaged(kSubNdxBlockOutside) : false;
  }
  int keys = Get16(b + kNdxNodeCount);
  bool leaf = Get32(b + kNdxNodeEntries + kNdxEntryChild) == 0;
  int entries = leaf ? keys : keys + 1;
  // Other writers fill a branch with MaxKeys keys; only the child field of
  // its rightmost entry must then fit the block.
  int used = kNdxNodeEntries + keys * EntrySize + (leaf ? 0 : kNdxEntryRecNo);
  if (keys < 0 || used > kNdxBlockSize) return Damaged(kSubNdxKeyCount);
  auto entryAt = [&](int i) { return b + kNdxNodeEntries + i * EntrySize; };
  if (!leaf) {
    std::vector<int32_t> children;
    children.reserve(static_cast<size_t>(entries));
    for (int i = 0; i < entries; ++i) {
      int32_t child = Get32(entryAt(i) + kNdxEntryChild);
      if (child == page) return Damaged(kSubNdxSharedBlock);
      if (!BlockInFile(child)) return Damaged(kSubNdxBlockOutside);
      children.push_back(child);
    }
    std::sort(children.begin(), children.end());
    if (std::adjacent_find(children.begin(), children.end()) != children.end()) {
      return Damaged(kSubNdxSharedBlock);
    }
  }

  node.NodeType = leaf ? kNodeLeaf : kNodeBranch;
  bool numeric = IsNumericType(KeyType);
  for (int i = 0; i < entries; ++i) {
    const uint8_t* e = entryAt(i);
    int32_t ref = Get32(e + (leaf ? kNdxEntryRecNo : kNdxEntryChild));
    std::string key;
    if (!leaf && i == entries - 1) {
      // The rightmost child: its key bytes mean nothing.
    } else if (numeric) {
      key = ImageText(ToImage(GetLe64(e + kNdxEntryKey)));
    } else {
      key.assign(reinterpret_cast<const char*>(e + kNdxEntryKey), static_cast<size_t>(KeyLength));
      TrimRight(key);
    }
    node.AppendEntry(ref, 0, std::move(key));
  }
  return true;
}

void TNdxTag::PageKey(uint8_t* dest, std::string_view key) const {
  if (IsNumericType(KeyType)) {
    if (!key.empty()) PutLe64(dest, FromImage(ImageBits(key)));
    return;
  }
  size_t n = std::min(key.size(), static_cast<size_t>(KeyLength));
  std::memcpy(dest, key.data(), n);
  std::memset(dest + n, ' ', static_cast<size_t>(KeyLength) - n);
}

bool TNdxTag::WriteNode(TIndexNode& node, int32_t page) {
  parentOf_.clear();
  bool leaf = node.IsLeaf();
  int count = node.Count();
  uint8_t b[kNdxBlockSize];

  // Entries [from, from + n) into b; a branch's last one is its rightmost child.
  auto fill = [&](int from, int n) {
    std::memset(b, 0, sizeof b);
    for (int i = 0; i < n; ++i) {
      const TNodeEntry& entry = node.Entry(from + i);
      uint8_t* e = b + kNdxNodeEntries + i * EntrySize;
      PutLe32(e + (leaf ? kNdxEntryRecNo : kNdxEntryChild), entry.Ref);
      PageKey(e + kNdxEntryKey, entry.Key);
    }
    PutLe16(b + kNdxNodeCount, leaf ? n : n - 1);
  };

  if (!leaf && count == 0) {  // a branch left without children: an empty leaf
    std::memset(b, 0, sizeof b);
    return TagFile->WritePage(page, b, kNdxBlockSize);
  }
  int from = 0;
  while (count - from > MaxKeys) {
    int rest = count - from;
    int take = std::min<int>(rest - rest / 2, MaxKeys);
    fill(from, take);
    int32_t newPage = TagFile->AllocPage();
    std::string lastKey = node.Entry(from + take - 1).Key;
    node.SplitOff(newPage, 0, lastKey);
    if (node.NodeType == kNodeNewRoot) node.NodeType = kNodeBranch;
    if (!TagFile->WritePage(newPage, b, kNdxBlockSize)) return false;
    from += take;
  }
  fill(from, count - from);
  return TagFile->WritePage(page, b, kNdxBlockSize);
}

}  // namespace keyscope
