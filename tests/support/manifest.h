// The fixture manifests in one form: a small JSON reader, and every tag of
// the peer and real fixture sets with its definition and the record order
// that the writing program (and the independent readers) saw.
//
// Strings come back as bytes: the manifests write each byte 0x00-0xFF as the
// code point U+0000-U+00FF, so code points above 0xFF (which only occur in
// notes) become '?'.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace keyscope::testing {

struct ManifestValue {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<ManifestValue> items;
  std::map<std::string, ManifestValue> members;

  bool Has(const std::string& key) const { return members.count(key) != 0; }
  const ManifestValue& operator[](const std::string& key) const {
    static const ManifestValue none;
    auto it = members.find(key);
    return it == members.end() ? none : it->second;
  }
  const ManifestValue& operator[](size_t i) const { return items.at(i); }
  int64_t Int() const { return static_cast<int64_t>(number); }
  bool True() const { return kind == kBool && boolean; }
};

class ManifestParser {
 public:
  explicit ManifestParser(std::string text) : s_(std::move(text)) {}

  // False on malformed JSON.
  bool Parse(ManifestValue& out) {
    if (!Value(out, 0)) return false;
    Blank();
    return p_ == s_.size();
  }

 private:
  void Blank() {
    while (p_ < s_.size() &&
           (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t')) {
      ++p_;
    }
  }
  bool Eat(char c) {
    Blank();
    if (p_ < s_.size() && s_[p_] == c) return ++p_, true;
    return false;
  }
  bool Word(const char* w) {
    const std::string word(w);
    if (s_.compare(p_, word.size(), word) != 0) return false;
    p_ += word.size();
    return true;
  }
  static void Put(std::string& out, uint32_t cp) {
    out += cp <= 0xFF ? static_cast<char>(cp) : '?';
  }
  bool Hex4(uint32_t& cp) {
    if (p_ + 4 > s_.size()) return false;
    cp = static_cast<uint32_t>(std::strtoul(s_.substr(p_, 4).c_str(), nullptr, 16));
    p_ += 4;
    return true;
  }
  bool String(std::string& out) {
    if (!Eat('"')) return false;
    while (p_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[p_++]);
      if (c == '"') return true;
      if (c == '\\') {
        if (p_ >= s_.size()) return false;
        const char e = s_[p_++];
        switch (e) {
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          case 'r':
            out += '\r';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'u': {
            uint32_t cp = 0;
            if (!Hex4(cp)) return false;
            if (cp >= 0xD800 && cp < 0xDC00 && Word("\\u")) {  // a surrogate pair
              uint32_t low = 0;
              if (!Hex4(low)) return false;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            Put(out, cp);
            break;
          }
          default:
            out += e;
        }
      } else if (c < 0x80) {
        out += static_cast<char>(c);
      } else {  // UTF-8
        int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
        uint32_t cp = c & (0x3F >> more);
        while (more-- > 0 && p_ < s_.size())
          cp = (cp << 6) | (static_cast<unsigned char>(s_[p_++]) & 0x3F);
        Put(out, cp);
      }
    }
    return false;
  }
  bool Value(ManifestValue& v, int depth) {
    if (depth > 64) return false;
    Blank();
    if (p_ >= s_.size()) return false;
    const char c = s_[p_];
    if (c == '{') {
      ++p_;
      v.kind = ManifestValue::kObject;
      if (Eat('}')) return true;
      do {
        std::string key;
        Blank();
        if (!String(key) || !Eat(':') || !Value(v.members[key], depth + 1)) return false;
      } while (Eat(','));
      return Eat('}');
    }
    if (c == '[') {
      ++p_;
      v.kind = ManifestValue::kArray;
      if (Eat(']')) return true;
      do {
        v.items.emplace_back();
        if (!Value(v.items.back(), depth + 1)) return false;
      } while (Eat(','));
      return Eat(']');
    }
    if (c == '"') {
      v.kind = ManifestValue::kString;
      return String(v.text);
    }
    if (Word("true")) return v.kind = ManifestValue::kBool, v.boolean = true, true;
    if (Word("false")) return v.kind = ManifestValue::kBool, true;
    if (Word("null")) return true;
    const size_t start = p_;
    while (p_ < s_.size() && std::string("+-0123456789.eE").find(s_[p_]) != std::string::npos) ++p_;
    if (p_ == start) return false;
    v.kind = ManifestValue::kNumber;
    v.text = s_.substr(start, p_ - start);
    v.number = std::strtod(v.text.c_str(), nullptr);
    return true;
  }

  std::string s_;
  size_t p_ = 0;
};

// The parsed file; a null value when it is missing or malformed.
inline ManifestValue ReadManifest(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  ManifestValue v;
  if (!ManifestParser(ss.str()).Parse(v)) return ManifestValue();
  return v;
}

// One tag of a fixture index file, as its manifest records it.
struct FixtureTag {
  std::string Name;
  std::string KeyExpr;
  std::string ForExpr;
  char KeyType = 'C';
  bool Unique = false;
  bool Descending = false;
  std::string Collation;  // CDX: MACHINE, GENERAL, ...; empty elsewhere
  bool Binary = false;    // a Visual FoxPro bitmap tag
  bool Stale = false;     // the index no longer matches its table
  int64_t KeyCount = 0;
  // Record numbers in the order a walk from the first to the last key
  // visits them, complete (OrderComplete) or only its ends with the SHA-1
  // of the whole order (Sha1Order; see below).
  std::vector<int32_t> Order;
  bool OrderComplete = true;
  std::vector<int32_t> OrderHead, OrderTail;
  std::string Sha1Order;  // lower-case hex SHA-1 of the comma-joined decimal numbers
  // The real set records the order of the keys as stored; for a descending
  // CDX tag that is the reverse of the walk.
  bool StoredOrderReversed = false;
  bool NullableKey = false;  // Visual FoxPro: every key has a leading null-flag byte
  // Some entries' keys as the writer stored them (character keys with their
  // padding; CDX numbers and dates as big-endian ordered doubles; NTX numbers
  // as their stored text; NDX and MDX numbers and dates as in their files).
  struct KeySample {
    int32_t RecNo;
    std::string Bytes;
  };
  std::vector<KeySample> Keys;
};

struct FixtureIndex {
  std::string Set;     // "peer" or "real"
  std::string Format;  // "NTX", "NDX", "MDX", "CDX"
  std::filesystem::path IndexFile;
  std::filesystem::path TableFile;
  std::vector<FixtureTag> Tags;
};

inline std::vector<int32_t> RecNoList(const ManifestValue& list) {
  std::vector<int32_t> out;
  for (const ManifestValue& r : list.items) out.push_back(static_cast<int32_t>(r.Int()));
  return out;
}

inline std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// The CDX form of a double given by its bits: big-endian, the sign bit set
// for values of 0 or more, every bit inverted for negative values.
inline std::string CdxOrderedDouble(uint64_t bits) {
  bits = (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, bits >>= 8)
    out[static_cast<size_t>(i)] = static_cast<char>(bits & 0xFF);
  return out;
}

inline uint64_t DoubleBits(double v) {
  uint64_t bits;
  static_assert(sizeof bits == sizeof v);
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// A key of the Harbour manifest as stored in a CDX or NTX file; empty when
// the entry does not give it.
inline std::string HarbourKeyBytes(const ManifestValue& k, bool cdx) {
  if (k.Has("hex")) return FromHex(k["hex"].text);
  if (k.Has("ieee")) {
    if (!cdx) return k["ntx_text"].text;
    return CdxOrderedDouble(std::strtoull(k["ieee"].text.c_str(), nullptr, 16));
  }
  if (k.Has("jd"))
    return cdx ? CdxOrderedDouble(DoubleBits(static_cast<double>(k["jd"].Int()))) : k["val"].text;
  return k["val"].text;  // logical keys
}

inline std::string UpperAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The index files of one manifest: Harbour's CDX and NTX files, xBase64's
// NDX and MDX files (both in peer/), or the original products' (real/).
inline std::vector<FixtureIndex> HarbourIndexes() {
  std::vector<FixtureIndex> out;
  const std::filesystem::path peer = FixtureDir() / "peer";
  const ManifestValue harbour = ReadManifest(peer / "manifest.json");
  for (const ManifestValue& f : harbour["indexes"].items) {
    FixtureIndex x{
        "peer", UpperAscii(f["format"].text), peer / f["file"].text, peer / f["table"].text, {}};
    for (const ManifestValue& t : f["tags"].items) {
      FixtureTag tag;
      tag.Name = t["name"].text;
      tag.KeyExpr = t["key"].text;
      tag.ForExpr = t["for"].text;
      tag.KeyType = t["key_type"].text.empty() ? 'C' : t["key_type"].text[0];
      tag.Unique = t["unique"].True();
      tag.Descending = t["descending"].True();
      tag.KeyCount = t["key_count"].Int();
      tag.Order = RecNoList(t["recnos"]);
      for (const ManifestValue& k : t["keys"].items) {
        tag.Keys.push_back(
            {static_cast<int32_t>(k["rec"].Int()), HarbourKeyBytes(k, x.Format == "CDX")});
      }
      x.Tags.push_back(std::move(tag));
    }
    out.push_back(std::move(x));
  }
  return out;
}

inline std::vector<FixtureIndex> Xbase64Indexes() {
  std::vector<FixtureIndex> out;
  const std::filesystem::path peer = FixtureDir() / "peer";
  const ManifestValue xbase64 = ReadManifest(peer / "manifest-ndx-mdx.json");
  for (const ManifestValue& f : xbase64["files"].items) {
    FixtureIndex x{
        "peer", UpperAscii(f["format"].text), peer / f["file"].text, peer / f["table"].text, {}};
    for (const ManifestValue& t : f["tags"].items) {
      FixtureTag tag;
      tag.Name = t["name"].text;
      tag.KeyExpr = t["key_expr"].text;
      tag.ForExpr = t["for_expr"].text;
      tag.KeyType = t["key_type"].text.empty() ? 'C' : t["key_type"].text[0];
      tag.Unique = t["unique"].True();
      tag.Descending = t["descending"].True();
      tag.KeyCount = t["key_count"].Int();
      tag.Order = RecNoList(t["recnos"]);
      for (const ManifestValue& k : t["first_keys"].items) {
        tag.Keys.push_back({static_cast<int32_t>(k["recno"].Int()), FromHex(k["hex"].text)});
      }
      x.Tags.push_back(std::move(tag));
    }
    out.push_back(std::move(x));
  }
  return out;
}

inline std::vector<FixtureIndex> ProductIndexes() {
  std::vector<FixtureIndex> out;
  const std::filesystem::path real = FixtureDir() / "real";
  const ManifestValue products = ReadManifest(real / "manifest.json");
  for (const ManifestValue& f : products["files"].items) {
    FixtureIndex x{"real", UpperAscii(f["format"].text), real / f["path"].text, {}, {}};
    for (const ManifestValue& c : f["companions"].items) {
      const std::string& p = c["path"].text;
      if (p.size() > 4 && UpperAscii(p.substr(p.size() - 4)) == ".DBF") x.TableFile = real / p;
    }
    for (const ManifestValue& t : f["tags"].items) {
      FixtureTag tag;
      tag.Name = t["name"].text;
      tag.KeyExpr = t["key_expr"].text;
      tag.ForExpr = t["for_expr"].text;
      tag.KeyType = t["key_type"].text.empty() ? 'C' : t["key_type"].text[0];
      tag.Unique = t["unique"].True();
      tag.Descending = t["descending"].True();
      tag.Collation = t["collation"].text;
      tag.Binary = t["signature"].Int() == 5;
      tag.Stale = !t["dbf_check"]["all_match"].True();
      tag.KeyCount = t["key_count"].Int();
      if (t.Has("record_order")) {
        tag.Order = RecNoList(t["record_order"]);
      } else {
        tag.OrderComplete = false;
        tag.OrderHead = RecNoList(t["record_order_head"]);
        tag.OrderTail = RecNoList(t["record_order_tail"]);
      }
      tag.Sha1Order = t["record_order_sha1"].text;
      tag.StoredOrderReversed = x.Format == "CDX" && tag.Descending;
      tag.NullableKey = t["nullable_key_prefix"].True();
      for (const ManifestValue& k : t["keys_sample"].items) {
        tag.Keys.push_back({static_cast<int32_t>(k["recno"].Int()), FromHex(k["key_hex"].text)});
      }
      x.Tags.push_back(std::move(tag));
    }
    out.push_back(std::move(x));
  }
  return out;
}

// An index file of the fixture sets, found by listing the directories (which
// is quick; the manifests are read only by FindFixtureIndex).
struct FixtureFile {
  std::string Set;     // "peer" or "real"
  std::string Format;  // "NTX", "NDX", "MDX", "CDX"
  std::filesystem::path Path;
};

inline std::vector<FixtureFile> FixtureFiles() {
  std::vector<FixtureFile> out;
  if (!HaveFixtures()) return out;
  auto scan = [&](const std::string& set, const std::filesystem::path& dir) {
    std::error_code ec;
    std::vector<std::filesystem::path> paths;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      const std::string ext = UpperAscii(p.extension().string());
      if (ext == ".NTX" || ext == ".NDX" || ext == ".MDX" || ext == ".CDX") {
        out.push_back({set, ext.substr(1), p});
      }
    }
  };
  scan("peer", FixtureDir() / "peer");
  for (const char* f : {"cdx", "mdx", "ndx", "ntx"}) scan("real", FixtureDir() / "real" / f);
  return out;
}

// The manifest entry of a fixture file, read from its manifest once per
// process; null when the manifest does not describe it.
inline const FixtureIndex* FindFixtureIndex(const FixtureFile& f) {
  static std::map<std::string, std::vector<FixtureIndex>> loaded;
  const std::string which = f.Set == "real"                            ? "real"
                            : (f.Format == "NDX" || f.Format == "MDX") ? "xbase64"
                                                                       : "harbour";
  auto it = loaded.find(which);
  if (it == loaded.end()) {
    it = loaded
             .emplace(which, which == "real"      ? ProductIndexes()
                             : which == "xbase64" ? Xbase64Indexes()
                                                  : HarbourIndexes())
             .first;
  }
  for (const FixtureIndex& x : it->second) {
    if (x.IndexFile == f.Path) return &x;
  }
  return nullptr;
}

}  // namespace keyscope::testing
