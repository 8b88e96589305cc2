// keyscope-sample-table: writes the small dBase III table that the bundled
// samples are built on (samples/sample.dbf). The content is fixed, so the
// file is the same on every run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/platform.h"

namespace {

struct TField {
  const char* Name;
  char Type;
  uint8_t Length;
  uint8_t Decimals;
};

constexpr TField kFields[] = {
    {"NAME", 'C', 20, 0}, {"CITY", 'C', 15, 0}, {"AMOUNT", 'N', 10, 2}, {"BORN", 'D', 8, 0}};

struct TRecord {
  bool Deleted;
  const char* Name;
  const char* City;
  const char* Amount;  // as the table stores it, right-aligned
  const char* Born;    // YYYYMMDD, blank when empty
};

// The number of rows goes into the file header through std::size, so rows can be added here
// without other changes.
constexpr TRecord kRecords[] = {
    {false, "Miller, Anna", "Boston", "1250.00", "19710412"},
    {false, "Okafor, Chidi", "Lagos", "-75.50", "19880923"},
    {false, "Lindqvist, Eva", "Uppsala", "0.00", "19650101"},
    {false, "Tanaka, Hiro", "Osaka", "980.25", ""},
    {true, "Dubois, Marc", "Lyon", "15.00", "19920229"},
    {false, "Alvarez, Rosa", "Sevilla", "3100.75", "19790617"},
    {false, "miller, anna", "boston", "12.00", "20010830"},
    {false, "Novak, Petr", "Brno", "-1200.00", "19580305"},
    {false, "Haddad, Leila", "Beirut", "450.10", "19991231"},
    {false, "Schmidt, Jonas", "Bremen", "99.99", "20000101"},
    {false, "Okafor, Chidi", "Abuja", "310.00", "19880923"},
    {false, "Zhou, Mei", "Suzhou", "7800.00", "19830714"},
};

// Writes the low byte first: 161 in 2 bytes becomes A1 00.
void PutLe(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// resize pads a short text with blanks and cuts a long one, so the result is exactly width bytes.
std::string Left(const char* s, size_t width) {
  std::string t(s);
  t.resize(width, ' ');
  return t;
}

// "-75.50" in width 10 gets 4 blanks in front. The size test also keeps the unsigned subtraction
// from wrapping; a longer text keeps its first width characters.
std::string Right(const char* s, size_t width) {
  std::string t(s);
  return t.size() >= width ? t.substr(0, width) : std::string(width - t.size(), ' ') + t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: keyscope-sample-table OUTPUT.dbf\n");
    return 2;
  }
  const size_t fieldCount = std::size(kFields);
  // Starts at 1 for the deletion flag before the fields: 1 + 20 + 15 + 10 + 8 = 54.
  uint32_t recordLength = 1;
  for (const TField& f : kFields) recordLength += f.Length;
  // A 32-byte start, 32 bytes for each field and the closing 0x0D: 32 + 128 + 1 = 161.
  uint32_t headerLength = 32 + 32 * static_cast<uint32_t>(fieldCount) + 1;

  std::string out;
  out += '\x03';                  // dBase III without memo
  out += static_cast<char>(126);  // last update 2026-01-01
  out += '\x01';
  out += '\x01';
  // Deleted rows count too, so this is 12.
  PutLe(out, static_cast<uint32_t>(std::size(kRecords)), 4);
  PutLe(out, headerLength, 2);
  PutLe(out, recordLength, 2);
  // 12 bytes are written so far; these 20 fill the start of the header to 32.
  out.append(20, '\0');
  for (const TField& f : kFields) {
    std::string name(f.Name);
    // Names are zero-filled to 11 bytes, and the descriptor adds up to 11 + 1 + 4 + 1 + 1 + 14 =
    // 32.
    name.resize(11, '\0');
    out += name;
    out += f.Type;
    out.append(4, '\0');
    out += static_cast<char>(f.Length);
    out += static_cast<char>(f.Decimals);
    out.append(14, '\0');
  }
  out += '\x0D';
  // The widths below repeat the lengths in kFields and must change with them, or the records no
  // longer match recordLength.
  for (const TRecord& r : kRecords) {
    out += r.Deleted ? '*' : ' ';
    out += Left(r.Name, 20);
    out += Left(r.City, 15);
    out += Right(r.Amount, 10);
    out += Left(r.Born, 8);
  }
  out += '\x1A';

  keyscope::Platform& env = keyscope::Env();
  int32_t handle = env.CreateFile(argv[1]);
  bool ok = handle > 0;
  // A write may take fewer bytes than asked, so the loop goes on from at; a result of 0 or less
  // ends it as a failure.
  for (size_t at = 0; ok && at < out.size();) {
    int32_t n = env.Write(handle, out.data() + at,
                          static_cast<uint32_t>(std::min<size_t>(out.size() - at, 65535)));
    ok = n > 0;
    at += ok ? static_cast<size_t>(n) : 0;
  }
  if (handle > 0) env.Close(handle);
  if (!ok) {
    std::fprintf(stderr, "keyscope-sample-table: cannot write %s (DOS error %d)\n", argv[1],
                 keyscope::LastError);
    return 1;
  }
  return 0;
}
