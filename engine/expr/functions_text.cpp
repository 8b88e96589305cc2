// The text functions: trims, case, padding, substrings, searches and
// replacements, repetition, characters and their codes, TRANSFORM.
#include <algorithm>
#include <array>
#include <cstring>

#include "engine/base/text.h"
#include "engine/expr/expr_text.h"
#include "engine/expr/functions.h"

namespace keyscope::expr {

namespace {

// The gap from 0xA0 to 0xDF holds single-byte characters such as the half-width katakana, which
// must not take the following byte with them.
bool ShiftJisLead(uint8_t b) {
  return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}
bool DoubleByteLead(uint8_t b) {
  return b >= 0x81 && b <= 0xFE;
}

}  // namespace

void SwapAsciiCase(const char* from, char* to, size_t n, bool upper) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const uint64_t first = (upper ? 'a' : 'A') * kOnes, last = (upper ? 'z' : 'Z') * kOnes;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, from + i, 8);
    // With the high bits cleared, no byte sum below can exceed 0xFF, so nothing carries into the
    // neighbouring byte.
    const uint64_t low = x & ~kHigh;
    // For upper, 0x1F is added here and 0x05 below: 'a' (0x61) reaches 0x80 in this sum, while 'z'
    // (0x7A) reaches only 0x7F in the next and '{' reaches 0x80 there.
    const uint64_t atLeast = low + (kHigh - first);        // high bit: byte >= first
    const uint64_t beyond = low + (kHigh - last - kOnes);  // high bit: byte > last
    // The two high bits differ only inside the range. The ~x term drops bytes from 0x80 up, which
    // look like ASCII once their high bit is cleared.
    const uint64_t in = (atLeast ^ beyond) & ~x & kHigh;
    // Moves each 0x80 mark down to 0x20, the bit in which upper and lower case differ.
    x ^= in >> 2;
    std::memcpy(to + i, &x, 8);
  }
  const auto a = static_cast<uint8_t>(upper ? 'a' : 'A');
  for (; i < n; ++i) {
    const auto ch = static_cast<uint8_t>(from[i]);
    // A byte below the range wraps to a large unsigned value, so one comparison tests both ends.
    to[i] = static_cast<char>(static_cast<uint8_t>(ch - a) < 26 ? ch ^ 0x20 : ch);
  }
}

TLeadByte LeadBytesOf(const TTableFile* table) {
  if (table == nullptr) return nullptr;
  switch (table->HeaderImage[29]) {
    case 0x7B:
      return ShiftJisLead;
    case 0x78:
    case 0x79:
    case 0x7A:
      return DoubleByteLead;
    default:
      return nullptr;
  }
}

void MapCase(const uint8_t* table, TLeadByte lead, const char* from, char* to, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<uint8_t>(from[i]);
    // The second byte may look like a letter: in Shift-JIS 0x83 0x61 is one character, and mapping
    // 0x61 would make it another. A lead byte at the very end has no partner and goes through the
    // table.
    if (lead != nullptr && lead(b) && i + 1 < n) {
      to[i] = from[i];
      to[i + 1] = from[i + 1];
      ++i;
    } else {
      to[i] = table ? static_cast<char>(table[b]) : from[i];
    }
  }
}

const TExprValue* CallNode::ApplyText() {
  switch (fn_) {
    case Fn::Alltrim: {
      const std::string& s = A(0).Text;
      // The two ends differ: whatever IsBlankChar accepts goes from the front, but only spaces go
      // from the back.
      size_t from = 0;
      while (from < s.size() && IsBlankChar(s[from])) ++from;
      size_t to = s.size();
      while (to > from && s[to - 1] == ' ') --to;
      return Text(std::string_view(s).substr(from, to - from));
    }
    case Fn::Trim: {
      const std::string& s = A(0).Text;
      size_t to = s.size();
      while (to > 0 && s[to - 1] == ' ') --to;
      return Text(std::string_view(s).substr(0, to));
    }
    case Fn::Ltrim: {
      const std::string& s = A(0).Text;
      size_t from = 0;
      while (from < s.size() && IsBlankChar(s[from])) ++from;
      return Text(std::string_view(s).substr(from));
    }
    case Fn::Upper:
    case Fn::Lower: {
      const uint8_t* table = CaseTable(fn_ == Fn::Upper);
      v_.Type = 'C';
      v_.Text.assign(A(0).Text);
      if (table) MapCase(table, Lead, A(0).Text.data(), v_.Text.data(), v_.Text.size());
      return &v_;
    }
    case Fn::Padr:
    case Fn::Padl:
    case Fn::Padc: {
      const int64_t n = Count(A(1));
      // Fails before anything is built, so an oversized length cannot allocate a huge text.
      if (n > static_cast<int64_t>(kMaxText)) return Fail();
      std::string s = PadSource(A(0));
      if (n <= 0) return Text("");
      const size_t len = static_cast<size_t>(n);
      const char fill = Has(2) && !A(2).Text.empty() ? A(2).Text[0] : ' ';
      // A source that is too long loses its right end in all three functions: PADL("abcd", 2) is
      // "ab".
      if (s.size() >= len) return Text(std::string_view(s).substr(0, len));
      const size_t pad = len - s.size();
      // PADC puts the odd fill character on the right: "ab" padded to 5 has pad 3, one on the left
      // and two on the right.
      const size_t left = fn_ == Fn::Padr ? 0 : fn_ == Fn::Padl ? pad : pad / 2;
      v_.Type = 'C';
      v_.Text.assign(left, fill);
      v_.Text.append(s);
      v_.Text.append(pad - left, fill);
      return &v_;
    }
    case Fn::Substr: {
      const std::string& s = A(0).Text;
      const auto size = static_cast<int64_t>(s.size());
      int64_t pos = Count(A(1));
      // Makes the position 0-based. A negative one counts from the end, so SUBSTR("abcdef", -2)
      // starts at 4 and gives "ef"; one that reaches before the start is moved to it. Position 0
      // means the same as 1.
      if (pos < 0) {
        pos += size;
        if (pos < 0) pos = 0;
      } else if (pos > 0) {
        --pos;
      }
      if (pos >= size) return Text("");
      int64_t count = Has(2) ? Count(A(2)) : size - pos;
      if (count <= 0) return Text("");
      // Both values are known to be within the text here, so the conversions to size_t cannot
      // wrap.
      count = std::min(count, size - pos);
      return Text(std::string_view(s).substr(static_cast<size_t>(pos), static_cast<size_t>(count)));
    }
    case Fn::Left: {
      const int64_t n = Count(A(1));
      if (n <= 0) return Text("");
      return Text(std::string_view(A(0).Text).substr(0, static_cast<size_t>(n)));
    }
    case Fn::Right: {
      const int64_t n = Count(A(1));
      const std::string& s = A(0).Text;
      if (n <= 0) return Text("");
      // Also keeps the subtraction below from wrapping when n is longer than the text.
      if (static_cast<size_t>(n) >= s.size()) return Text(s);
      return Text(std::string_view(s).substr(s.size() - static_cast<size_t>(n)));
    }
    case Fn::Len:
      return Number(static_cast<double>(A(0).Text.size()), 10, 0, true);
    case Fn::At: {
      const std::string& needle = A(0).Text;
      // An empty needle is handled apart because find would match it at 0, which would be reported
      // as position 1.
      const size_t at = needle.empty() ? std::string::npos : A(1).Text.find(needle);
      return Number(at == std::string::npos ? 0 : static_cast<double>(at + 1), 10, 0, true);
    }
    case Fn::Strtran:
      return Strtran();
    case Fn::Replicate:
    case Fn::Space: {
      const std::string unit = fn_ == Fn::Space ? std::string(" ") : A(0).Text;
      const int64_t n = Count(fn_ == Fn::Space ? A(0) : A(1));
      if (n <= 0 || unit.empty()) return Text("");
      // Checked in double and before the loop, so the product cannot overflow and a huge count
      // costs nothing.
      if (static_cast<double>(n) * static_cast<double>(unit.size()) > double(kMaxText))
        return Fail();
      v_.Type = 'C';
      v_.Text.clear();
      for (int64_t i = 0; i < n; ++i) v_.Text.append(unit);
      return &v_;
    }
    case Fn::Chr: {
      const int64_t n = Count(A(0));
      // The second modulo brings negative codes into range: -1 becomes 255, and 256 becomes 0.
      const char ch = static_cast<char>(static_cast<uint8_t>(((n % 256) + 256) % 256));
      return Text(std::string_view(&ch, 1));
    }
    case Fn::Asc: {
      const std::string& s = A(0).Text;
      // Through uint8_t, bytes from 0x80 up give 128 to 255 instead of negative numbers.
      return Number(s.empty() ? 0 : static_cast<uint8_t>(s[0]), 10, 0, true);
    }
    case Fn::Transform:
      return Transform();
    default:
      break;
  }
  return Fail();
}

std::string CallNode::PadSource(const TExprValue& v) const {
  switch (v.Type) {
    case 'C':
      return v.Text;
    case 'N': {
      // Visual FoxPro's Help, PADL( ) | PADR( ) | PADC( ): "eExpression
      // ... numeric" is padded as TRANSFORM(eExpression) gives it, its
      // decimals kept (PADL(12.5, 6) is "  12.5", not a rounded STR).
      if (dialect_ == TExprDialect::FoxPro) return FoxNumberText(v);
      std::string s = StrDefault(v);
      // Without a non-blank character the search gives npos; the min turns that into the size, and
      // substr returns an empty text instead of throwing.
      return s.substr(std::min(s.size(), s.find_first_not_of(' ')));
    }
    case 'D':
      return expr::DayToDtoc(v.Julian);
    case 'T':
      return expr::DayToDtoc(v.Julian);
    default:
      return {};
  }
}

const uint8_t* CallNode::CaseTable(bool upper) const {
  // Built once, on first use: row 0 lowers and row 1 raises.
  static const auto ascii = [] {
    std::array<std::array<uint8_t, 256>, 2> t{};
    for (int i = 0; i < 256; ++i) {
      t[0][static_cast<size_t>(i)] = static_cast<uint8_t>(i >= 'A' && i <= 'Z' ? i + 32 : i);
      t[1][static_cast<size_t>(i)] = static_cast<uint8_t>(i >= 'a' && i <= 'z' ? i - 32 : i);
    }
    return t;
  }();
  if (dialect_ == TExprDialect::Clipper) return ascii[upper ? 1 : 0].data();
  return upper ? UpperTable : LowerTable;
}

// start counts matches, not characters, and count limits the replacements: STRTRAN("aaaa", "a",
// "b", 2, 2) copies the first match, replaces two and leaves the rest, giving "abba". A missing
// replacement deletes the matches.
const TExprValue* CallNode::Strtran() {
  const std::string& s = A(0).Text;
  const std::string& search = A(1).Text;
  const std::string replace = Has(2) ? A(2).Text : std::string();
  const int64_t start = Has(3) ? std::max<int64_t>(1, Count(A(3))) : 1;
  // -1 stands for no limit; a count that is given but not positive returns the text unchanged.
  const int64_t count = Has(4) ? Count(A(4)) : -1;
  if (search.empty() || (Has(4) && count <= 0)) return Text(s);
  std::string out;
  int64_t seen = 0, done = 0;
  size_t from = 0;
  for (;;) {
    const size_t at = s.find(search, from);
    if (at == std::string::npos || (count >= 0 && done >= count)) break;
    out.append(s, from, at - from);
    if (++seen >= start) {
      out.append(replace);
      ++done;
    } else {
      out.append(search);
    }
    // The search goes on behind the match in the source, so matches never overlap and replaced
    // text is not searched again.
    from = at + search.size();
    // Tested in the loop as well, so that a long replacement stops soon after the limit.
    if (out.size() > kMaxText) return Fail();
  }
  out.append(s, from, std::string::npos);
  if (out.size() > kMaxText) return Fail();
  return Text(out);
}

const TExprValue* CallNode::Transform() {
  const TExprValue& v = A(0);
  static const std::string kNone;
  const std::string& pic = Has(1) ? A(1).Text : kNone;  // FoxPro allows no picture
  switch (v.Type) {
    case 'N':
      // Without a picture FoxPro keeps the number's decimals, while StrDefault rounds to a whole
      // number in dBase and keeps the display width in Clipper.
      if (pic.empty() && dialect_ == TExprDialect::FoxPro) return Text(FoxNumberText(v));
      if (pic.empty()) return Text(StrDefault(v));
      return Text(expr::TransformNumber(v.Number, pic));
    case 'C':
      return Text(expr::TransformText(v.Text, pic));
    case 'D':
      return Text(expr::DayToDtoc(v.Julian));
    case 'L':
      return Text(v.Logical ? "T" : "F");
    default:
      return Text(KeyText(v));
  }
}

}  // namespace keyscope::expr
