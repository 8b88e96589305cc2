#!/usr/bin/env bash
# Sets up, builds, and runs keyscope on the bundled samples.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
ks=build/app/keyscope
$ks samples/sample.cdx samples/sample.ndx samples/sample.mdx samples/sample.ntx
echo
echo "Tag AMOUNT of samples/sample.cdx, with its table:"
$ks keys samples/sample.cdx --tag AMOUNT --table samples/sample.dbf
echo
$ks check samples/sample.cdx --table samples/sample.dbf
