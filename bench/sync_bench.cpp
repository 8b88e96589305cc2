// A sync against the check it stands on, on one generated table of
// 1,000,000 records (NAME C(20), AMOUNT N(12,2)) of which 1% were changed by
// another program after the index was built: a CDX file of two tags (NAME,
// AMOUNT) and an NTX file on NAME.
//
// Baseline: the check of the same file, once current, against the changed
// table (CheckTag with the table, as `keyscope check --table` runs it; a
// stale file's check also spends its time on the thousands of findings it
// words, BM_CheckStale). BM_Sync
// brings a fresh copy of the stale file up to date in place (SyncFile, as
// `keyscope sync` runs it); the copy is made outside the
// timing. Run scripts/run-bench.sh (KEYSCOPE_BENCH_RECORDS sets a smaller
// table).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_data.h"
#include "bench/bench_main.h"
#include "engine/base/dbf_table.h"
#include "engine/cdx/cdx.h"
#include "engine/core/index_file.h"
#include "engine/core/tag_check.h"
#include "engine/core/tag_sync.h"
#include "engine/ntx/ntx.h"
#include "support/dbf_writer.h"

namespace fs = std::filesystem;
using namespace keyscope;

namespace {

using keyscope::bench::DataDir;
using keyscope::bench::RecordCount;

constexpr uint8_t kShared = 0x42;  // read and write, deny none: as `keyscope sync` opens

std::string Stem() {
  return (DataDir() / ("S" + std::to_string(RecordCount()))).string();
}

void WriteTable(const std::string& path, bool changed) {
  keyscope::testing::DbfWriter w;
  w.Field("NAME", 'C', 20).Field("AMOUNT", 'N', 12, 2);
  std::mt19937 rng(4321);
  const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int32_t i = 0, n = RecordCount(); i < n; ++i) {
    std::string name;
    const size_t len = 4 + rng() % 14;
    for (size_t k = 0; k < len; ++k) name.push_back(letters[rng() % 26]);
    long cents = static_cast<long>(rng() % 200000000) - 100000000;
    // 1% of the records changed by the other program.
    if (changed && i % 100 == 37) {
      name = "CHANGED" + std::to_string(i);
      cents += 1;
    }
    char amount[32];
    std::snprintf(amount, sizeof amount, "%.2f", static_cast<double>(cents) / 100.0);
    w.Record({name, amount});
  }
  w.Write(path);
}

// The table as built, the stale index files, then the changed table.
bool MakeData() {
  const std::string table = Stem() + ".DBF";
  if (fs::exists(table) && fs::exists(Stem() + "X.CDX") && fs::exists(Stem() + "X.NTX"))
    return true;
  WriteTable(table, false);
  {
    auto t = TDbfTable::Init(table, 0);
    if (!t) return false;
    fs::remove(Stem() + "X.CDX");
    fs::remove(Stem() + "X.NTX");
    auto cdx = TCdxFile::Init(t.get(), Stem() + "X.CDX", kModeCreate);
    if (!cdx || cdx->AddTag("NAME", "NAME", "", true, false) == nullptr ||
        cdx->AddTag("AMOUNT", "AMOUNT", "", true, false) == nullptr)
      return false;
    auto ntx = TNtxFile::Init(t.get(), Stem() + "X.NTX", kModeCreate);
    if (!ntx || ntx->AddTag("NAME", "NAME", "", true, false) == nullptr) return false;
  }
  WriteTable(table, true);
  return true;
}

std::unique_ptr<TIndexFile> Open(TTableFile* table, const std::string& path, bool ntx,
                                 uint8_t mode) {
  if (ntx) return TNtxFile::Init(table, path, mode);
  return TCdxFile::Init(table, path, mode);
}

bool SyncCopy(const std::string& path, bool ntx, int64_t& changed) {
  auto table = TDbfTable::Init(Stem() + ".DBF", 0);
  auto file = Open(table.get(), path, ntx, kShared);
  if (!file) return false;
  changed = 0;
  std::vector<TSyncCounts> counts;
  if (!SyncFile(*file, true, counts)) return false;
  for (const TSyncCounts& c : counts) changed += c.Deleted + c.Inserted;
  return true;
}

// range(0): 0 the CDX file (both tags), 1 the NTX file.
void Check(benchmark::State& state, bool current) {
  if (!MakeData()) {
    state.SkipWithError("data");
    return;
  }
  const bool ntx = state.range(0) == 1;
  const std::string stale = Stem() + (ntx ? "X.NTX" : "X.CDX");
  const std::string synced = Stem() + (ntx ? "Z.NTX" : "Z.CDX");
  int64_t changed = 0;
  if (current && !fs::exists(synced)) {
    fs::copy_file(stale, synced, fs::copy_options::overwrite_existing);
    if (!SyncCopy(synced, ntx, changed)) {
      state.SkipWithError("sync");
      return;
    }
  }
  size_t findings = 0;
  for (auto _ : state) {
    auto table = TDbfTable::Init(Stem() + ".DBF", 0);
    auto file = Open(table.get(), current ? synced : stale, ntx, 0);
    if (!file) {
      state.SkipWithError("open");
      return;
    }
    TCheckResult result;
    for (TIndexTag* tag : file->Tags) CheckTag(*file, *tag, true, result);
    findings = result.Findings.size();
  }
  state.SetLabel(ntx ? "NTX" : "CDX");
  state.counters["findings"] = static_cast<double>(findings);
}

void BM_CheckTable(benchmark::State& state) {
  Check(state, true);
}
void BM_CheckStale(benchmark::State& state) {
  Check(state, false);
}

void BM_Sync(benchmark::State& state) {
  if (!MakeData()) {
    state.SkipWithError("data");
    return;
  }
  const bool ntx = state.range(0) == 1;
  const std::string stale = Stem() + (ntx ? "X.NTX" : "X.CDX");
  const std::string copy = Stem() + (ntx ? "Y.NTX" : "Y.CDX");
  int64_t changed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(stale, copy, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    if (!SyncCopy(copy, ntx, changed)) {
      state.SkipWithError("sync");
      return;
    }
  }
  state.SetLabel(ntx ? "NTX" : "CDX");
  state.counters["changed"] = static_cast<double>(changed);
}

}  // namespace

BENCHMARK(BM_CheckTable)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckStale)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sync)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

KEYSCOPE_BENCHMARK_MAIN()
