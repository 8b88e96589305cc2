#include "app/output/key_listing.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "engine/api/inspect.h"
#include "engine/core/index_file.h"

namespace keyscope {

void AppendJsonString(std::string_view s, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // What needs no escape goes in one append.
    size_t end = i;
    while (end < s.size() && static_cast<uint8_t>(s[end]) >= 0x20 && s[end] != '"' &&
           s[end] != '\\')
      ++end;
    out.append(s.data() + i, end - i);
    if (end == s.size()) break;
    const char c = s[end];
    i = end + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[static_cast<uint8_t>(c) >> 4];
        out += kHex[static_cast<uint8_t>(c) & 15];
    }
  }
  out += '"';
}

namespace {

// A character key of printable ASCII without quote or backslash shows as its
// own bytes in every code page and needs no JSON escape.
bool PlainAscii(std::string_view key) {
  for (const char c : key) {
    if (static_cast<uint8_t>(c - 0x20) >= 0x5F || c == '"' || c == '\\') return false;
  }
  return true;
}

template <class T>
void AppendDecimal(T value, std::string& out) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

}  // namespace

void AppendJsonNumber(double d, std::string& out) {
  constexpr double kExact = 9007199254740992.0;  // 2^53: every integer up to it is exact
  if (!std::isfinite(d)) {
    out += "null";
  } else if (d == std::floor(d) && std::fabs(d) <= kExact) {
    AppendDecimal(static_cast<int64_t>(d), out);
  } else {
    char buf[64];  // the JSON library's own shortest form of a double
    char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, end);
  }
}

void AppendJsonNumber(std::string_view text, std::string& out) {
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  AppendJsonNumber(d, out);
}

int64_t ListKeys(TIndexTag& tag, const TKeyListing& how, std::string& out,
                 const std::function<void(std::string&)>& flush, size_t flushAt) {
  const TKeyDisplay& display = tag.KeyDisplay();
  const char fill = tag.KeyFill();
  const int32_t step = how.Reverse ? kMovePrior : kMoveNext;
  TDecodedKey decoded;
  std::string stored;
  // The hexadecimal of a character key's filler, for the part a key lost.
  std::string fillHex;
  if (how.Kind == TKeyKind::Text && tag.KeyLength > 0)
    AppendHex(std::string(static_cast<size_t>(tag.KeyLength), fill), fillHex);
  std::vector<char> line(64 + 3 * fillHex.size());
  int64_t n = 0;
  out.reserve(flushAt + 4096);  // appends seldom grow it
  // The index lock is held for a run of moves, never while the output is
  // written (a reader that stops reading must not stop the programs that
  // share the file); each run finds its place again when they changed it.
  constexpr int kMovesPerLock = 256;
  std::optional<TIndexLock> lock;
  lock.emplace(tag.TagFile, false);
  int moves = 0;
  for (int32_t r = WalkStart(tag, how.Reverse); r != 0; r = tag.Move(step)) {
    if (++moves == kMovesPerLock) {
      moves = 0;
      lock.reset();
      lock.emplace(tag.TagFile, false);
    }
    const std::string_view key = tag.CurKey;
    const bool plain = how.Kind == TKeyKind::Text && PlainAscii(key);
    if (how.Json && plain && key.size() <= fillHex.size() / 2) {
      // The common case written straight into one line: the key as it is,
      // its stored bytes as the key and the filler up to the key length.
      char* to = line.data();
      const auto put = [&to](std::string_view s) {
        std::memcpy(to, s.data(), s.size());
        to += s.size();
      };
      if (n > 0) *to++ = ',';
      put("{\"recno\":");
      to = std::to_chars(to, to + 12, tag.CurRecNo).ptr;
      put(",\"key\":\"");
      put(key);
      put("\",\"hex\":\"");
      to = WriteHex(key, to);
      put(std::string_view(fillHex).substr(2 * key.size()));
      put("\"}");
      out.append(line.data(), static_cast<size_t>(to - line.data()));
    } else if (how.Json) {
      if (n > 0) out += ',';
      out += "{\"recno\":";
      AppendDecimal(tag.CurRecNo, out);
      out += ",\"key\":";
      // A number goes to JSON as its value; the shortest text of a double
      // would read back as the same double.
      DecodeKeyInto(display, how.Kind, tag.CurKey, how.Codepage, decoded);
      if (decoded.As == TShownAs::Number)
        AppendJsonNumber(decoded.Number, out);
      else
        AppendJsonString(decoded.Text, out);
      out += ",\"hex\":\"";
      stored.clear();
      AppendStoredBytes(display, how.Kind, tag.KeyLength, tag.CurKey, fill, stored);
      AppendHex(stored, out);
      out += "\"}";
    } else {
      std::string_view shown = key;
      bool hex = false;
      if (!plain) {
        DecodeKeyInto(display, how.Kind, tag.CurKey, how.Codepage, decoded);
        shown = decoded.Text;
        hex = decoded.As == TShownAs::Bytes;
      }
      char num[16];
      auto res = std::to_chars(num, num + sizeof num, tag.CurRecNo);
      const auto width = static_cast<size_t>(res.ptr - num);
      if (width < 10) out.append(10 - width, ' ');
      out.append(num, res.ptr);
      out += "  ";
      if (hex) out += "0x";
      out += shown;
      out += '\n';
    }
    ++n;
    if (out.size() >= flushAt) {
      lock.reset();
      flush(out);
      lock.emplace(tag.TagFile, false);
      moves = 0;
    }
  }
  lock.reset();
  (void)tag.Flush();  // a walk writes nothing
  return n;
}

void AppendSeekAnswer(std::string_view value, int32_t recNo, bool json, std::string& out) {
  char buf[32];
  char* end = buf;
  if (json) {
    out += "{\"value\":";
    AppendJsonString(value, out);
    constexpr std::string_view kRecNo = ",\"recno\":";
    end = std::copy(kRecNo.begin(), kRecNo.end(), end);
    if (recNo != 0)
      end = std::to_chars(end, buf + sizeof buf, recNo).ptr;
    else
      end = std::copy_n("null", 4, end);
    *end++ = '}';
  } else if (recNo != 0) {
    end = std::to_chars(end, buf + sizeof buf, recNo).ptr;
  } else {
    *end++ = '-';
  }
  *end++ = '\n';
  out.append(buf, static_cast<size_t>(end - buf));
}

}  // namespace keyscope
