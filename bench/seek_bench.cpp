// 200,000 seeks of keys that exist, on a tag of 1,000,000 names (a trimmed
// C(20) field; KEYSCOPE_BENCH_RECORDS sets another count), per format, in
// one run with three baselines:
//   BM_SeekInMemory  std::lower_bound over the same keys sorted in memory;
//   BM_SeekPath      every seek through the search path (RawSeeks off):
//                    each page on the way read and decoded into a node;
//   BM_SeekFresh     as BM_SeekPath, each seek after a Flush, so it starts
//                    from the header and the root page read anew.
// BM_Seek runs the seeks one after the other on raw pages through the page
// cache, as `keyscope seek FILE -` does; BM_SeekRuns the same with the cache
// keeping each run in a block of its own instead of the file in one buffer.
// BM_SeekLines runs BM_Seek's seeks as `keyscope seek FILE -` handles its
// lines, read from one text: each line's seek text, the seek, the answer
// line into an output buffer (as text, and with argument 1 as JSON); its
// difference to BM_Seek is what the command costs beside the seeks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/output/key_listing.h"
#include "bench/bench_data.h"
#include "bench/bench_main.h"
#include "engine/api/seek_values.h"
#include "engine/base/dbf_table.h"
#include "engine/base/errors.h"
#include "engine/base/shutdown.h"
#include "engine/cdx/cdx.h"
#include "engine/core/index_file.h"
#include "engine/core/index_tag.h"
#include "engine/mdx/mdx.h"
#include "engine/ndx/ndx.h"
#include "engine/ntx/ntx.h"
#include "support/dbf_writer.h"

namespace fs = std::filesystem;
using namespace keyscope;

namespace {

using keyscope::bench::DataDir;
using keyscope::bench::RecordCount;

constexpr int kSeeks = 200000;

const std::vector<std::string>& Names() {
  static std::vector<std::string> names;
  if (!names.empty()) return names;
  std::mt19937 rng(1234);
  for (int32_t i = 0; i < RecordCount(); ++i) {
    std::string name;
    const size_t len = 4 + rng() % 14;
    for (size_t k = 0; k < len; ++k) name.push_back(static_cast<char>('A' + rng() % 26));
    names.push_back(std::move(name));
  }
  return names;
}

// The values sought: names of random records.
const std::vector<std::string>& Sought() {
  static std::vector<std::string> sought;
  if (!sought.empty()) return sought;
  std::mt19937 rng(99);
  const std::vector<std::string>& names = Names();
  for (int i = 0; i < kSeeks; ++i) sought.push_back(names[rng() % names.size()]);
  return sought;
}

void BM_SeekInMemory(benchmark::State& state) {
  std::vector<std::string> sorted = Names();
  std::sort(sorted.begin(), sorted.end());
  const std::vector<std::string>& sought = Sought();
  for (auto _ : state) {
    size_t found = 0;
    for (const std::string& s : sought) {
      found += std::lower_bound(sorted.begin(), sorted.end(), s) != sorted.end();
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kSeeks);
}

// Builds the index once per format, keys added straight through the tag.
template <class File>
std::unique_ptr<File> OpenBuilt(const char* ext) {
  const std::string path = (DataDir() / ("SEEK" + std::to_string(RecordCount()) + ext)).string();
  if (!fs::exists(path)) {
    const std::string tablePath =
        (DataDir() / ("SEEK" + std::to_string(RecordCount()) + ".DBF")).string();
    if (!fs::exists(tablePath)) {
      keyscope::testing::DbfWriter w;
      w.Field("NAME", 'C', 20);
      for (const std::string& n : Names()) w.Record({n});
      w.Write(tablePath);
    }
    auto table = TDbfTable::Init(tablePath, 0);
    if (!table) return nullptr;
    auto f = File::Init(table.get(), path, 15);
    if (!f || f->AddTag("NAME", "NAME", "", true, false) == nullptr) return nullptr;
  }
  return File::Init(nullptr, path, 0);
}

enum class TWay { Raw, RawRuns, Path, Fresh };

template <class File>
void BM_SeekFormat(benchmark::State& state, const char* ext, TWay way) {
  std::unique_ptr<File> f = OpenBuilt<File>(ext);
  if (!f || f->TagCount() == 0) {
    state.SkipWithError("index");
    return;
  }
  TIndexTag* tag = f->TagAt(0);
  tag->RawSeeks = way == TWay::Raw || way == TWay::RawRuns;
  tag->TagFile->SeekCache.OneBuffer = way != TWay::RawRuns;
  tag->TagFile->SeekCache.Clear();
  const bool fresh = way == TWay::Fresh;
  const std::vector<std::string>& sought = Sought();
  for (auto _ : state) {
    int found = 0;
    for (const std::string& s : sought) {
      found += tag->Seek(s) != 0;
      if (fresh) (void)tag->Flush();
    }
    (void)tag->Flush();
    if (found != kSeeks) state.SkipWithError("a key was not found");
  }
  state.SetItemsProcessed(state.iterations() * kSeeks);
}

template <class File>
void BM_SeekLines(benchmark::State& state, const char* ext) {
  std::unique_ptr<File> f = OpenBuilt<File>(ext);
  if (!f || f->TagCount() == 0) {
    state.SkipWithError("index");
    return;
  }
  const TSeekInput in{f->TagAt(0), TKeyKind::Text, 437};
  in.Tag->TagFile->SeekCache.Clear();
  const bool json = state.range(0) != 0;
  std::string input, key, error, out;
  for (const std::string& s : Sought()) input += s + "\n";
  for (auto _ : state) {
    int found = 0;
    for (size_t at = 0; at < input.size();) {
      const char* newline =
          static_cast<const char*>(std::memchr(input.data() + at, '\n', input.size() - at));
      const std::string_view line(input.data() + at,
                                  static_cast<size_t>(newline - input.data()) - at);
      at += line.size() + 1;
      const std::optional<std::string_view> text = SeekTextOf(in, line, key, error);
      const int32_t recNo = text ? in.Tag->Seek(*text) : 0;
      found += recNo != 0;
      AppendSeekAnswer(line, recNo, json, out);
      if (out.size() >= (size_t{1} << 20)) out.clear();  // as the command writes it out
    }
    (void)in.Tag->Flush();
    if (found != kSeeks) state.SkipWithError("a key was not found");
  }
  state.SetItemsProcessed(state.iterations() * kSeeks);
}

}  // namespace

BENCHMARK(BM_SeekInMemory)->Unit(benchmark::kMillisecond);

#define SEEK_BENCHMARKS(fmt, File, ext)                         \
  void BM_SeekFresh_##fmt(benchmark::State& s) {                \
    BM_SeekFormat<File>(s, ext, TWay::Fresh);                   \
  }                                                             \
  void BM_SeekPath_##fmt(benchmark::State& s) {                 \
    BM_SeekFormat<File>(s, ext, TWay::Path);                    \
  }                                                             \
  void BM_Seek_##fmt(benchmark::State& s) {                     \
    BM_SeekFormat<File>(s, ext, TWay::Raw);                     \
  }                                                             \
  void BM_SeekRuns_##fmt(benchmark::State& s) {                 \
    BM_SeekFormat<File>(s, ext, TWay::RawRuns);                 \
  }                                                             \
  BENCHMARK(BM_SeekFresh_##fmt)->Unit(benchmark::kMillisecond); \
  BENCHMARK(BM_SeekPath_##fmt)->Unit(benchmark::kMillisecond);  \
  BENCHMARK(BM_SeekRuns_##fmt)->Unit(benchmark::kMillisecond);  \
  BENCHMARK(BM_Seek_##fmt)->Unit(benchmark::kMillisecond);

SEEK_BENCHMARKS(cdx, TCdxFile, ".CDX")
SEEK_BENCHMARKS(ntx, TNtxFile, ".NTX")
SEEK_BENCHMARKS(ndx, TNdxFile, ".NDX")
SEEK_BENCHMARKS(mdx, TMdxFile, ".MDX")

void BM_SeekLines_cdx(benchmark::State& s) {
  BM_SeekLines<TCdxFile>(s, ".CDX");
}
BENCHMARK(BM_SeekLines_cdx)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
void BM_SeekLines_ntx(benchmark::State& s) {
  BM_SeekLines<TNtxFile>(s, ".NTX");
}
BENCHMARK(BM_SeekLines_ntx)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

KEYSCOPE_BENCHMARK_MAIN()
