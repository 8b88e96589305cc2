// Index builds against their baseline, on one generated table of 1,000,000
// records: NAME C(20), AMOUNT N(12,2), BORN D.
//
// Baseline: reading the table through the engine and std::sort-ing the same
// keys in memory. Each build creates a fresh index file of one format with one
// tag over the table. Run scripts/run-bench.sh (KEYSCOPE_BENCH_RECORDS sets a
// smaller table).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_data.h"
#include "bench/bench_main.h"
#include "engine/base/dbf_table.h"
#include "engine/base/errors.h"
#include "engine/base/shutdown.h"
#include "engine/cdx/cdx.h"
#include "engine/core/index_file.h"
#include "engine/mdx/mdx.h"
#include "engine/ndx/ndx.h"
#include "engine/ntx/ntx.h"
#include "support/dbf_writer.h"

namespace fs = std::filesystem;
using namespace keyscope;

namespace {

using keyscope::bench::DataDir;
using keyscope::bench::RecordCount;

// name serves as report label, tag name and part of the index file name; the builds use expr, the
// baseline uses field.
struct KeyKind {
  const char* name;
  const char* expr;
  int field;  // 0-based field index
};
const KeyKind kKinds[] = {{"char", "NAME", 0}, {"numeric", "AMOUNT", 1}, {"date", "BORN", 2}};

// Writes the table once per record count.
std::string TablePath() {
  fs::create_directories(DataDir());
  int32_t n = RecordCount();
  fs::path path = DataDir() / ("T" + std::to_string(n) + ".DBF");
  // An existing table is used as it is, so after a change to the generator below the old file must
  // be deleted.
  if (fs::exists(path)) return path.string();
  keyscope::testing::DbfWriter w;
  w.Field("NAME", 'C', 20).Field("AMOUNT", 'N', 12, 2).Field("BORN", 'D', 8);
  std::mt19937 rng(1234);
  const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int32_t i = 0; i < n; ++i) {
    std::string name;
    // 4 to 17 letters, which fits the 20 columns of NAME.
    size_t len = 4 + rng() % 14;
    for (size_t k = 0; k < len; ++k) name.push_back(letters[rng() % 26]);
    // The cast comes before the subtraction so that the result can be negative: amounts run from
    // -1000000.00 to 999999.99, at most 11 characters for a field of 12.
    long cents = static_cast<long>(rng() % 200000000) - 100000000;
    char amount[32];
    std::snprintf(amount, sizeof amount, "%.2f", static_cast<double>(cents) / 100.0);
    // Days stop at 28, so the date is valid in every month.
    char born[16];
    std::snprintf(born, sizeof born, "%04u%02u%02u", 1900 + static_cast<unsigned>(rng() % 120),
                  1 + static_cast<unsigned>(rng() % 12), 1 + static_cast<unsigned>(rng() % 28));
    w.Record({name, amount, born});
  }
  w.Write(path.string());
  return path.string();
}

void ReportMemory(benchmark::State& state) {
  struct rusage ru {};
  // On Linux ru_maxrss is in KiB and is the peak of the whole process, so a benchmark also reports
  // the peak of those run before it.
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_Baseline(benchmark::State& state) {
  const KeyKind& kind = kKinds[state.range(0)];
  // Made before the timed loop, so generating the table is not measured.
  std::string table = TablePath();
  for (auto _ : state) {
    auto t = TDbfTable::Init(table, 0);
    if (!t) {
      state.SkipWithError("table");
      return;
    }
    std::vector<std::pair<std::string, int32_t>> keys;
    keys.reserve(static_cast<size_t>(t->RecCount));
    for (int32_t r = t->Move(kMoveFirst); r != 0 && !t->Eof; r = t->Move(kMoveNext)) {
      keys.emplace_back(std::string(t->FieldText(kind.field)), r);
    }
    // Pairs compare by field text, then by record number, so equal keys stay in record order.
    std::sort(keys.begin(), keys.end());
    // Nothing reads the sorted keys; this keeps the compiler from dropping the work.
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetLabel(kind.name);
  ReportMemory(state);
}

template <class File>
void BM_Build(benchmark::State& state, const char* ext) {
  const KeyKind& kind = kKinds[state.range(0)];
  std::string table = TablePath();
  std::string index = (DataDir() / (std::string("B") + kind.name + "." + ext)).string();
  for (auto _ : state) {
    // Removing the last round's index is not timed, and a missing file is no error for fs::remove.
    state.PauseTiming();
    fs::remove(index);
    state.ResumeTiming();
    auto t = TDbfTable::Init(table, 0);
    if (!t) {
      state.SkipWithError("table");
      return;
    }
    auto f = File::Init(t.get(), index, 15);
    if (!f || f->AddTag(kind.name, kind.expr, "", true, false) == nullptr) {
      state.SkipWithError("build");
      return;
    }
    // The index was given a raw pointer to the table, so it goes before t does. Its destructor
    // runs inside the timed part.
    f.reset();
  }
  state.SetLabel(kind.name);
  ReportMemory(state);
}

}  // namespace

// The range 0 to 2 indexes kKinds; a kind added there needs a wider range in each registration.
BENCHMARK(BM_Baseline)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
// BENCHMARK takes a plain function, so a small wrapper for each format fixes the driver and the
// extension.
void BM_Build_ntx(benchmark::State& state) {
  BM_Build<TNtxFile>(state, "NTX");
}
BENCHMARK(BM_Build_ntx)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
void BM_Build_ndx(benchmark::State& state) {
  BM_Build<TNdxFile>(state, "NDX");
}
BENCHMARK(BM_Build_ndx)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
void BM_Build_mdx(benchmark::State& state) {
  BM_Build<TMdxFile>(state, "MDX");
}
BENCHMARK(BM_Build_mdx)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
void BM_Build_cdx(benchmark::State& state) {
  BM_Build<TCdxFile>(state, "CDX");
}
BENCHMARK(BM_Build_cdx)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

KEYSCOPE_BENCHMARK_MAIN()
