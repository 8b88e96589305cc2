#!/usr/bin/env bash
# Installs the Debian packages the build needs, when they are missing.
# As root it runs apt-get; otherwise it prints the apt-get line and stops.
set -euo pipefail

packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev qt6-base-dev
  fonts-liberation libdbd-xbase-perl libcli11-dev nlohmann-json3-dev python3-jsonschema "$@")
# The Python module and its tests; export's SQLite; the benchmarks' peers.
packages+=(pybind11-dev python3-dev python3-pytest python3-dbfread libsqlite3-dev sqlite3 gdal-bin)
# Installing and packaging: man pages, pkg-config, the Debian package's tools.
packages+=(man-db groff-base pkgconf dpkg-dev file)
# The Windows cross-build and wine to run it (KEYSCOPE_WINDOWS=1 scripts/setup.sh).
if [ "${KEYSCOPE_WINDOWS:-0}" = 1 ]; then
  packages+=(g++-mingw-w64-x86-64-posix wine wine64)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || true
  apt-get install -y -qq "${missing[@]}"
else
  echo "keyscope needs these packages; install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
