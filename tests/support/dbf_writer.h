// A tiny dBase III table writer for tests: declare fields, append records,
// write the file.
//
//   DbfWriter w;
//   w.Field("NAME", 'C', 10).Field("AMOUNT", 'N', 8, 2).Field("BORN", 'D', 8);
//   w.Record({"Smith", "12.50", "19991231"});
//   w.Record({"Jones", "-1", ""}, /*deleted=*/true);
//   w.Write(dir.file("PEOPLE.DBF"));
//
// Values are laid out by type: N and F right-aligned, everything else
// left-aligned; blanks fill, longer values are cut. Missing values are blank.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/file_bytes.h"

namespace keyscope::testing {

class DbfWriter {
 public:
  struct FieldDef {
    std::string name;
    char type;
    int length;
    int decimals;
  };

  DbfWriter& Field(std::string name, char type, int length, int decimals = 0) {
    fields_.push_back({std::move(name), type, length, decimals});
    recordLength_ += length;
    return *this;
  }

  DbfWriter& Record(const std::vector<std::string>& values, bool deleted = false) {
    std::string rec(1, deleted ? '*' : ' ');
    for (size_t f = 0; f < fields_.size(); ++f) {
      const FieldDef& d = fields_[f];
      std::string v = f < values.size() ? values[f] : std::string();
      if (v.size() > static_cast<size_t>(d.length)) v.resize(static_cast<size_t>(d.length));
      std::string pad(static_cast<size_t>(d.length) - v.size(), ' ');
      rec += (d.type == 'N' || d.type == 'F') ? pad + v : v + pad;
    }
    return RawRecord(rec);
  }

  // A record given whole, flag byte included (cut or blank-filled to length).
  DbfWriter& RawRecord(std::string bytes) {
    bytes.resize(static_cast<size_t>(recordLength_), ' ');
    records_ += bytes;
    ++count_;
    return *this;
  }

  uint32_t RecordCount() const { return count_; }
  int RecordLength() const { return recordLength_; }
  int HeaderLength() const { return 32 + 32 * static_cast<int>(fields_.size()) + 1; }

  // The whole file: header, descriptors, terminator, records, end mark 0x1A.
  std::string Bytes() const {
    std::string out(32, '\0');
    out[0] = static_cast<char>(version);
    out[1] = 99, out[2] = 12, out[3] = 31;
    Put32(out, 4, count_);
    Put16(out, 8, static_cast<uint16_t>(HeaderLength()));
    Put16(out, 10, static_cast<uint16_t>(recordLength_));
    out[28] = static_cast<char>(tableFlags);
    out[29] = static_cast<char>(codepageMark);
    for (const FieldDef& d : fields_) {
      std::string desc(32, '\0');
      desc.replace(0, std::min<size_t>(d.name.size(), 10), d.name.substr(0, 10));
      desc[11] = d.type;
      desc[16] = static_cast<char>(d.length);
      desc[17] = static_cast<char>(d.decimals);
      out += desc;
    }
    out += '\x0D';
    out += records_;
    out += '\x1A';
    return out;
  }

  void Write(const std::string& path) const { WriteBytes(path, Bytes()); }

  uint8_t version = 0x03;
  uint8_t tableFlags = 0;
  uint8_t codepageMark = 0;  // byte 29: the table's code page

 private:
  static void Put16(std::string& s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
  }
  static void Put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }

  std::vector<FieldDef> fields_;
  int recordLength_ = 1;
  uint32_t count_ = 0;
  std::string records_;
};

}  // namespace keyscope::testing
