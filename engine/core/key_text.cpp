/*
 * Turns index keys into readable UTF-8 text and back into code-page bytes, stored bytes or seek
 * keys. A kind from KindOf steers the rest: ShowKeyInto asks the format's TKeyDisplay for a number
 * or date, falls back to AppendDecoded and last to AppendHex, while AppendStoredBytes tries
 * AppendStored and falls back to padding. Single-byte code pages go both ways through CodePoint,
 * double-byte ones through the platform's converter. The functions keep no state between calls;
 * the Append forms add to what the caller's string already holds, so a caller that retries after a
 * failure must first drop the partial text, as ShowKeyInto does.
 */
#include "engine/core/key_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/base/ascii.h"
#include "engine/base/bytes.h"
#include "engine/base/platform.h"
#include "engine/base/table_file.h"
#include "engine/expr/dates.h"

namespace keyscope {

namespace {

// Unicode code points of the bytes 0x80..0xFF; 0 where the code page has none.
constexpr uint16_t kCp437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Indexed by byte minus 0x80 like the table above, from which it differs in places: byte 0x9B is
// U+00A2 there and U+00F8 here. Neither table has a zero entry, so under both pages each byte from
// 0x80 up decodes.
constexpr uint16_t kCp850[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557,
    0x255D, 0x00A2, 0x00A5, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4, 0x00F0, 0x00D0, 0x00CA, 0x00CB,
    0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, 0x00DE, 0x00DA, 0x00DB, 0x00D9,
    0x00FD, 0x00DD, 0x00AF, 0x00B4, 0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0};

// 0x80..0x9F of 1252; 0xA0..0xFF are ISO-8859-1.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Zero means that the byte has no printable character, which covers the control bytes below 0x20
// and 0x7F in every page and 0x80..0x9F in 28591. AppendDecoded stops at a zero, and AppendEncoded
// searches this same function for the reverse mapping, so the two directions cannot disagree.
uint32_t CodePoint(uint8_t b, int codepage) {
  if (b < 0x20 || b == 0x7F) return 0;
  if (b < 0x80) return b;
  switch (codepage) {
    case 437:
      return kCp437[b - 0x80];
    case 850:
      return kCp850[b - 0x80];
    case 1252:
      return b < 0xA0 ? kCp1252High[b - 0x80] : b;
    case 28591:
      return b < 0xA0 ? 0 : b;
    default:
      return 0;
  }
}

// Three bytes are enough because CodePoint yields nothing above 0xFFFF. U+20AC, for example,
// becomes E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The name upper-cased, without its blanks.
std::string NameWithoutBlanks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out += c;
  return AsciiUpper(out);
}

// The type letter of the table's field called name, or 0.
char FieldType(const TTableFile& table, const std::string& name) {
  for (int i = 0; i < table.FieldCount; ++i) {
    size_t at = static_cast<size_t>(i) * kFieldDescriptorSize;
    // Stops at the end of the descriptor bytes even when FieldCount promises more, so the reads
    // below stay inside Fields.
    if (at + kFieldDescriptorSize > table.Fields.size()) break;
    std::string field(table.Fields.data() + at + kFieldName, 11);
    // Cuts the name at its first zero byte. A name that fills all 11 bytes is kept whole, since
    // c_str supplies the terminator that strlen needs.
    field.resize(std::strlen(field.c_str()));
    if (NameWithoutBlanks(field) == name) return table.Fields[at + kFieldType];
  }
  return 0;
}

// The double behind an image of at most 8 bytes.
std::optional<double> ImageToDouble(std::string_view key) {
  if (key.size() > 8) return std::nullopt;
  return OrderedDoubleValue(key);
}

// Only ever lengthens: a key already at or beyond keyLength goes out uncut, and a keyLength of
// zero or less adds no filler.
void AppendPadded(std::string_view key, int keyLength, char fill, std::string& out) {
  out += key;
  if (keyLength > 0 && key.size() < static_cast<size_t>(keyLength))
    out.append(static_cast<size_t>(keyLength) - key.size(), fill);
}

}  // namespace

int TKeyDisplay::Codepage() const {
  return 437;
}

bool TKeyDisplay::AppendNumber(std::string_view key, std::string& out) const {
  double d = 0;
  // NumberValue is virtual, so a format that overrides only that function gets matching text from
  // here as well.
  if (!NumberValue(key, d)) return false;
  AppendShortestDouble(d, out);
  return true;
}

bool TKeyDisplay::NumberValue(std::string_view key, double& value) const {
  std::optional<double> d = ImageToDouble(key);
  if (!d || !std::isfinite(*d)) return false;
  value = *d;
  return true;
}

bool TKeyDisplay::AppendDate(std::string_view key, std::string& out) const {
  std::optional<double> d = ImageToDouble(key);
  if (!d || !std::isfinite(*d)) return false;
  // 0 and the large values that sort after every date are the empty date.
  if (*d == 0 || *d >= 1e10) return true;
  // The range is tested before the cast below, which would be undefined for a double that int32_t
  // cannot hold. Values from 1e10 up have already returned as the empty date, so 3e9 fails here
  // while 1e10 does not.
  if (*d < 0 || *d > INT32_MAX || *d != std::floor(*d)) return false;
  AppendJulianDate(static_cast<int32_t>(*d), out);
  return true;
}

bool TKeyDisplay::AppendStored(TKeyKind, std::string_view key, std::string& out) const {
  // The image in full: the trailing zero bytes that a key may drop.
  out += key.substr(0, 8);
  // A 3-byte key gets five zero bytes here, and a key longer than 8 bytes was cut to its first 8
  // above, so the result is 8 bytes whatever the key's length.
  if (key.size() < 8) out.append(8 - key.size(), '\0');
  return true;
}

bool CodepageKnown(int codepage) {
  return codepage == 437 || codepage == 850 || codepage == 1252 || codepage == 28591 ||
         DoubleByteCodepage(codepage);
}

bool DoubleByteCodepage(int codepage) {
  return codepage == 932 || codepage == 936 || codepage == 949 || codepage == 950;
}

int TableCodepage(const TTableFile* table) {
  if (table == nullptr) return 0;
  switch (table->HeaderImage[29]) {
    case 0x7B:
      return 932;
    case 0x7A:
      return 936;
    case 0x79:
      return 949;
    case 0x78:
      return 950;
    default:
      return 0;
  }
}

bool AppendDecoded(std::string_view bytes, int codepage, std::string& out) {
  if (DoubleByteCodepage(codepage)) {
    // Trail bytes are 0x40 and above: a byte below 0x20 is a control.
    for (const char c : bytes)
      if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) return false;
    // The whole string goes over in one call, since a character may span two bytes and must not be
    // split. The true asks for code page to UTF-8; the calls that encode pass false.
    return Env().ConvertDoubleByte(codepage, bytes, true, out);
  }
  size_t i = 0;
  // The inner loop tests 0x20..0x7E with one unsigned comparison: 0x41 gives 0x21 and passes,
  // while 0x1F wraps to 0xFF and 0x7F gives 0x5F, and both end the run.
  while (i < bytes.size()) {
    // ASCII is the same in every code page: a run of it goes in one append.
    size_t end = i;
    while (end < bytes.size() && static_cast<uint8_t>(bytes[end] - 0x20) < 0x5F) ++end;
    out.append(bytes.data() + i, end - i);
    if (end == bytes.size()) break;
    const uint32_t cp = CodePoint(static_cast<uint8_t>(bytes[end]), codepage);
    if (cp == 0) return false;
    AppendUtf8(out, cp);
    i = end + 1;
  }
  return true;
}

std::optional<std::string> DecodeText(std::string_view bytes, int codepage) {
  std::string out;
  if (!AppendDecoded(bytes, codepage, out)) return std::nullopt;
  return out;
}

// The first UTF-8 character of text that the double-byte code page cannot
// hold (or the first bytes that are no UTF-8), found one character at a time.
std::string FirstNotEncoded(std::string_view utf8, int codepage) {
  size_t i = 0;
  std::string scratch;
  while (i < utf8.size()) {
    const auto lead = static_cast<uint8_t>(utf8[i]);
    size_t n = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
    // A lead byte that starts no valid sequence also counts as 4 above, so the length is clipped
    // to what is left of the text.
    n = std::min(n, utf8.size() - i);
    scratch.clear();
    if (!Env().ConvertDoubleByte(codepage, utf8.substr(i, n), false, scratch))
      return std::string(utf8.substr(i, n));
    i += n;
  }
  // Reached when each piece converts alone although the whole text did not; the first byte is then
  // reported, or nothing for an empty text.
  return std::string(utf8.substr(0, 1));
}

bool AppendEncoded(std::string_view utf8, int codepage, std::string& out, std::string& bad) {
  if (DoubleByteCodepage(codepage)) {
    const size_t at = out.size();
    if (Env().ConvertDoubleByte(codepage, utf8, false, out)) return true;
    // Drops whatever the converter appended before it failed, so out is unchanged on this path,
    // unlike the single-byte path below, which leaves the part already encoded.
    out.resize(at);
    bad = FirstNotEncoded(utf8, codepage);
    return false;
  }
  size_t i = 0;
  while (i < utf8.size()) {
    // A run of ASCII goes over as it is: every code page holds it unchanged.
    size_t ascii = i;
    while (ascii + 8 <= utf8.size()) {
      uint64_t word;
      // Eight bytes are tested at once for a set high bit. The copy avoids reading a uint64_t from
      // an unaligned address.
      std::memcpy(&word, utf8.data() + ascii, 8);
      if ((word & 0x8080808080808080u) != 0) break;
      ascii += 8;
    }
    while (ascii < utf8.size() && static_cast<uint8_t>(utf8[ascii]) < 0x80) ++ascii;
    out.append(utf8.data() + i, ascii - i);
    i = ascii;
    if (i == utf8.size()) break;
    uint8_t lead = static_cast<uint8_t>(utf8[i]);
    size_t n = (lead & 0xE0) == 0xC0   ? 2
               : (lead & 0xF0) == 0xE0 ? 3
               : (lead & 0xF8) == 0xF0 ? 4
                                       : 0;
    // Rejects a stray continuation byte or an impossible lead, and a sequence cut off by the end
    // of the text, before the loop below reads its further bytes.
    if (n == 0 || i + n > utf8.size()) {
      bad = utf8.substr(i, 1);
      return false;
    }
    // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
    // 0x07 for four.
    uint32_t cp = lead & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      uint8_t c = static_cast<uint8_t>(utf8[i + k]);
      if ((c & 0xC0) != 0x80) {
        bad = utf8.substr(i, k);
        return false;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point that needs n bytes, indexed by n. C1 81 decodes to 0x41, which is below
    // 0x80, and is refused.
    constexpr uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kShortest[n]) {  // an overlong form
      bad = utf8.substr(i, n);
      return false;
    }
    // Searches the upper half of the page for the byte that decodes to cp: U+00E9 stops at 0x82 in
    // 437 and at 0xE9 in 1252. The counter is an int so that it can reach 0x100, which means not
    // found. Undefined bytes decode to 0 and cannot match, as cp is at least 0x80 here.
    int byte = 0x80;
    while (byte <= 0xFF && CodePoint(static_cast<uint8_t>(byte), codepage) != cp) ++byte;
    if (byte > 0xFF) {
      bad = utf8.substr(i, n);
      return false;
    }
    out += static_cast<char>(byte);
    i += n;
  }
  return true;
}

std::optional<std::string> EncodeText(std::string_view utf8, int codepage, std::string& bad) {
  std::string out;
  if (!AppendEncoded(utf8, codepage, out, bad)) return std::nullopt;
  return out;
}

// The caller provides room for two characters per byte; no terminator is written, and the returned
// end lets writes be chained.
char* WriteHex(std::string_view bytes, char* to) {
  // Both digits of every byte value, so that a byte costs one lookup.
  static constexpr auto kPairs = [] {
    std::array<char, 512> pairs{};
    constexpr char kDigits[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
      // The digits of byte b sit at 2b and 2b+1, so AF is at 350 and 351.
      pairs[static_cast<size_t>(2 * b)] = kDigits[b >> 4];
      pairs[static_cast<size_t>(2 * b + 1)] = kDigits[b & 15];
    }
    return pairs;
  }();
  for (const char c : bytes) {
    // The cast to uint8_t comes first because a plain char may be negative, which would index far
    // outside the table.
    std::memcpy(to, &kPairs[2 * static_cast<size_t>(static_cast<uint8_t>(c))], 2);
    to += 2;
  }
  return to;
}

void AppendHex(std::string_view bytes, std::string& out) {
  // An offset rather than a pointer, because resize may move the string's storage.
  const size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  WriteHex(bytes, out.data() + at);
}

std::string HexOf(std::string_view bytes) {
  std::string out;
  AppendHex(bytes, out);
  return out;
}

void AppendShortestDouble(double d, std::string& out) {
  // Also catches negative zero, which to_chars would write as -0.
  if (d == 0) {
    out += '0';
    return;
  }
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, res.ptr);
}

void AppendJulianDate(int32_t julian, std::string& out) {
  uint16_t month = 0, day = 0, year = 0;
  JulianToDate(julian, month, day, year);
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", year, month, day);
  out.append(buf, static_cast<size_t>(std::max(n, 0)));
}

void AppendImageAsDouble(std::string_view key, std::string& out) {
  if (key.size() > 8) {
    out += key;
    return;
  }
  uint8_t bytes[8];
  PutLe64(bytes, std::bit_cast<uint64_t>(OrderedDoubleValue(key)));
  out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

TKeyKind KindOf(const TIndexTag& tag, const TTableFile* table) {
  if (!tag.KeyTypeKnown()) return TKeyKind::Unknown;
  char type = tag.KeyType;
  // The table is consulted only for a character tag whose format records no type. The whole
  // expression must equal a field name once blanks and case are ignored, so a compound expression
  // matches no field and the type stays C.
  if (type == 'C' && table != nullptr && tag.KeyDisplay().KindFromTable())
    if (char field = FieldType(*table, NameWithoutBlanks(tag.KeyExpr)); field != 0) type = field;
  if (type == 'N' || type == 'F') return TKeyKind::Number;
  if (type == 'D') return TKeyKind::Date;
  return TKeyKind::Text;
}

void ShowKeyInto(const TKeyDisplay& display, TKeyKind kind, std::string_view key, int codepage,
                 TKeyView& view) {
  view.Text.clear();
  view.Number = false;
  view.Hex = false;
  if (kind == TKeyKind::Number) {
    // On failure the text is cleared and the key is tried as characters, because an override may
    // have appended something before giving up.
    if (display.AppendNumber(key, view.Text)) {
      view.Number = true;
      return;
    }
    view.Text.clear();
  } else if (kind == TKeyKind::Date) {
    // The empty date succeeds with no text, so the view is then empty with both flags false.
    if (display.AppendDate(key, view.Text)) return;
    view.Text.clear();
  }
  if (kind != TKeyKind::Unknown && AppendDecoded(key, codepage, view.Text)) return;
  view.Text.clear();
  AppendHex(key, view.Text);
  view.Hex = true;
}

TKeyView ShowKey(const TKeyDisplay& display, TKeyKind kind, std::string_view key, int codepage) {
  TKeyView view;
  ShowKeyInto(display, kind, key, codepage, view);
  return view;
}

void AppendStoredBytes(const TKeyDisplay& display, TKeyKind kind, int keyLength,
                       std::string_view key, char fill, std::string& out) {
  // Nothing is cleared between the two attempts, so an AppendStored override that returns false
  // must leave out as it was. The filler and keyLength matter only in the fallback.
  if ((kind == TKeyKind::Number || kind == TKeyKind::Date) && display.AppendStored(kind, key, out))
    return;
  AppendPadded(key, keyLength, fill, out);
}

std::string StoredBytes(const TKeyDisplay& display, TKeyKind kind, int keyLength,
                        std::string_view key, char fill) {
  std::string out;
  AppendStoredBytes(display, kind, keyLength, key, fill, out);
  return out;
}

std::string StoredBytes(const TIndexTag& tag, TKeyKind kind, std::string_view key) {
  return StoredBytes(tag.KeyDisplay(), kind, tag.KeyLength, key, tag.KeyFill());
}

std::optional<std::string> SeekText(TIndexTag& tag, TKeyKind kind, std::string_view value) {
  // Only dates are rewritten; numbers and text reach Seek exactly as typed.
  if (kind != TKeyKind::Date) return std::string(value);
  std::string digits;
  for (char c : value)
    if (c != '-') digits += c;
  // Dashes are dropped wherever they stand, so 2024-03-15 and 20240315 both become 20240315. Only
  // the count and the digits are tested here; DateToKey makes the key.
  if (digits.size() != 8 || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return tag.DateToKey(digits);
}

}  // namespace keyscope
