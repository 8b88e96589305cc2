// The key sorter against its baseline: std::sort of the same fixed-width
// records (key, then big-endian record number) in memory, in one run.
//
// Keys: 1,000,000 (KEYSCOPE_BENCH_RECORDS sets another count) of each kind a
// build sorts: names of 4 to 17 letters (a trimmed C(20) field), encoded
// numbers (8 bytes, as CDX stores N fields) and dates (8 digits). The
// sorter runs with the default budget (in memory) and with a small one
// (runs spilled into the temporary directory and merged).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_data.h"
#include "bench/bench_main.h"
#include "engine/base/errors.h"
#include "engine/base/shutdown.h"
#include "engine/core/key_sorter.h"

using namespace keyscope;

namespace {

using keyscope::bench::RecordCount;

const std::vector<std::string>& Keys(int kind) {
  static std::array<std::vector<std::string>, 3> keys;
  std::vector<std::string>& k = keys[static_cast<size_t>(kind)];
  if (!k.empty()) return k;
  std::mt19937 rng(1234 + kind);
  const int32_t n = RecordCount();
  k.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    std::string key;
    if (kind == 0) {
      const size_t len = 4 + rng() % 14;
      for (size_t j = 0; j < len; ++j) key.push_back(static_cast<char>('A' + rng() % 26));
    } else if (kind == 1) {
      // A double's bytes made byte-comparable: big-endian, sign flipped.
      double v = (static_cast<double>(rng() % 200000000) - 1e8) / 100.0;
      uint64_t bits;
      std::memcpy(&bits, &v, 8);
      bits = (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
      for (int s = 56; s >= 0; s -= 8) key.push_back(static_cast<char>(bits >> s));
    } else {
      char d[16];
      std::snprintf(d, sizeof d, "%04u%02u%02u", 1900 + static_cast<unsigned>(rng() % 120),
                    1 + static_cast<unsigned>(rng() % 12), 1 + static_cast<unsigned>(rng() % 28));
      key = d;
    }
    k.push_back(std::move(key));
  }
  return k;
}

const char* KindName(int kind) {
  return kind == 0 ? "name" : kind == 1 ? "numeric" : "date";
}

class SumSorter : public TKeySorter {
 public:
  using TKeySorter::TKeySorter;
  void OutputKey(int32_t recNo, std::string_view key) override {
    sum += static_cast<uint32_t>(recNo) + key.size();
  }
  uint64_t sum = 0;
};

// Baseline: records of the widest key plus four bytes, sorted by std::sort.
void BM_StdSort(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::vector<std::string>& keys = Keys(kind);
  size_t width = 0;
  for (const std::string& k : keys) width = std::max(width, k.size());
  const size_t rec = width + 4;
  struct Ref {
    const uint8_t* p;
  };
  for (auto _ : state) {
    std::vector<uint8_t> buf(keys.size() * rec);
    for (size_t i = 0; i < keys.size(); ++i) {
      uint8_t* r = buf.data() + i * rec;
      std::memcpy(r, keys[i].data(), keys[i].size());
      std::memset(r + keys[i].size(), 0, width - keys[i].size());
      const auto n = static_cast<uint32_t>(i + 1);
      r[width] = static_cast<uint8_t>(n >> 24);
      r[width + 1] = static_cast<uint8_t>(n >> 16);
      r[width + 2] = static_cast<uint8_t>(n >> 8);
      r[width + 3] = static_cast<uint8_t>(n);
    }
    std::vector<Ref> refs(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) refs[i].p = buf.data() + i * rec;
    std::sort(refs.begin(), refs.end(),
              [rec](const Ref& a, const Ref& b) { return std::memcmp(a.p, b.p, rec) < 0; });
    benchmark::DoNotOptimize(refs.data());
  }
  state.SetLabel(KindName(kind));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}

void BM_Sorter(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int64_t memory = state.range(1) != 0 ? kClassicSortMemory * 8 : -1;
  const std::vector<std::string>& keys = Keys(kind);
  int runs = 0;
  for (auto _ : state) {
    SumSorter s(false, true, memory);
    for (size_t i = 0; i < keys.size(); ++i) s.AddKey(static_cast<int32_t>(i + 1), keys[i]);
    if (!s.Execute()) {
      state.SkipWithError("sort failed");
      return;
    }
    runs = s.RunCount();
    benchmark::DoNotOptimize(s.sum);
  }
  state.SetLabel(std::string(KindName(kind)) +
                 (runs > 0 ? ", " + std::to_string(runs) + " runs" : ", in memory"));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}

}  // namespace

BENCHMARK(BM_StdSort)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sorter)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

KEYSCOPE_BENCHMARK_MAIN()
