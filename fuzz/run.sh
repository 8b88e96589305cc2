#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for FUZZ_SECONDS (default
# 60) under AddressSanitizer and UBSan, seeded with the fixtures of its format
# whole (the write target with indexes and their tables, the expression
# target with the manifests' key and FOR expressions: fuzz/seeds.py).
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
    case $ext in
      # Indexes with their tables, and the manifests' expressions.
      write | expr) python3 fuzz/seeds.py "$ext" "$fixtures" "$corpus" || true ;;
      *) find "$fixtures" -iname "*.$ext" -size -2M -exec cp -n {} "$corpus"/ \; 2>/dev/null || true ;;
    esac
  fi
  # Long enough for the whole of every seed.
  max_len=65536
  largest=$(find "$corpus" -type f -printf '%s\n' | sort -n | tail -n 1)
  [ -n "$largest" ] && [ "$largest" -gt "$max_len" ] && max_len=$largest
  echo "fuzzing $name for ${seconds}s (inputs up to $max_len bytes)"
  "build-fuzz/fuzz/$name" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=2048 \
    -print_final_stats=1 "$corpus" > "build-fuzz/$name.log" 2>&1 || {
    tail -n 60 "build-fuzz/$name.log"
    exit 1
  }
done
