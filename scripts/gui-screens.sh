#!/usr/bin/env bash
# Screenshots of the Index File Checker window under a real X server (Xvfb):
# the bundled CDX sample with its table, the NAME tag's keys, a seek and a
# check (gui-cdx.png), and a copy whose table lost a record, with the check's
# findings and the key of the record the first one names (gui-cdx-findings.png).
# Usage: scripts/gui-screens.sh [BUILD_DIR] [OUT_DIR]
set -euo pipefail
build=${1:-build}
out=${2:-$build/artifacts}
command -v xvfb-run >/dev/null || { echo "xvfb-run is not installed (apt-get install xvfb)"; exit 1; }
[[ -x $build/tests/gui_tests ]] || { echo "$build/tests/gui_tests is not built"; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)
KEYSCOPE_SCREENS=$out QT_QPA_PLATFORM=xcb timeout 120 \
  xvfb-run -a -s "-screen 0 1280x1024x24" "$build/tests/gui_tests" ScreenshotOfACdxFile
ls -l "$out"/gui-cdx*.png
