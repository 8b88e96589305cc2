/*
 * Turns a value typed by a user into the text a tag's seek takes, by the kind of the tag's key.
 * SeekTextOf checks the form of numbers and dates before it converts them, hands ASCII text back
 * untouched and encodes other text into the key's code page. The view it returns points into value
 * or into key, so it is good only until the bytes it points at change. Refusals quote the value
 * through QuotedValue, which shortens long ones.
 */
#include "engine/api/seek_values.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "engine/expr/dates.h"

namespace keyscope {

namespace {

// A number as the user may type it: an optional sign, digits with at most
// one point, an optional exponent; finite once read. Plain decimal digits
// for the tag in out (false when it is no such number).
bool NumberValue(std::string_view value, std::string& out) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  std::string_view body = value;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  // Counts the digits on both sides of the point together, so "5." and ".5" pass while "." and "-"
  // fail.
  size_t i = 0, digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t from = i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i;
    if (i == from) return false;
  }
  if (i != body.size()) return false;
  // from_chars reads a leading minus but not a plus, so the plus is dropped. The digits found
  // above guarantee that value is not empty here.
  const std::string_view text = value.front() == '+' ? value.substr(1) : value;
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // The scan above already keeps out "inf" and "nan", which from_chars would read; this refuses a
  // number beyond the range of a double, such as 1e400.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) return false;
  // Fixed form writes no exponent: "1.5e3" becomes "1500". The largest double takes 309 digits and
  // the smallest ones fewer than 330 characters, so the buffer holds them.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (res.ec != std::errc()) return false;
  out.assign(buf, res.ptr);
  return true;
}

// A calendar date as YYYY-MM-DD or YYYYMMDD.
bool DateValue(std::string_view value) {
  char digits[8];
  // Both forms end as the same eight digits: "2024-02-29" and "20240229" give 20240229. The size
  // is tested first, so the indexing stays inside the value.
  if (value.size() == 10 && value[4] == '-' && value[7] == '-') {
    std::memcpy(digits, value.data(), 4);
    std::memcpy(digits + 4, value.data() + 5, 2);
    std::memcpy(digits + 6, value.data() + 8, 2);
  } else if (value.size() == 8) {
    std::memcpy(digits, value.data(), 8);
  } else {
    return false;
  }
  int number[8];
  for (int i = 0; i < 8; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return false;
    number[i] = digits[i] - '0';
  }
  const int year = number[0] * 1000 + number[1] * 100 + number[2] * 10 + number[3];
  const int month = number[4] * 10 + number[5], day = number[6] * 10 + number[7];
  return year >= 1 && IsValidDate(static_cast<uint16_t>(month), static_cast<uint16_t>(day),
                                  static_cast<uint16_t>(year));
}

// True when every byte is ASCII.
bool IsAscii(std::string_view s) {
  // Collects the bits of all bytes, eight at a time, and tests the top bit of each once at the
  // end. Byte order does not matter to that test, and an empty string counts as ASCII.
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    any |= word;
  }
  for (; i < s.size(); ++i) any |= static_cast<unsigned char>(s[i]);
  return (any & 0x8080808080808080u) == 0;
}

}  // namespace

std::string QuotedValue(std::string_view value) {
  constexpr size_t kShown = 200;
  if (value.size() <= kShown) return "'" + std::string(value) + "'";
  // The value is longer than 200 bytes, so value[200] exists. With a three-byte character at 199
  // to 201, byte 200 is a continuation byte, so the cut moves back to 199 and the character is
  // left out whole.
  size_t cut = kShown;
  // Not inside a UTF-8 character.
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return "'" + std::string(value.substr(0, cut)) + "...' (" + std::to_string(value.size()) +
         " bytes)";
}

std::string NotInCodepage(std::string_view bad, std::string_view text, int codepage) {
  return QuotedValue(bad) + " in " + QuotedValue(text) + " cannot be written in code page " +
         std::to_string(codepage);
}

std::optional<std::string_view> SeekTextOf(const TSeekInput& in, std::string_view value,
                                           std::string& key, std::string& error) {
  switch (in.Kind) {
    case TKeyKind::Number:
      // SeekText takes every kind but a date as it is.
      if (NumberValue(value, key)) return key;
      error = QuotedValue(value) + " is not a number";
      return std::nullopt;
    case TKeyKind::Date:
      // A wrong form and a SeekText that gives nothing end in the same message.
      if (DateValue(value)) {
        if (std::optional<std::string> text = SeekText(*in.Tag, in.Kind, value)) {
          key = std::move(*text);
          return key;
        }
      }
      error = QuotedValue(value) + " is not a date (YYYY-MM-DD)";
      return std::nullopt;
    default: {
      // Every code page holds ASCII as it is.
      if (IsAscii(value)) return value;
      std::string bad;
      // key may still hold the text of the value before, and the encoded bytes are added at its
      // end.
      key.clear();
      if (AppendEncoded(value, in.Codepage, key, bad)) return key;
      error = NotInCodepage(bad, value, in.Codepage);
      return std::nullopt;
    }
  }
}

}  // namespace keyscope
