// The cost of a compiled key expression per record: UPPER(NAME)+DTOS(DT)
// over 1,000,000 records of a table held in memory, against copying the
// same field bytes out of each record, in the same run. Every benchmark
// moves to each record the same way; only the key making differs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "engine/api/engine_start.h"
#include "engine/base/errors.h"
#include "engine/core/tag_evaluation.h"
#include "engine/expr/evaluator.h"
#include "engine/expr/expression.h"
#include "core/test_tag.h"
#include "support/memory_table.h"

namespace keyscope {
namespace {

constexpr int32_t kRecords = 1'000'000;
constexpr size_t kNameOffset = 1, kNameLength = 20, kDateOffset = 21, kDateLength = 8;

testing::MemoryTable& Table() {
  static testing::MemoryTable* table = [] {
    StartEngine();
    auto* t = new testing::MemoryTable("BENCH");
    t->Field("NAME", 'C', 20).Field("DT", 'D', 8).Field("AMOUNT", 'N', 10, 2);
    uint32_t seed = 1;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    for (int32_t r = 0; r < kRecords; ++r) {
      std::string name;
      const int len = 4 + static_cast<int>(next() % 14);
      for (int i = 0; i < len; ++i)
        name += static_cast<char>((next() % 2 ? 'a' : 'A') + static_cast<int>(next() % 26));
      char date[9];
      std::snprintf(date, sizeof date, "%04u%02u%02u", 1950 + next() % 70, 1 + next() % 12,
                    1 + next() % 28);
      t->Append({name, date, "12.50"});
    }
    return t;
  }();
  return *table;
}

void BM_CopyFieldBytes(benchmark::State& state) {
  testing::MemoryTable& t = Table();
  std::string out;
  for (auto _ : state) {
    for (int32_t r = t.Move(kMoveFirst); r != 0; r = t.Move(kMoveNext)) {
      out.assign(t.RecordBuffer, kNameOffset, kNameLength);
      out.append(t.RecordBuffer, kDateOffset, kDateLength);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_CopyFieldBytes)->Unit(benchmark::kMillisecond);

void BM_CompiledExpression(benchmark::State& state) {
  testing::MemoryTable& t = Table();
  auto e = TExpression::Compile("UPPER(NAME)+DTOS(DT)", &t, TExprDialect::Clipper);
  if (!e) return state.SkipWithError("no compiled form");
  TExprValue v;
  for (auto _ : state) {
    for (int32_t r = t.Move(kMoveFirst); r != 0; r = t.Move(kMoveNext)) {
      if (!e->Evaluate(v)) return state.SkipWithError("evaluation failed");
      benchmark::DoNotOptimize(v.Text.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_CompiledExpression)->Unit(benchmark::kMillisecond);

// The same through EvaluateKey, as the builders call it: the tag's cache of
// compiled forms, the owner's hook, and the key text.
void BM_EvaluateKey(benchmark::State& state) {
  testing::MemoryTable& t = Table();
  const std::string path = TempDirectory + "keyscope_expr_bench.idx";
  testing::TestIndexFile file(&t, path);
  testing::TestTag tag(&file, "BENCH");
  tag.TypeCode = "NTX";
  std::string out;
  char type = 0;
  bool isVolatile = false;
  for (auto _ : state) {
    for (int32_t r = t.Move(kMoveFirst); r != 0; r = t.Move(kMoveNext)) {
      if (!EvaluateKey(tag, tag.TagName, "UPPER(NAME)+DTOS(DT)", out, type, isVolatile))
        return state.SkipWithError("evaluation failed");
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  std::remove(path.c_str());
}
BENCHMARK(BM_EvaluateKey)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace keyscope

BENCHMARK_MAIN();
