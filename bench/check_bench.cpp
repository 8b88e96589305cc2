// The check of a tag against its baseline, on one generated table of
// 1,000,000 records: NAME C(20), AMOUNT N(12,2), DT D, with a CDX file of
// three tags (NAME, AMOUNT, DT) and an NTX file on NAME.
//
// Baseline: a plain walk of the same tag, first to last (every page read
// once through the engine's nodes). Each run opens the files afresh, as the
// command line does; the check runs with and without the table. Run
// scripts/run-bench.sh (KEYSCOPE_BENCH_RECORDS sets a smaller table).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "bench/bench_data.h"
#include "bench/bench_main.h"
#include "engine/base/dbf_table.h"
#include "engine/base/errors.h"
#include "engine/base/shutdown.h"
#include "engine/cdx/cdx.h"
#include "engine/core/index_file.h"
#include "engine/core/tag_check.h"
#include "engine/ntx/ntx.h"
#include "support/dbf_writer.h"

namespace fs = std::filesystem;
using namespace keyscope;

namespace {

using keyscope::bench::DataDir;
using keyscope::bench::RecordCount;

const char* const kTags[] = {"NAME", "AMOUNT", "DT"};

std::string Stem() {
  return (DataDir() / ("C" + std::to_string(RecordCount()))).string();
}

// Writes the table and builds both index files once per record count.
bool MakeData() {
  fs::create_directories(DataDir());
  const std::string table = Stem() + ".DBF";
  if (fs::exists(table) && fs::exists(Stem() + "X.CDX") && fs::exists(Stem() + "X.NTX"))
    return true;
  keyscope::testing::DbfWriter w;
  w.Field("NAME", 'C', 20).Field("AMOUNT", 'N', 12, 2).Field("DT", 'D', 8);
  std::mt19937 rng(1234);
  const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int32_t i = 0, n = RecordCount(); i < n; ++i) {
    std::string name;
    size_t len = 4 + rng() % 14;
    for (size_t k = 0; k < len; ++k) name.push_back(letters[rng() % 26]);
    long cents = static_cast<long>(rng() % 200000000) - 100000000;
    char amount[32];
    std::snprintf(amount, sizeof amount, "%.2f", static_cast<double>(cents) / 100.0);
    char dt[16];
    std::snprintf(dt, sizeof dt, "%04u%02u%02u", 1900 + static_cast<unsigned>(rng() % 120),
                  1 + static_cast<unsigned>(rng() % 12), 1 + static_cast<unsigned>(rng() % 28));
    w.Record({name, amount, dt});
  }
  w.Write(table);
  auto t = TDbfTable::Init(table, 0);
  if (!t) return false;
  fs::remove(Stem() + "X.CDX");
  fs::remove(Stem() + "X.NTX");
  {
    auto cdx = TCdxFile::Init(t.get(), Stem() + "X.CDX", kModeCreate);
    if (!cdx) return false;
    for (const char* tag : kTags)
      if (cdx->AddTag(tag, tag, "", true, false) == nullptr) return false;
  }
  auto ntx = TNtxFile::Init(t.get(), Stem() + "X.NTX", kModeCreate);
  return ntx && ntx->AddTag("NAME", "NAME", "", true, false) != nullptr;
}

void ReportMemory(benchmark::State& state) {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

enum class Run { Walk, Tree, Table };

// One tag of the CDX file (range 0..2) or the NTX file (range 3).
void BM_Tag(benchmark::State& state, Run run) {
  if (!MakeData()) {
    state.SkipWithError("data");
    return;
  }
  const int which = static_cast<int>(state.range(0));
  const bool ntx = which == 3;
  int64_t keys = 0;
  for (auto _ : state) {
    auto table = TDbfTable::Init(Stem() + ".DBF", 0);
    std::unique_ptr<TIndexFile> file;
    if (ntx) {
      file = TNtxFile::Init(table.get(), Stem() + "X.NTX", 0);
    } else {
      file = TCdxFile::Init(table.get(), Stem() + "X.CDX", 0);
    }
    TIndexTag* tag = file ? file->TagAt(ntx ? 0 : which) : nullptr;
    if (tag == nullptr) {
      state.SkipWithError("open");
      return;
    }
    keys = 0;
    if (run == Run::Walk) {
      tag->Reset(false);
      for (int32_t r = tag->Move(kMoveFirst); r != 0; r = tag->Move(kMoveNext)) ++keys;
      (void)tag->Flush();
    } else {
      TCheckResult result;
      CheckTag(*file, *tag, run == Run::Table, result);
      if (!result.Findings.empty()) {
        state.SkipWithError(result.Findings.front().c_str());
        return;
      }
      keys = result.Keys;
    }
    benchmark::DoNotOptimize(keys);
  }
  state.SetLabel(std::string(ntx ? "NTX " : "CDX ") + kTags[ntx ? 0 : which]);
  state.counters["keys"] = static_cast<double>(keys);
  ReportMemory(state);
}

void BM_Walk(benchmark::State& state) {
  BM_Tag(state, Run::Walk);
}
void BM_CheckTree(benchmark::State& state) {
  BM_Tag(state, Run::Tree);
}
void BM_CheckTable(benchmark::State& state) {
  BM_Tag(state, Run::Table);
}

}  // namespace

BENCHMARK(BM_Walk)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckTree)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckTable)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

KEYSCOPE_BENCHMARK_MAIN()
