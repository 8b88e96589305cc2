#!/usr/bin/env bash
# The manual pages render with man -l without warnings, and keyscope.1
# describes every command and option that `keyscope COMMAND --help` lists.
# Usage: man_test.sh KEYSCOPE MAN_DIR
# Exits 77 (skipped) when man is not installed.
set -uo pipefail
prog=$1 dir=$2
command -v man >/dev/null || { echo "man is not installed"; exit 77; }

failures=0
for page in keyscope.1 keyscope-gui.1; do
  warnings=$(MANWIDTH=80 man -l --warnings "$dir/$page" 2>&1 >/dev/null)
  text=$(MANWIDTH=80 man -l "$dir/$page" 2>/dev/null)
  if [[ -n $warnings ]]; then
    echo "FAIL: $page: $warnings"
    failures=$((failures + 1))
  fi
  for section in NAME SYNOPSIS DESCRIPTION; do
    if ! grep -q "^$section" <<<"$text"; then
      echo "FAIL: $page has no $section section"
      failures=$((failures + 1))
    fi
  done
done

# Commands from the main help, options from each command's help.
text=$(MANWIDTH=200 man -l "$dir/keyscope.1" 2>/dev/null)
commands=$("$prog" --help | awk '
  /^[A-Za-z ]*([Cc]ommands|COMMANDS):/ { inside = 1; next }
  inside && /^[[:space:]]*$/ { inside = 0 }
  inside && /^  +[a-z][a-z-]*( |$)/ { if ($1 != "keyscope" && $1 != "help") print $1 }')
[[ -n $commands ]] || { echo "FAIL: no command found in keyscope --help"; failures=$((failures + 1)); }
for cmd in $commands; do
  if ! grep -Eq "^ +$cmd( |$)" <<<"$text"; then
    echo "FAIL: keyscope.1 does not describe the command '$cmd'"
    failures=$((failures + 1))
  fi
  for option in $("$prog" "$cmd" --help | grep -o -- '--[a-z][a-z0-9-]*' | sort -u); do
    if ! grep -q -- "$option" <<<"$text"; then
      echo "FAIL: keyscope.1 does not describe '$option' (keyscope $cmd --help lists it)"
      failures=$((failures + 1))
    fi
  done
done

[[ $failures -eq 0 ]] || { echo "$failures manual page checks failed"; exit 1; }
echo "manual pages: all checks passed"
