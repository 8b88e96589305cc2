#!/usr/bin/env bash
# Installs a built tree into a scratch prefix and uses it as a stranger
# would: builds examples/ against it with find_package(Keyscope) and with
# pkg-config, runs the example on the samples and the shared fixtures, reads
# the installed man pages, then builds the Debian package and lists it.
# Usage: scripts/check-install.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

echo "== cmake --install $build --prefix $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for f in bin/keyscope lib/libkeyscope.a lib/libkeyscope.so include/keyscope/keyscope.h \
  lib/cmake/Keyscope/KeyscopeConfig.cmake lib/cmake/Keyscope/KeyscopeConfigVersion.cmake \
  lib/pkgconfig/keyscope.pc share/man/man1/keyscope.1 share/man/man1/keyscope-gui.1 \
  share/bash-completion/completions/keyscope share/zsh/site-functions/_keyscope; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
grep -qx "libdir=$prefix/lib" "$prefix/lib/pkgconfig/keyscope.pc" ||
  { echo "keyscope.pc does not name the prefix's libdir" >&2; exit 1; }
"$prefix/bin/keyscope" --version

# The Python package, when the build has it: Debian's python3 imports it from
# the prefix's dist-packages.
python_pkg=
if compgen -G "$build/python/keyscope/_keyscope*.so" >/dev/null; then
  pyver=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  python_pkg=$prefix/lib/python$pyver/dist-packages
  [ -e "$python_pkg/keyscope/__init__.py" ] || { echo "not installed: the Python package" >&2; exit 1; }
  PYTHONPATH=$python_pkg /usr/bin/python3 -c 'import keyscope, sys; t = keyscope.Table(sys.argv[1]); print("python: keyscope", len(t), "records")' samples/sample.dbf
fi

echo "== examples/ with find_package(Keyscope)"
cmake -S examples -B "$work/examples-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/examples-cmake" >/dev/null

echo "== examples/ with pkg-config keyscope"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
libdir=$(pkg-config --variable=libdir keyscope)
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Wextra -Werror examples/list_tags.cpp $(pkg-config --cflags --libs keyscope) \
  -Wl,-rpath,"$libdir" -o "$work/list_tags-pc"

echo "== the engine's installed headers, each on its own"
{
  echo '#include <keyscope/keyscope.h>'
  (cd "$prefix/include/keyscope" && find engine -name '*.h' | sort | sed 's|.*|#include <&>|')
  echo 'int main() { keyscope::TIndexFile* file = nullptr; return file == nullptr ? 0 : 1; }'
} >"$work/headers.cpp"
c++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only $(pkg-config --cflags keyscope) "$work/headers.cpp"
(cd "$prefix/include/keyscope" && find engine -name '*.h' | sort) | while read -r h; do
  echo "#include <$h>" | c++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only $(pkg-config --cflags keyscope) -x c++ - ||
    { echo "installed header $h does not compile on its own" >&2; exit 1; }
done

run_example() {
  local exe=$1 dir=$2 value=$3
  echo "-- $(basename "$exe") $dir $value"
  # A fixture that the engine reports as damaged makes the status 1; any
  # other status (a crash) fails.
  local status=0
  "$exe" "$dir" "$value" >"$work/out.txt" || status=$?
  head -n 12 "$work/out.txt"
  echo "   ($(wc -l <"$work/out.txt") lines, status $status)"
  [ "$status" -le 1 ] || { echo "the example failed" >&2; exit 1; }
}
for exe in "$work/examples-cmake/list_tags" "$work/list_tags-pc" "$work/examples-cmake/list_tags_static"; do
  if [[ $exe != *_static ]]; then
    [[ $(ldd "$exe") == *"$prefix/lib/libkeyscope.so"* ]] ||
      { echo "$exe does not use the installed libkeyscope.so" >&2; exit 1; }
  fi
  run_example "$exe" samples Novak
  grep -q 'seek "Novak": record 8' "$work/out.txt" || { echo "the example did not find Novak" >&2; exit 1; }
  for set in peer real/cdx real/ntx real/ndx real/mdx; do
    [ -d "../shared/fixtures/$set" ] && run_example "$exe" "../shared/fixtures/$set" "A"
  done
done

echo "-- keep_current on a copy of the samples"
mkdir -p "$work/keep" && cp samples/sample.dbf samples/sample.cdx "$work/keep/" && chmod u+w "$work/keep"/*
"$work/examples-cmake/keep_current" "$work/keep/sample.dbf" "$work/keep/sample.cdx" 3 NAME Zebra >"$work/out.txt"
cat "$work/out.txt"
grep -q 'tag NAME: seek "Zebra": record 3' "$work/out.txt" || { echo "keep_current did not keep the index current" >&2; exit 1; }

echo "== installed man pages"
for page in keyscope keyscope-gui; do
  MANWIDTH=80 man -l "$prefix/share/man/man1/$page.1" | head -n 4
done

echo "== Debian package"
(cd "$build" && cpack -G DEB >"$work/cpack.log") || { cat "$work/cpack.log" >&2; exit 1; }
deb=$(ls -t "$build"/keyscope_*.deb | head -n 1)
info=$(dpkg-deb -I "$deb")
grep -E '^ (Package|Version|Depends):' <<<"$info"
dpkg-deb -c "$deb" | grep -v '/include/keyscope/engine/' | tee "$work/contents.txt"
for f in ./usr/bin/keyscope ./usr/lib/libkeyscope.a ./usr/lib/libkeyscope.so ./usr/include/keyscope/keyscope.h \
  ./usr/lib/cmake/Keyscope/KeyscopeConfig.cmake ./usr/lib/pkgconfig/keyscope.pc \
  ./usr/share/man/man1/keyscope.1 ./usr/share/man/man1/keyscope-gui.1 \
  ./usr/share/bash-completion/completions/keyscope ./usr/share/zsh/vendor-completions/_keyscope; do
  grep -q " $f\( \|$\)" "$work/contents.txt" || { echo "not in the package: $f" >&2; exit 1; }
done
if [ -n "$python_pkg" ]; then
  grep -q ' ./usr/lib/python3/dist-packages/keyscope/__init__.py' "$work/contents.txt" ||
    { echo "not in the package: the Python package" >&2; exit 1; }
fi
grep -q '^ Depends: .*libc6' <<<"$info" || { echo "no computed dependencies" >&2; exit 1; }
echo "install check: passed"
