// Text utilities, heap strings and the code page 437 case tables.
#include "engine/base/text.h"

#include <array>
#include <bit>
#include <cstring>

#include "engine/base/shutdown.h"

namespace keyscope {

// Both are null before InitCaseTables and after DoneCaseTables; Upper covers those times with the
// constant table.
uint8_t* UpperTable = nullptr;
uint8_t* LowerTable = nullptr;
CharTable SortCharTable = nullptr;
CharTable KeyCompareTable = nullptr;

namespace {

// Code page 437 upper-casing: a-z, and accented letters to their capital when
// code page 437 has one, else to the plain letter.
constexpr std::array<uint8_t, 256> MakeUpper437() {
  std::array<uint8_t, 256> t = {};
  // Every character first stands for itself, so the steps below need to name only those that
  // change.
  for (int c = 0; c < 256; ++c) t[c] = static_cast<uint8_t>(c);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 'A');
  constexpr uint8_t kPairs[][2] = {
      {129, 154}, {130, 69},  {131, 65}, {132, 142}, {133, 65}, {134, 143}, {135, 128},
      {136, 69},  {137, 69},  {138, 69}, {139, 73},  {140, 73}, {141, 73},  {145, 146},
      {147, 79},  {148, 153}, {149, 79}, {150, 85},  {151, 85}, {152, 89},  {160, 65},
      {161, 73},  {162, 79},  {163, 85}, {164, 165},
  };
  for (const auto& p : kPairs) t[p[0]] = p[1];
  return t;
}

constexpr std::array<uint8_t, 256> kUpper437 = MakeUpper437();

// Lets UpperCase work at any time, and lets a host's changes to UpperTable take effect while the
// table exists.
const uint8_t* Upper() {
  return UpperTable != nullptr ? UpperTable : kUpper437.data();
}

}  // namespace

void InitCaseTables() {
  // Frees the tables of an earlier call; deleting null at the first one does nothing.
  delete[] UpperTable;
  delete[] LowerTable;
  UpperTable = new uint8_t[256];
  LowerTable = new uint8_t[256];
  std::memcpy(UpperTable, kUpper437.data(), 256);
  for (int c = 0; c < 256; ++c) LowerTable[c] = static_cast<uint8_t>(c);
  for (int c = 'A'; c <= 'Z'; ++c) LowerTable[c] = static_cast<uint8_t>(c - 'A' + 'a');
  for (int c = 128; c < 256; ++c) {
    uint8_t u = UpperTable[c];
    // Inverts only the pairs whose capital is itself 128 or above: 132 to 142 gives
    // LowerTable[142] = 132. A letter such as 131, which goes to the plain 65, is skipped, or 'A'
    // would lower to 131 instead of 'a'.
    if (u >= 128 && u != c) LowerTable[u] = static_cast<uint8_t>(c);
  }
  SortCharTable = nullptr;
  KeyCompareTable = nullptr;
  // Each call adds a step to the chain; the repeated ones find null pointers and free nothing.
  InstallShutdown(DoneCaseTables);
}

void DoneCaseTables() {
  delete[] UpperTable;
  delete[] LowerTable;
  UpperTable = nullptr;
  LowerTable = nullptr;
}

// Block layout: uint16 size (length + 3), the characters, a zero.
char* HeapStrNew(const char* s) {
  if (s == nullptr || *s == '\0') return nullptr;
  size_t len = std::strlen(s);
  // 65532 + 3 is 65535, the most the 16-bit size word holds; a longer text is cut.
  if (len > 65532) len = 65532;
  size_t size = len + 3;
  auto* block = new char[size];
  uint16_t word = static_cast<uint16_t>(size);
  // The size word is in the machine's own byte order, and HeapStrBlockSize reads it back the same
  // way.
  std::memcpy(block, &word, 2);
  std::memcpy(block + 2, s, len);
  block[2 + len] = '\0';
  return block + 2;
}

void HeapStrDispose(char* p) {
  if (p == nullptr) return;
  // The block starts two bytes before the text, so p must be a pointer that HeapStrNew returned.
  delete[](p - 2);
}

uint16_t HeapStrBlockSize(const char* p) {
  if (p == nullptr) return 0;
  uint16_t word;
  std::memcpy(&word, p - 2, 2);
  return word;
}

void PadRight(std::string& buf, char ch, int len) {
  // The test for len > 0 comes first because a negative len would turn into a huge size. A longer
  // buf is never cut.
  if (len > 0 && buf.size() < static_cast<size_t>(len)) buf.append(len - buf.size(), ch);
}

void TrimRight(std::string& buf) {
  size_t end = buf.size();
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time: the last byte that is not a blank is the
    // highest of the word's bytes that differ from one.
    while (end >= 8) {
      uint64_t w;
      std::memcpy(&w, buf.data() + end - 8, 8);
      const uint64_t x = w ^ 0x2020202020202020ull;
      if (x != 0) {
        // Traced for "ab" and six blanks: x has 49 leading zero bits, 49 / 8 is 6 blanks, and 8 -
        // 6 leaves 2 characters.
        buf.resize(end - static_cast<size_t>(std::countl_zero(x) / 8));
        return;
      }
      end -= 8;
    }
  }
  while (end > 0 && buf[end - 1] == ' ') --end;
  // The loop above has dealt with the last bytes, fewer than eight, or with the whole text on a
  // big-endian machine.
  buf.resize(end);
}

std::string TrimLeftStr(std::string_view s) {
  std::string_view::size_type start = s.find_first_not_of(' ');
  return start == std::string_view::npos ? std::string() : std::string(s.substr(start));
}

std::string TrimRightStr(std::string_view s) {
  std::string_view::size_type end = s.find_last_not_of(' ');
  return end == std::string_view::npos ? std::string() : std::string(s.substr(0, end + 1));
}

void TranslateStr(std::string& s, CharTable table) {
  if (table == nullptr) return;
  // Without the unsigned cast a character from 0x80 up could index in front of the table.
  for (char& c : s) c = static_cast<char>(table[static_cast<uint8_t>(c)]);
}

std::string TranslatedCopy(std::string_view s, CharTable table) {
  std::string out(s);
  TranslateStr(out, table);
  return out;
}

void TranslateText(std::string& s, CharTable table) {
  TranslateStr(s, table);
}

std::string UpperCase(std::string_view s) {
  return TranslatedCopy(s, Upper());
}

int CompareChar(uint8_t a, uint8_t b, CharTable table) {
  if (table != nullptr) {
    a = table[a];
    b = table[b];
  }
  return a == b ? 0 : a < b ? -1 : 1;
}

int CompareStr(std::string_view s1, std::string_view s2, CharTable table, int* pos) {
  size_t i = 0;
  int result = 0;
  for (;; ++i) {
    if (i == s1.size() || i == s2.size()) {
      // The end of a text compares below any character, as its terminating zero would.
      result = s1.size() == s2.size() ? 0 : i == s1.size() ? -1 : 1;
      break;
    }
    auto a = static_cast<uint8_t>(s1[i]);
    auto b = static_cast<uint8_t>(s2[i]);
    // Equal bytes have equal table entries, so the table is consulted only where the texts differ.
    if (a == b) continue;
    // Different bytes with the same entry count as equal, as "a" and "A" do through UpperTable. As
    // int, the difference can be negative.
    int d = table != nullptr ? int(table[a]) - int(table[b]) : int(a) - int(b);
    if (d != 0) {
      result = d > 0 ? 1 : -1;
      break;
    }
  }
  // Traced: "ab" against "abc" stops at i = 2, giving -1 and pos 3.
  if (pos != nullptr) *pos = static_cast<int>(i + 1);
  return result;
}

int CompareStr(const std::string* s1, const std::string* s2, CharTable table, int* pos) {
  // pos is left unwritten when either text is null.
  if (s1 == nullptr || s2 == nullptr) {
    if (s1 == nullptr && s2 == nullptr) return 0;
    return s1 == nullptr ? -1 : 1;
  }
  return CompareStr(std::string_view(*s1), std::string_view(*s2), table, pos);
}

}  // namespace keyscope
