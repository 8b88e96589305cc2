// The main of the engine's benchmark programs: Google Benchmark between the
// engine's start and shutdown, engine errors printed to standard error (a
// benchmark that hits one measures the wrong thing).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>

#include "engine/api/engine_start.h"
#include "engine/base/errors.h"
#include "engine/base/shutdown.h"

#define KEYSCOPE_BENCHMARK_MAIN()                                              \
  int main(int argc, char** argv) {                                            \
    keyscope::StartEngine();                                                   \
    keyscope::ErrorHandler = [](int16_t code, int16_t sub, const char* name) { \
      std::fprintf(stderr, "error %d/%d %s\n", code, sub, name ? name : "");   \
    };                                                                         \
    benchmark::Initialize(&argc, argv);                                        \
    benchmark::RunSpecifiedBenchmarks();                                       \
    benchmark::Shutdown();                                                     \
    keyscope::RunShutdown();                                                   \
    return 0;                                                                  \
  }
