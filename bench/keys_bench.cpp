// The listing of `keyscope keys` over a tag of 1,000,000 keys (KEYSCOPE_BENCH_RECORDS
// sets another count): NAME C(20) and AMOUNT N(12,2) tags of a CDX file and
// an NTX name order, as text and as JSON, against a plain walk of the same
// tag (Move only) in the same run; the table gives the kinds, as with
// --table. The output goes to a buffer that is
// emptied every 64 KiB, as the command writes it out.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "app/output/key_listing.h"
#include "bench/bench_data.h"
#include "bench/bench_main.h"
#include "engine/api/inspect.h"
#include "engine/base/dbf_table.h"
#include "engine/base/shutdown.h"
#include "engine/cdx/cdx.h"
#include "engine/core/index_file.h"
#include "engine/core/index_tag.h"
#include "engine/ntx/ntx.h"
#include "support/dbf_writer.h"

namespace fs = std::filesystem;
using namespace keyscope;

namespace {

using keyscope::bench::DataDir;
using keyscope::bench::RecordCount;

std::string Stem() {
  return "KEYS" + std::to_string(RecordCount());
}

// Random names and amounts, written once.
std::string TablePath() {
  const std::string path = (DataDir() / (Stem() + ".DBF")).string();
  if (fs::exists(path)) return path;
  std::mt19937 rng(4321);
  keyscope::testing::DbfWriter w;
  w.Field("NAME", 'C', 20);
  w.Field("AMOUNT", 'N', 12, 2);
  for (int32_t i = 0; i < RecordCount(); ++i) {
    std::string name;
    const size_t len = 4 + rng() % 14;
    for (size_t k = 0; k < len; ++k) name.push_back(static_cast<char>('A' + rng() % 26));
    char amount[32];
    std::snprintf(amount, sizeof amount, "%12.2f",
                  static_cast<double>(static_cast<int64_t>(rng() % 20000000) - 10000000) / 100);
    w.Record({name, amount});
  }
  w.Write(path);
  return path;
}

TDbfTable* Table() {
  static std::unique_ptr<TDbfTable> table = TDbfTable::Init(TablePath(), 0);
  return table.get();
}

// The file built from the table (once) and opened read-only with it, as
// `keys --table` does: the number tag shows numbers.
template <class File>
std::unique_ptr<File> OpenBuilt(const char* ext, const char* key) {
  if (Table() == nullptr) return nullptr;
  const std::string path = (DataDir() / (Stem() + key + ext)).string();
  if (!fs::exists(path)) {
    auto f = File::Init(Table(), path, kModeCreate);
    if (!f || f->AddTag(key, key, "", true, false) == nullptr) return nullptr;
  }
  return File::Init(Table(), path, 0);
}

enum class TWay { Walk, Text, Json };

template <class File>
void BM_Keys(benchmark::State& state, const char* ext, const char* key, TWay way) {
  std::unique_ptr<File> f = OpenBuilt<File>(ext, key);
  if (!f || f->TagCount() == 0) {
    state.SkipWithError("index");
    return;
  }
  TIndexTag& tag = *f->TagAt(0);
  const TKeyListing how{KindOf(tag, Table()), tag.KeyDisplay().Codepage(), way == TWay::Json,
                        false};
  std::string out;
  size_t bytes = 0;
  auto flush = [&](std::string& o) {
    bytes += o.size();
    o.clear();
  };
  for (auto _ : state) {
    int64_t n = 0;
    if (way == TWay::Walk) {
      for (int32_t r = WalkStart(tag); r != 0; r = tag.Move(kMoveNext)) ++n;
      (void)tag.Flush();
    } else {
      n = ListKeys(tag, how, out, flush);
      flush(out);
    }
    if (n != RecordCount()) state.SkipWithError("the walk missed keys");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * RecordCount());
}

}  // namespace

#define KEYS_BENCHMARKS(name, File, ext, key)                   \
  void BM_Walk_##name(benchmark::State& s) {                    \
    BM_Keys<File>(s, ext, key, TWay::Walk);                     \
  }                                                             \
  void BM_KeysText_##name(benchmark::State& s) {                \
    BM_Keys<File>(s, ext, key, TWay::Text);                     \
  }                                                             \
  void BM_KeysJson_##name(benchmark::State& s) {                \
    BM_Keys<File>(s, ext, key, TWay::Json);                     \
  }                                                             \
  BENCHMARK(BM_Walk_##name)->Unit(benchmark::kMillisecond);     \
  BENCHMARK(BM_KeysText_##name)->Unit(benchmark::kMillisecond); \
  BENCHMARK(BM_KeysJson_##name)->Unit(benchmark::kMillisecond);

KEYS_BENCHMARKS(cdx_name, TCdxFile, ".CDX", "NAME")
KEYS_BENCHMARKS(cdx_amount, TCdxFile, ".CDX", "AMOUNT")
KEYS_BENCHMARKS(ntx_name, TNtxFile, ".NTX", "NAME")

KEYSCOPE_BENCHMARK_MAIN()
