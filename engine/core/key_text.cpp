#include "engine/core/key_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/base/bytes.h"
#include "engine/base/table_file.h"
#include "engine/cdx/cdx.h"
#include "engine/expr/dates.h"
#include "engine/mdx/mdx.h"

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

std::string AsciiUpper(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

// The type letter of the table's field called name, or 0.
char FieldType(const TTableFile& table, const std::string& name) {
  for (int i = 0; i < table.FieldCount; ++i) {
    size_t at = static_cast<size_t>(i) * kFieldDescriptorSize;
    if (at + kFieldDescriptorSize > table.Fields.size()) break;
    std::string field(table.Fields.data() + at + kFieldName, 11);
    field.resize(std::strlen(field.c_str()));
    if (AsciiUpper(field) == name) return table.Fields[at + kFieldType];
  }
  return 0;
}

// The double behind an 8-byte order-preserving image (most significant byte
// first; positive values with the sign bit set, negative ones inverted).
// Shorter images are zero-extended.
std::optional<double> ImageToDouble(std::string_view key) {
  if (key.size() > 8) return std::nullopt;
  return OrderedDoubleValue(key);
}

std::string LittleEndianDouble(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>(bits >> (8 * i));
  return out;
}

std::string BigEndianImage(std::string_view key) {
  std::string out(key.substr(0, 8));
  out.resize(8, '\0');
  return out;
}

std::string ShortestDouble(double d) {
  if (d == 0) return "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

// Removes leading zeros of the integer part ("00012.50" -> "12.50").
std::string StripLeadingZeros(std::string digits) {
  size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0' && digits[i + 1] != '.') ++i;
  return digits.substr(i);
}

// An NTX number: the value right-aligned with '0' for blanks; negative
// values have every character c complemented to 92 - c ('.' kept).
std::optional<std::string> NtxNumber(std::string_view key) {
  if (key.empty()) return std::nullopt;
  bool negative = false;
  std::string digits;
  for (char c : key) {
    if (c == '.') {
      digits += c;
    } else if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c >= 92 - '9' && c <= 92 - '0') {
      negative = true;
      digits += static_cast<char>(92 - c);
    } else if (c == '-') {
      negative = true;
    } else {
      return std::nullopt;
    }
  }
  std::string text = StripLeadingZeros(digits);
  if (text.find_first_not_of("0.") == std::string::npos) negative = false;
  return negative ? "-" + text : text;
}

// An MDX number in memory: 0x02 for zero; 0x03, the exponent byte (52 + e
// for 0.d1d2... x 10^e) and the digits as characters for a positive value;
// 0x01, 255 - the exponent byte, each digit d as the hex character of 15 - d
// and a closing '~' for a negative one.
std::optional<std::string> MdxNumber(std::string_view key) {
  if (key.empty()) return std::nullopt;
  uint8_t sign = static_cast<uint8_t>(key[0]);
  if (sign == 2 && key.size() == 1) return std::string("0");
  if ((sign != 1 && sign != 3) || key.size() < 2) return std::nullopt;
  bool negative = sign == 1;
  int exponent = static_cast<uint8_t>(key[1]);
  std::string digits(key.substr(2));
  if (negative) {
    if (!digits.empty() && digits.back() == '~') digits.pop_back();
    exponent = 255 - exponent;
    for (char& c : digits) {
      int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (v < 0) return std::nullopt;
      c = static_cast<char>('0' + (15 - v));
    }
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  if (digits.empty()) return std::string("0");
  int e = exponent - 52;
  std::string text;
  if (e <= 0) {
    text = "0." + std::string(static_cast<size_t>(-e), '0') + digits;
  } else if (static_cast<size_t>(e) >= digits.size()) {
    text = digits + std::string(static_cast<size_t>(e) - digits.size(), '0');
  } else {
    text = digits.substr(0, static_cast<size_t>(e)) + "." + digits.substr(static_cast<size_t>(e));
  }
  return negative ? "-" + text : text;
}

std::optional<std::string> NumberText(TIndexFormat format, std::string_view key) {
  switch (format) {
    case TIndexFormat::Ntx:
      return NtxNumber(key);
    case TIndexFormat::Mdx:
      return MdxNumber(key);
    case TIndexFormat::Cdx:
    case TIndexFormat::Ndx:
      if (auto d = ImageToDouble(key); d && std::isfinite(*d)) return ShortestDouble(*d);
      return std::nullopt;
    case TIndexFormat::None:
      break;
  }
  return std::nullopt;
}

std::string IsoDate(uint16_t year, uint16_t month, uint16_t day) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", year, month, day);
  return buf;
}

// "" for an empty date (0 or one of the large values that sort after every
// date), YYYY-MM-DD otherwise; nullopt when the key is not a date.
std::optional<std::string> DateText(TIndexFormat format, std::string_view key) {
  if (format == TIndexFormat::Ntx) {
    std::string t(key);
    if (t.find_first_not_of(' ') == std::string::npos || t == "00000000") return std::string();
    if (t.size() != 8 || t.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2);
  }
  auto d = ImageToDouble(key);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  if (*d == 0 || *d >= 1e10) return std::string();
  if (*d < 0 || *d != std::floor(*d)) return std::nullopt;
  uint16_t month = 0, day = 0, year = 0;
  JulianToDate(static_cast<int32_t>(*d), month, day, year);
  return IsoDate(year, month, day);
}

}  // namespace

int DefaultCodepage(TIndexFormat format) {
  return format == TIndexFormat::Cdx ? 1252 : 437;
}

bool CodepageKnown(int codepage) {
  return codepage == 437 || codepage == 850 || codepage == 1252 || codepage == 28591;
}

std::optional<std::string> DecodeText(std::string_view bytes, int codepage) {
  std::string out;
  for (char c : bytes) {
    uint32_t cp = CodePoint(static_cast<uint8_t>(c), codepage);
    if (cp == 0) return std::nullopt;
    AppendUtf8(out, cp);
  }
  return out;
}

std::optional<std::string> EncodeText(std::string_view utf8, int codepage, std::string& bad) {
  std::string out;
  size_t i = 0;
  while (i < utf8.size()) {
    uint8_t lead = static_cast<uint8_t>(utf8[i]);
    size_t n = lead < 0x80             ? 1
               : (lead & 0xE0) == 0xC0 ? 2
               : (lead & 0xF0) == 0xE0 ? 3
               : (lead & 0xF8) == 0xF0 ? 4
                                       : 0;
    if (n == 0 || i + n > utf8.size()) {
      bad = utf8.substr(i, 1);
      return std::nullopt;
    }
    uint32_t cp = n == 1 ? lead : lead & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      uint8_t c = static_cast<uint8_t>(utf8[i + k]);
      if ((c & 0xC0) != 0x80) {
        bad = utf8.substr(i, k);
        return std::nullopt;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    constexpr uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kShortest[n]) {  // an overlong form
      bad = utf8.substr(i, n);
      return std::nullopt;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else {
      int byte = 0x80;
      while (byte <= 0xFF && CodePoint(static_cast<uint8_t>(byte), codepage) != cp) ++byte;
      if (byte > 0xFF) {
        bad = utf8.substr(i, n);
        return std::nullopt;
      }
      out += static_cast<char>(byte);
    }
    i += n;
  }
  return out;
}

std::string HexOf(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    out += kDigits[static_cast<uint8_t>(c) >> 4];
    out += kDigits[static_cast<uint8_t>(c) & 15];
  }
  return out;
}

TKeyKind KindOf(TIndexFormat format, const TIndexTag& tag, const TTableFile* table) {
  if (!tag.KeyTypeKnown()) return TKeyKind::Unknown;
  char type = tag.KeyType;
  if (format == TIndexFormat::Ntx && table != nullptr && type == 'C')
    if (char field = FieldType(*table, AsciiUpper(tag.KeyExpr)); field != 0) type = field;
  if (type == 'N' || type == 'F') return TKeyKind::Number;
  if (type == 'D') return TKeyKind::Date;
  return TKeyKind::Text;
}

TKeyView ShowKey(TIndexFormat format, TKeyKind kind, std::string_view key, int codepage) {
  TKeyView view;
  if (kind == TKeyKind::Unknown) {
    view.Text = HexOf(key);
    view.Hex = true;
    return view;
  }
  if (kind == TKeyKind::Number) {
    if (auto text = NumberText(format, key)) {
      view.Text = *text;
      view.Number = true;
      return view;
    }
  } else if (kind == TKeyKind::Date) {
    if (auto text = DateText(format, key)) {
      view.Text = *text;
      return view;
    }
  }
  if (auto text = DecodeText(key, codepage)) {
    view.Text = *text;
  } else {
    view.Text = HexOf(key);
    view.Hex = true;
  }
  return view;
}

char KeyFill(const TIndexTag& tag) {
  if (auto* cdx = dynamic_cast<const TCdxTag*>(&tag); cdx && cdx->Signature == kCdxSigCollated)
    return '\0';
  return ' ';
}

std::string StoredBytes(TIndexFormat format, TKeyKind kind, int keyLength, std::string_view key,
                        char fill) {
  if (kind == TKeyKind::Text || kind == TKeyKind::Unknown || format == TIndexFormat::Ntx) {
    std::string out(key);
    if (keyLength > 0 && out.size() < static_cast<size_t>(keyLength))
      out.resize(static_cast<size_t>(keyLength), fill);
    return out;
  }
  if (format == TIndexFormat::Cdx) return BigEndianImage(key);
  if (format == TIndexFormat::Mdx && kind == TKeyKind::Number) {
    uint8_t stored[kMdxNumericLength] = {};
    MdxNumericStored(key, stored);
    return std::string(reinterpret_cast<const char*>(stored), sizeof stored);
  }
  if (format == TIndexFormat::Ndx || (format == TIndexFormat::Mdx && kind == TKeyKind::Date)) {
    if (auto d = ImageToDouble(key)) return LittleEndianDouble(*d);
  }
  return std::string(key);
}

std::optional<std::string> SeekText(TIndexFormat format, TIndexTag& tag, TKeyKind kind,
                                    std::string_view value) {
  if (kind != TKeyKind::Date) return std::string(value);
  std::string digits;
  for (char c : value)
    if (c != '-') digits += c;
  if (digits.size() != 8 || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  if (format == TIndexFormat::Ntx) return digits;
  return tag.DateToKey(digits);
}

}  // namespace keyscope
