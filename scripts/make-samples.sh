#!/usr/bin/env bash
# Writes the bundled samples: the table samples/sample.dbf (by the generator
# keyscope-sample-table) and one index of each format built on it by
# `keyscope index`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh build
ks=build/app/keyscope
rm -f samples/sample.dbf samples/sample.cdx samples/sample.ndx samples/sample.mdx samples/sample.ntx
mkdir -p samples
build/app/keyscope-sample-table samples/sample.dbf

t=samples/sample.dbf
$ks index $t samples/sample.cdx --quiet --tag NAME --key NAME
$ks index $t samples/sample.cdx --quiet --tag CITYNAME --key 'UPPER(CITY)+NAME'
$ks index $t samples/sample.cdx --quiet --tag AMOUNT --key AMOUNT --descending
$ks index $t samples/sample.cdx --quiet --tag BORN --key BORN
$ks index $t samples/sample.cdx --quiet --tag REMOVED --key NAME --for 'DELETED()'
$ks index $t samples/sample.ndx --quiet --key 'UPPER(NAME)'
$ks index $t samples/sample.mdx --quiet --tag NAME --key NAME
$ks index $t samples/sample.mdx --quiet --tag AMOUNT --key AMOUNT
$ks index $t samples/sample.mdx --quiet --tag BORN --key BORN --unique
$ks index $t samples/sample.ntx --quiet --key 'DTOS(BORN)+NAME'
ls -l samples
