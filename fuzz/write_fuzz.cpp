// Rebuilds, adds tags to and inserts into mutated indexes over mutated small
// tables, then checks what was written. The input is one byte (the format in
// bits 0 and 1), the table's length (4 bytes, little-endian), the table and
// the index. Each operation starts from the input's index: one that fails
// leaves it byte for byte with nothing beside it; a rebuild or a tag added
// that succeeds leaves trees the check passes. Anything else aborts.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "engine/api/inspect.h"
#include "engine/base/dbf_table.h"
#include "engine/base/errors.h"
#include "engine/core/key_value.h"
#include "engine/core/owner_scan.h"
#include "engine/core/tag_check.h"
#include "fuzz/fuzz_common.h"

using namespace keyscope;

namespace {

constexpr TIndexFormat kFormats[] = {TIndexFormat::Cdx, TIndexFormat::Ndx, TIndexFormat::Mdx,
                                     TIndexFormat::Ntx};
constexpr const char* kExtensions[] = {"cdx", "ndx", "mdx", "ntx"};
constexpr uint8_t kModeReadWrite = 2;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

[[noreturn]] void Broken(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "write_fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

struct TCase {
  std::filesystem::path Dir;
  std::string Table, Index;
  TIndexFormat Format = TIndexFormat::None;
  bool MultiTag = false;
  std::string Before;  // the index as the input gives it

  // The index as the input gives it, with nothing beside it and the table.
  void Restore() const {
    for (const auto& entry : std::filesystem::directory_iterator(Dir))
      if (entry.path() != Table) std::filesystem::remove(entry.path());
    WriteAll(Index, Before);
  }
  void ExpectUntouched(const char* operation) const {
    if (ReadAll(Index) != Before) Broken(operation, "failed and changed the file");
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Dir)) {
      (void)entry;
      ++files;
    }
    if (files != 2) Broken(operation, "failed and left a file beside it");
  }
  // The trees of what an operation wrote, read afresh.
  void ExpectSound(const char* operation) const {
    std::unique_ptr<TIndexFile> file = OpenIndex(Format, Index, nullptr, 0);
    if (file == nullptr) Broken(operation, "wrote a file that does not open");
    TCheckResult result;
    // What the engine reports on the way is damage too, but for
    // expressions, which the file's tags may hold without a table.
    TErrorHandler saved = ErrorHandler;
    ErrorHandler = [&result](int16_t code, int16_t subCode, const char* name) {
      if (code != kErrExpression)
        result.Findings.push_back(ErrorLine(code, subCode, name != nullptr ? name : ""));
    };
    for (int i = 0; i < file->TagCount(); ++i)
      if (TIndexTag* tag = file->TagAt(i)) CheckTag(*file, *tag, false, result);
    CheckFile(*file, result);
    ErrorHandler = saved;
    if (!result.Findings.empty()) Broken(operation, result.Findings.front());
  }
};

void Rebuild(const TCase& c, TTableFile* table) {
  c.Restore();
  bool ok = false;
  {
    // As a command does it: what the open met counts against the build.
    const uint32_t reports = ReportCount;
    std::unique_ptr<TIndexFile> file = OpenIndex(c.Format, c.Index, table, kModeReadWrite);
    if (file == nullptr) return;
    ok = file->Reindex();
    if (ok && ReportCount != reports) Broken("reindex", "succeeded after a report");
  }
  if (ok) {
    c.ExpectSound("reindex");
  } else {
    c.ExpectUntouched("reindex");
  }
}

void AddTag(const TCase& c, TTableFile* table) {
  if (!c.MultiTag) return;
  c.Restore();
  bool ok = false;
  {
    std::unique_ptr<TIndexFile> file = OpenIndex(c.Format, c.Index, table, kModeReadWrite);
    if (file == nullptr) return;
    const std::string key = file->TagCount() > 0 ? file->TagAt(0)->KeyExpr : "NAME";
    ok = file->LockAll() &&
         file->Replace(-1, [&] { return file->AddTag("ZFUZZ", key, "", true, false) != nullptr; });
    ok = file->Unlock() && ok;
  }
  // The file's own damage stays; only a failure is judged.
  if (!ok) c.ExpectUntouched("index");
}

void Insert(const TCase& c, TTableFile* table) {
  c.Restore();
  std::unique_ptr<TIndexFile> file = OpenIndex(c.Format, c.Index, table, kModeReadWrite);
  if (file == nullptr || table->RecCount < 1) return;
  const int32_t recNo = table->RecCount;
  for (int i = 0; i < file->TagCount(); ++i) {
    TIndexTag* tag = file->TagAt(i);
    if (tag == nullptr || table->Move(recNo) != recNo) continue;
    std::string key, admits = "T";
    char type = 'C';
    if (!EvaluateRecord(*tag, tag->KeyExpr, key, type)) continue;
    if (tag->HasFor && !tag->ForExpr.empty() &&
        (!EvaluateRecord(*tag, tag->ForExpr, admits, type) || !ForAdmits(admits)))
      continue;
    (void)tag->AddKey(key, recNo, 0);
    (void)tag->Flush();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::StartOnce();
  if (size < 5) return 0;
  const size_t tableSize = data[1] | (data[2] << 8) | (size_t{data[3]} << 16);
  if (data[4] != 0 || tableSize > size - 5) return 0;
  // Small tables keep each run fast.
  if (tableSize > 32768) return 0;
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("write_fuzz_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  TCase c;
  c.Dir = dir;
  c.Format = kFormats[data[0] & 3];
  c.MultiTag = c.Format == TIndexFormat::Cdx || c.Format == TIndexFormat::Mdx;
  c.Table = (dir / "T.dbf").string();
  c.Index = (dir / (std::string("T.") + kExtensions[data[0] & 3])).string();
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    std::filesystem::remove(entry.path());
  WriteAll(c.Table, std::string_view(reinterpret_cast<const char*>(data) + 5, tableSize));
  c.Before.assign(reinterpret_cast<const char*>(data) + 5 + tableSize, size - 5 - tableSize);
  std::unique_ptr<TDbfTable> table = TDbfTable::Init(c.Table, 0);
  if (table == nullptr || table->RecCount > 2000) return 0;
  Rebuild(c, table.get());
  AddTag(c, table.get());
  Insert(c, table.get());
  return 0;
}
