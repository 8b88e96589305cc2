#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them (arguments go to Google Benchmark).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEYSCOPE_BENCH=ON \
  -DKEYSCOPE_TESTS=OFF -DKEYSCOPE_GUI=OFF >/dev/null
cmake --build build-bench
for b in build-bench/bench/*_bench; do "$b" "$@"; done
# Records in index order and export against dbfread and ogr2ogr, whole runs.
/usr/bin/python3 bench/records_bench.py build-bench
# 200,000 seeks at 1M and 10M records against Harbour, whole runs.
/usr/bin/python3 bench/seek_scale_bench.py build-bench
