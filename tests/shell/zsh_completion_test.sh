#!/usr/bin/env bash
# Runs the zsh completion function of keyscope on typed command lines, with
# compadd and _files replaced by recorders, in a directory holding the
# samples. Exits 77 (skipped) when zsh is not installed.
# Usage: zsh_completion_test.sh KEYSCOPE COMPLETION_FUNCTION SAMPLES_DIR
set -uo pipefail
command -v zsh >/dev/null || { echo "zsh is not installed"; exit 77; }
prog=$(realpath "$1") script=$(realpath "$2") samples=$(realpath "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$samples"/sample.* "$work"/
cd "$work" || exit 1

# offered WORD...: what the completion offers for the words (the last one
# being completed), one per line; globs passed to _files as "FILES:GLOB".
# The function file itself ends by calling _keyscope: its output while being
# sourced is dropped.
offered() {
  zsh -f -c '
    autoload -Uz _call_program
    compadd() { [[ $1 == -- ]] && shift; print -l -- "$@"; }
    _files() { print -- "FILES:$2"; }
    source "$1" >/dev/null 2>&1
    shift
    words=("$@"); CURRENT=$#words; PREFIX=$words[CURRENT]
    _keyscope
  ' zsh-test "$script" "$prog" "$@" 2>&1
}

failures=0
expect() {  # expect "WORDS" OFFER...
  local -a words
  read -r -a words <<<"$1"
  [[ $1 == *" " ]] && words+=("")
  shift
  local out w
  out=$(offered "${words[@]:1}")  # the program's own path stands for words[0]
  for w; do
    if ! grep -qxF -- "$w" <<<"$out"; then
      echo "FAIL: '${words[*]}' does not offer '$w' (offers: $(tr '\n' ' ' <<<"$out"))"
      failures=$((failures + 1))
    fi
  done
}

expect "keyscope " tags keys seek check index reindex "FILES:*.(#i)(cdx|ndx|mdx|ntx)(-.)"
expect "keyscope keys --" --tag --reverse --json --table --help
expect "keyscope keys sample.cdx --tag " NAME AMOUNT CITYNAME
expect "keyscope index " "FILES:*.(#i)dbf(-.)"
expect "keyscope keys --codepage " 1252 437
expect "keyscope check sample.cdx --table " "FILES:*.(#i)dbf(-.)"
expect "keyscope eval " "FILES:*.(#i)dbf(-.)"
expect "keyscope check " "FILES:*.(#i)(cdx|ndx|mdx|ntx|dbf)(-.)"
expect "keyscope check x.dbf --index " "FILES:*.(#i)(cdx|ndx|mdx|ntx)(-.)"
expect "keyscope eval --" --record --dialect --epoch
expect "keyscope keys --dialect " foxpro clipper dbase

[[ $failures -eq 0 ]] || { echo "$failures zsh completion checks failed"; exit 1; }
echo "zsh completion: all checks passed"
