// The floor under a single-tag build, as a whole process: read every record
// of a .dbf table, take one field's bytes with the record number, sort the
// pairs by key then record number, and write them out in 512-byte pages.
// No index format, no expression: what any build of that field must do.
//
// Usage: read_sort_write TABLE.dbf FIELD OUT
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint32_t Le(const unsigned char* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: read_sort_write TABLE.dbf FIELD OUT\n");
    return 2;
  }
  FILE* in = std::fopen(argv[1], "rb");
  if (in == nullptr) return 2;
  unsigned char head[32];
  if (std::fread(head, 1, 32, in) != 32) return 2;
  const uint32_t records = Le(head + 4, 4), headerLength = Le(head + 8, 2),
                 recordLength = Le(head + 10, 2);
  // The field's place in the record, from the descriptors.
  uint32_t offset = 1, width = 0;
  for (uint32_t at = 32; at + 32 <= headerLength; at += 32) {
    unsigned char d[32];
    if (std::fread(d, 1, 32, in) != 32 || d[0] == 0x0D) break;
    if (std::strncmp(reinterpret_cast<char*>(d), argv[2], 11) == 0) {
      width = d[16];
      break;
    }
    offset += d[16];
  }
  if (width == 0 || width > 250) return 2;
  const size_t size = width + 4;  // key bytes, then the record number big-endian
  std::vector<unsigned char> pairs(size_t{records} * size);
  std::vector<unsigned char> chunk(size_t{recordLength} * 65536);
  std::fseek(in, static_cast<long>(headerLength), SEEK_SET);
  for (uint32_t r = 0; r < records;) {
    const uint32_t n = std::min<uint32_t>(65536, records - r);
    if (std::fread(chunk.data(), recordLength, n, in) != n) return 2;
    for (uint32_t i = 0; i < n; ++i, ++r) {
      unsigned char* p = pairs.data() + size_t{r} * size;
      std::memcpy(p, chunk.data() + size_t{i} * recordLength + offset, width);
      const uint32_t recNo = r + 1;
      p[width] = static_cast<unsigned char>(recNo >> 24);
      p[width + 1] = static_cast<unsigned char>(recNo >> 16);
      p[width + 2] = static_cast<unsigned char>(recNo >> 8);
      p[width + 3] = static_cast<unsigned char>(recNo);
    }
  }
  std::fclose(in);
  std::vector<const unsigned char*> order(records);
  for (uint32_t r = 0; r < records; ++r) order[r] = pairs.data() + size_t{r} * size;
  std::sort(order.begin(), order.end(), [size](const unsigned char* a, const unsigned char* b) {
    return std::memcmp(a, b, size) < 0;
  });
  FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr) return 2;
  unsigned char page[512] = {};
  size_t used = 0;
  for (const unsigned char* p : order) {
    if (used + size > sizeof page) {
      if (std::fwrite(page, 1, sizeof page, out) != sizeof page) return 2;
      std::memset(page, 0, sizeof page);
      used = 0;
    }
    std::memcpy(page + used, p, size);
    used += size;
  }
  if (std::fwrite(page, 1, sizeof page, out) != sizeof page) return 2;
  return std::fclose(out) == 0 ? 0 : 2;
}
