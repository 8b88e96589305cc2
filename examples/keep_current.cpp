// A host that writes a table through its own code and keeps the table's
// index current with the two record maintenance calls of the keyscope
// embedding API.
//
//   keep_current TABLE.dbf INDEX RECNO FIELD VALUE
//
// Writes VALUE into character or numeric field FIELD of record RECNO, as any
// DBF library would (the bytes of the record, in place), between
// Index::BeforeChange and Index::AfterChange, then prints the record number
// that a seek of VALUE finds in each tag whose key is FIELD.
#include <keyscope/keyscope.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace api = keyscope::api;

namespace {

uint32_t Le(const unsigned char* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The host's own table writer: the field's bytes in record recNo, padded
// the way dBase pads them. False when there is no such record or field.
bool WriteField(const std::string& table, int32_t recNo, const std::string& field,
                const std::string& value) {
  std::fstream f(table, std::ios::binary | std::ios::in | std::ios::out);
  unsigned char head[32];
  if (!f.read(reinterpret_cast<char*>(head), 32)) return false;
  const uint32_t count = Le(head + 4, 4), headerLength = Le(head + 8, 2),
                 recordLength = Le(head + 10, 2);
  if (recNo < 1 || static_cast<uint32_t>(recNo) > count) return false;
  uint32_t offset = 1;
  for (uint32_t at = 32; at + 32 <= headerLength; at += 32) {
    unsigned char d[32];
    if (!f.seekg(at) || !f.read(reinterpret_cast<char*>(d), 32) || d[0] == 0x0D) break;
    const std::string name(reinterpret_cast<const char*>(d),
                           strnlen(reinterpret_cast<char*>(d), 11));
    const uint32_t length = d[16];
    if (name == field) {
      std::string bytes = value.substr(0, length);
      const std::string pad(length - bytes.size(), ' ');
      bytes = d[11] == 'N' ? pad + bytes : bytes + pad;
      f.seekp(headerLength + (recNo - 1) * recordLength + offset);
      return static_cast<bool>(f.write(bytes.data(), static_cast<std::streamsize>(length)));
    }
    offset += length;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: keep_current TABLE.dbf INDEX RECNO FIELD VALUE\n";
    return 2;
  }
  const std::string table = argv[1], indexPath = argv[2], field = argv[4], value = argv[5];
  const int32_t recNo = std::stoi(argv[3]);
  try {
    std::unique_ptr<api::Index> index =
        api::Index::Open(indexPath, {.Table = table, .Write = true}).Value();
    index->BeforeChange(recNo).Value();  // the keys the record has now
    if (!WriteField(table, recNo, field, value)) {
      std::cerr << "keep_current: no record " << recNo << " or field " << field << "\n";
      return 2;
    }
    index->AfterChange(recNo).Value();  // every tag follows the record
    for (api::Tag* tag : index->Tags()) {
      if (tag->KeyExpr() != field) continue;
      const std::optional<int32_t> found = tag->Seek(value).Value();
      std::cout << "tag " << tag->Name() << ": seek \"" << value << "\": record "
                << (found ? std::to_string(*found) : std::string("none")) << "\n";
    }
  } catch (const api::Exception& e) {
    std::cerr << "keep_current: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
