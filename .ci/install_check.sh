#!/usr/bin/env bash
# Installs a build folder into a scratch prefix and checks what a user gets there:
#  - only public headers are installed, and together they include nothing that is not installed;
#  - the installed driver starts from the prefix without LD_LIBRARY_PATH;
#  - programs outside the tree build and run against it, through find_package (C and C++, neither
#    setting a language standard; the C++ one, setting no log level, gets the library's info
#    line on standard error) and through pkg-config (C);
#  - the Python package's module builds against the prefix and passes its tests
#    (.ci/python_install_check.sh);
#  - a static build of the library, installed likewise, links into a C program through
#    find_package and through pkg-config --static.
# Usage: .ci/install_check.sh <build folder>
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
[ $# -eq 1 ] || { echo "usage: $0 <build folder>" >&2; exit 2; }
scratch="$(mktemp -d "${TMPDIR:-/tmp}/vorin-install.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"
fail() { echo "install check: $*" >&2; exit 1; }

cmake --install "$1" --prefix "$prefix" >/dev/null
include="$prefix/include"

# Headers: the C boundary's are private; every header an installed one includes is installed.
private="$(cd "$include" && find vorin -path 'vorin/bindings/*' -name '*.h')"
[ -z "$private" ] || fail "private headers installed: $private"
missing=""
while IFS= read -r header; do
  while IFS= read -r wanted; do
    [ -f "$include/$wanted" ] || missing+=" $wanted (from ${header#"$include"/})"
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$header")
done < <(find "$include" -name '*.h')
[ -z "$missing" ] || fail "installed headers include what is not installed:$missing"
( cd "$include" && find . -name '*.h' | sed 's|^\./||' | sort | sed 's/.*/#include "&"/' ) \
  > "$scratch/all_headers.cpp"
c++ -std=c++20 -fsyntax-only -I"$include" "$scratch/all_headers.cpp" ||
  fail "the installed headers do not compile together"

# The driver, run from a folder holding its input, with no library path set.
mkdir "$scratch/run"
cp "$root/data/sift10K.dat" "$scratch/run/"
( cd "$scratch/run" && env -u LD_LIBRARY_PATH "$prefix/bin/test_clusters" >/dev/null ) ||
  fail "the installed test_clusters did not run"
[ "$(wc -l < "$scratch/run/clusters.dat")" -gt 0 ] || fail "the installed test_clusters wrote no centres"

cmake -S "$root/tests/install" -B "$scratch/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
"$scratch/consumer/c_app"
"$scratch/consumer/cpp_app" 2>"$scratch/cpp_app.err"
grep -qx "Info  log - Doesn't make any sense to use more than one tree for exact search" "$scratch/cpp_app.err" ||
  fail "the C++ consumer, setting no log level, did not log its info line; standard error: $(cat "$scratch/cpp_app.err")"

pc_dir="$(dirname "$(find "$prefix" -name vorin.pc | head -n 1)")"
libdir="$(dirname "$(find "$prefix" -name 'libvorin.so*' | head -n 1)")"
if command -v pkg-config >/dev/null; then
  # shellcheck disable=SC2046
  cc "$root/tests/install/app.c" $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs vorin) \
    -o "$scratch/pc_app"
  LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$scratch/pc_app"
fi

bash "$root/.ci/python_install_check.sh" "$prefix"

# The static library, built without the tests: the library and the driver only.
static_prefix="$scratch/static-prefix"
cmake -S "$root" -B "$scratch/static" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
  -DVORIN_BUILD_TESTS=OFF >/dev/null
cmake --build "$scratch/static" --parallel "${VORIN_JOBS:-2}" >/dev/null
cmake --install "$scratch/static" --prefix "$static_prefix" >/dev/null
[ -n "$(find "$static_prefix" -name libvorin.a)" ] || fail "the static build installed no libvorin.a"
cmake -S "$root/tests/install" -B "$scratch/static-consumer" -DCMAKE_PREFIX_PATH="$static_prefix" \
  -DVORIN_CONSUMER_C_ONLY=ON >/dev/null
cmake --build "$scratch/static-consumer" >/dev/null
"$scratch/static-consumer/c_app"
if command -v pkg-config >/dev/null; then
  static_pc="$(dirname "$(find "$static_prefix" -name vorin.pc | head -n 1)")"
  # shellcheck disable=SC2046
  cc "$root/tests/install/app.c" \
    $(PKG_CONFIG_PATH="$static_pc" pkg-config --static --cflags --libs vorin) \
    -o "$scratch/pc_static_app"
  "$scratch/pc_static_app"
fi
echo "install check: public headers only; installed driver ran; find_package (C, C++, the Python" \
  "module) and pkg-config consumers, shared and static, built and ran against $prefix"
