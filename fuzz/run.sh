#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for FUZZ_SECONDS (default
# 60) under AddressSanitizer and UBSan, seeded with the fixtures of its format.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
targets=(fuzz/*_fuzz.cpp)
[ ${#targets[@]} -eq 0 ] && exit 0
command -v clang++ >/dev/null || scripts/setup.sh clang
CC=clang CXX=clang++ scripts/build.sh build-fuzz -DKEYSCOPE_FUZZ=ON -DKEYSCOPE_TESTS=OFF -DKEYSCOPE_GUI=OFF
fixtures=../shared/fixtures
seconds=${FUZZ_SECONDS:-60}
for src in "${targets[@]}"; do
  name=$(basename "$src" .cpp)
  ext=${name%_fuzz}
  corpus=build-fuzz/corpus/$ext
  mkdir -p "$corpus"
  if [ -d "$fixtures" ]; then
    find "$fixtures" -iname "*.$ext" -size -2M -exec cp -n {} "$corpus"/ \; 2>/dev/null || true
  fi
  echo "fuzzing $name for ${seconds}s"
  "build-fuzz/fuzz/$name" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
    -print_final_stats=1 "$corpus" > "build-fuzz/$name.log" 2>&1 || {
    tail -n 60 "build-fuzz/$name.log"
    exit 1
  }
done
