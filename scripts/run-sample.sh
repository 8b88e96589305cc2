#!/usr/bin/env bash
# Sets up, builds, and runs keyscope on the bundled samples.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
shopt -s nullglob
samples=(samples/*.cdx samples/*.ndx samples/*.mdx samples/*.ntx)
if [ ${#samples[@]} -eq 0 ]; then
  build/app/keyscope --version
else
  build/app/keyscope "${samples[@]}"
fi
