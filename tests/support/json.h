// JSON for tests, read by nlohmann-json: the fixture manifests and the
// command line's --json output.
//
// The manifests write raw key bytes as \u0080..\u00FF escapes; ReadJson
// gives each such escape back as that single byte, and every other string as
// its UTF-8 text. ParseJson (for --json output) gives all strings as UTF-8.
#pragma once

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keyscope::testing {

struct Json {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;  // a string's value, or a number's JSON text
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;  // in document order

  // Declared here, defined after the class: the members' pairs need Json
  // complete before anything destroys or copies one.
  Json();
  Json(const Json&);
  Json(Json&&) noexcept;
  Json& operator=(const Json&);
  Json& operator=(Json&&) noexcept;
  ~Json();

  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  const Json* Find(std::string_view key) const;
  // A missing member reads as null.
  const Json& operator[](std::string_view key) const;
  const Json& operator[](size_t i) const { return items.at(i); }
  size_t size() const { return kind == kArray ? items.size() : members.size(); }
  bool IsNull() const { return kind == kNull; }
  // True, or a number other than zero.
  bool Truthy() const { return kind == kBool ? boolean : kind == kNumber && number != 0; }
  int64_t Int() const { return static_cast<int64_t>(number); }
  // The items of an array of numbers.
  std::vector<int32_t> Ints() const {
    std::vector<int32_t> out;
    for (const Json& j : items) out.push_back(static_cast<int32_t>(j.number));
    return out;
  }
};

inline Json::Json() = default;
inline Json::Json(const Json&) = default;
inline Json::Json(Json&&) noexcept = default;
inline Json& Json::operator=(const Json&) = default;
inline Json& Json::operator=(Json&&) noexcept = default;
inline Json::~Json() = default;

inline const Json* Json::Find(std::string_view key) const {
  for (const auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

inline const Json& Json::operator[](std::string_view key) const {
  static const Json none;
  const Json* v = Find(key);
  return v ? *v : none;
}

namespace json_detail {

// The manifests' byte escapes: \u0080..\u00FF become the private-use code
// points U+F780..U+F7FF before parsing, and those single bytes after it.
inline std::string MarkByteEscapes(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 >= raw.size()) {
      out += raw[i];
      continue;
    }
    std::string_view esc = raw.substr(i, 6);
    if (esc.size() == 6 && esc[1] == 'u' && esc.substr(2, 2) == "00" &&
        std::string_view("89abcdefABCDEF").find(esc[4]) != std::string_view::npos) {
      out += "\\uF7";
      out += esc.substr(4, 2);
      i += 5;
    } else {
      out += raw.substr(i, 2);  // any other escape, kept whole
      ++i;
    }
  }
  return out;
}

inline std::string UnmarkByteEscapes(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    if (b(i) == 0xEF && i + 2 < s.size() && (b(i + 1) == 0x9E || b(i + 1) == 0x9F) &&
        (b(i + 2) & 0xC0) == 0x80) {
      out += static_cast<char>(0x80 + (((b(i + 1) & 1) << 6) | (b(i + 2) & 0x3F)));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

inline Json Convert(const nlohmann::ordered_json& j, bool bytes) {
  Json v;
  if (j.is_boolean()) {
    v.kind = Json::kBool;
    v.boolean = j.get<bool>();
  } else if (j.is_number()) {
    v.kind = Json::kNumber;
    v.number = j.get<double>();
    v.text = j.dump();
  } else if (j.is_string()) {
    v.kind = Json::kString;
    v.text = bytes ? UnmarkByteEscapes(j.get<std::string>()) : j.get<std::string>();
  } else if (j.is_array()) {
    v.kind = Json::kArray;
    for (const auto& item : j) v.items.push_back(Convert(item, bytes));
  } else if (j.is_object()) {
    v.kind = Json::kObject;
    for (const auto& [k, item] : j.items()) v.members.emplace_back(k, Convert(item, bytes));
  }
  return v;
}

inline std::optional<Json> Parse(std::string_view text, bool bytes) {
  std::string input = bytes ? MarkByteEscapes(text) : std::string(text);
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(input, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return Convert(j, bytes);
}

}  // namespace json_detail

// The document, or nullopt when the text is not one valid JSON value.
inline std::optional<Json> ParseJson(std::string_view text) {
  return json_detail::Parse(text, false);
}

// Reads a manifest into out (byte escapes as bytes); false when the file is
// missing or not JSON.
inline bool ReadJsonFile(const std::string& path, Json& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  std::optional<Json> doc = json_detail::Parse(ss.str(), true);
  if (!doc) return false;
  out = std::move(*doc);
  return true;
}

// The parsed manifest, or a null value when it is missing or not JSON.
inline Json ReadJson(const std::string& path) {
  Json out;
  if (!ReadJsonFile(path, out)) return Json();
  return out;
}

}  // namespace keyscope::testing
