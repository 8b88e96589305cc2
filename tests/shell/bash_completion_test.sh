#!/usr/bin/env bash
# Runs the bash completion of keyscope on command lines typed in a directory
# holding the samples, and compares what it offers with what it should.
# Usage: bash_completion_test.sh KEYSCOPE COMPLETION_SCRIPT SAMPLES_DIR
set -uo pipefail
prog=$(realpath "$1") script=$(realpath "$2") samples=$(realpath "$3")
# shellcheck source=/dev/null
source "$script"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$samples"/sample.* "$work"/
mkdir "$work/sub"
cd "$work" || exit 1

failures=0
# complete LINE: COMPREPLY for the last word of LINE ("" when LINE ends in a blank).
complete_line() {
  read -r -a COMP_WORDS <<<"$1"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_WORDS[0]=$prog
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _keyscope
}
# expect LINE WORD...: every WORD is offered.  refuse LINE WORD...: none is.
expect() {
  local line=$1 w
  shift
  complete_line "$line"
  for w; do
    if [[ " ${COMPREPLY[*]} " != *" $w "* ]]; then
      echo "FAIL: '$line' does not offer '$w' (offers: ${COMPREPLY[*]})"
      failures=$((failures + 1))
    fi
  done
}
refuse() {
  local line=$1 w
  shift
  complete_line "$line"
  for w; do
    if [[ " ${COMPREPLY[*]} " == *" $w "* ]]; then
      echo "FAIL: '$line' offers '$w' (offers: ${COMPREPLY[*]})"
      failures=$((failures + 1))
    fi
  done
}

expect "keyscope " tags keys seek check index reindex sample.cdx sample.ntx sample.mdx sample.ndx sub
refuse "keyscope " sample.dbf keyscope help
expect "keyscope ch" check
refuse "keyscope ch" tags keys
expect "keyscope --" --help --version --json --table
expect "keyscope keys --" --tag --reverse --json --table --codepage --help
expect "keyscope seek sample.cdx --" --tag --table
expect "keyscope index --" --tag --key --for --unique --descending --quiet
expect "keyscope keys sample.cdx --tag " NAME AMOUNT
expect "keyscope keys sample.cdx --tag N" NAME
refuse "keyscope keys sample.cdx --tag N" AMOUNT
expect "keyscope keys sample.cdx --table " sample.dbf sub
refuse "keyscope keys sample.cdx --table " sample.cdx
expect "keyscope index " sample.dbf
refuse "keyscope index " sample.cdx
expect "keyscope index sample.dbf " sample.ntx sample.cdx
expect "keyscope keys --codepage 12" 1252
expect "keyscope check " sample.cdx sample.dbf sub
refuse "keyscope check " check
expect "keyscope check sample.dbf --" --index --guess --recursive --no-table --json
expect "keyscope check sample.dbf --index " sample.ntx sample.ndx
refuse "keyscope check sample.dbf --index " sample.dbf
expect "keyscope reindex " sample.cdx sample.dbf sub
expect "keyscope keys sample.cdx --" --no-table
expect "keyscope sample.cdx " sample.ntx
expect "keyscope " eval
expect "keyscope eval " sample.dbf
refuse "keyscope eval " sample.cdx
expect "keyscope eval --" --record --json --dialect --date --century --epoch --decimals --exact
expect "keyscope keys sample.cdx --dialect " foxpro clipper dbase
expect "keyscope index sample.dbf x.cdx --date " ansi german
# A value-taking option's value is not taken for the command's first argument.
expect "keyscope keys --dialect clipper " sample.cdx
refuse "keyscope keys --dialect clipper " keys

if [[ $failures -ne 0 ]]; then
  echo "$failures completion checks failed"
  exit 1
fi
echo "bash completion: all checks passed"
