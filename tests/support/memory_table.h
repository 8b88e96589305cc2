// A data table held in memory, for the expression tests, fuzzer and bench:
// fields are declared, records appended as their raw bytes, and Move sets the
// current record. Nothing touches a file.
//
//   MemoryTable t("PEOPLE");
//   t.Field("NAME", 'C', 10).Field("AMOUNT", 'N', 8, 2);
//   t.Append({"Smith", "12.50"});
//   t.Move(kMoveFirst);
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/table_file.h"
#include "engine/core/index_tag.h"

namespace keyscope::testing {

class MemoryTable : public TTableFile {
 public:
  explicit MemoryTable(std::string name) : TTableFile(name + ".DBF", 0) {}

  MemoryTable& Field(const std::string& name, char type, int length, int decimals = 0) {
    std::string d(kFieldDescriptorSize, '\0');
    std::memcpy(d.data() + kFieldName, name.data(), std::min<size_t>(name.size(), 10));
    d[kFieldType] = type;
    const uint32_t offset = RecordLength == 0 ? 1 : RecordLength;
    for (int i = 0; i < 4; ++i) d[kFieldOffset + i] = static_cast<char>(offset >> (8 * i));
    d[kFieldLength] = static_cast<char>(length);
    d[kFieldDecimals] = static_cast<char>(decimals);
    Fields += d;
    ++FieldCount;
    FieldFlags.push_back('\0');
    RecordLength = static_cast<uint16_t>(offset + static_cast<uint32_t>(length));
    lengths_.push_back(length);
    types_.push_back(type);
    return *this;
  }

  // Values laid out by type (N and F right-aligned, others left-aligned, cut
  // or padded with blanks); raw values are taken as they are.
  MemoryTable& Append(const std::vector<std::string>& values, bool deleted = false) {
    std::string rec(1, deleted ? '*' : ' ');
    for (size_t f = 0; f < lengths_.size(); ++f) {
      const size_t len = static_cast<size_t>(lengths_[f]);
      std::string v = f < values.size() ? values[f] : std::string();
      v.resize(std::min(v.size(), len));
      const std::string pad(len - v.size(), ' ');
      rec += (types_[f] == 'N' || types_[f] == 'F') ? pad + v : v + pad;
    }
    records_.push_back(rec);
    RecCount = static_cast<int32_t>(records_.size());
    return *this;
  }
  // A record given as its bytes after the deletion flag.
  MemoryTable& AppendRaw(const std::string& bytes, bool deleted = false) {
    std::string rec(1, deleted ? '*' : ' ');
    rec += bytes;
    rec.resize(RecordLength, ' ');
    records_.push_back(rec);
    RecCount = static_cast<int32_t>(records_.size());
    return *this;
  }

  int32_t Move(int32_t code) override {
    int32_t target = RecNo;
    if (code == kMoveFirst)
      target = 1;
    else if (code == kMoveLast)
      target = RecCount;
    else if (code == kMoveNext)
      target = RecNo + 1;
    else if (code == kMovePrior)
      target = RecNo - 1;
    else if (code > 0)
      target = code;
    if (target < 1 || target > RecCount) {
      Eof = true;
      RecNo = 0;
      RecordBuffer.clear();
      return 0;
    }
    Eof = false;
    RecNo = target;
    RecordBuffer.assign(records_[static_cast<size_t>(target - 1)]);
    return RecNo;
  }

  bool MemoText(int fieldIndex, std::string& out) override {
    if (Memo) return Memo(fieldIndex, out);
    out.clear();
    return false;
  }
  std::function<bool(int, std::string&)> Memo;

 private:
  std::vector<int> lengths_;
  std::vector<char> types_;
  std::vector<std::string> records_;
};

}  // namespace keyscope::testing
