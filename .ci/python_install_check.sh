#!/usr/bin/env bash
# Builds the Python package's compiled module against an installed vorin (its public headers and
# libvorin.so, found through find_package) and runs the package's quicker tests with it, so that
# python/ never again needs the library's private headers.
# Usage: .ci/python_install_check.sh <prefix of an installed vorin>
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
[ $# -eq 1 ] || { echo "usage: $0 <prefix>" >&2; exit 2; }
prefix="$(cd "$1" && pwd)"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/vorin-python-install.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "python install check: $*" >&2; exit 1; }

python=/usr/bin/python3
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$root/python" -B "$scratch/build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DPython_EXECUTABLE="$python" >/dev/null ||
  fail "python/ does not configure against $prefix"
cmake --build "$scratch/build" --parallel "${VORIN_JOBS:-2}" >/dev/null ||
  fail "the module does not build against $prefix"
stage="$scratch/build/python"
module="$(find "$stage/vorin" -name '_vorin*.so' | head -n 1)"
[ -n "$module" ] || fail "no module built"
ldd "$module" | grep -q "$prefix/.*libvorin\.so" || fail "the module does not use $prefix's libvorin"

# The tests that need no tool of the project's own build (the reference searcher).
tests=()
for t in arrays errors eval files graph index_files logging threads; do
  tests+=("$root/python/tests/test_$t.py")
done
( cd "$scratch" && PYTHONPATH="$stage" VORIN_SOURCE_DIR="$root" PYTHONDONTWRITEBYTECODE=1 \
  "$python" -m pytest -q -p no:cacheprovider "${tests[@]}" ) || fail "the tests failed"
echo "python install check: the module built against $prefix's public headers and libvorin," \
  "and its tests passed"
