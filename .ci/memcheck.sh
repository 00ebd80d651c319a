#!/usr/bin/env bash
# Runs the cluster driver and one build/search/free cycle of every index kind under valgrind
# memcheck; fails on any memory error or definite leak.
# Usage: .ci/memcheck.sh <build folder>   (a Release or Debug build, tests included)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
[ $# -eq 1 ] || { echo "usage: $0 <build folder>" >&2; exit 2; }
build="$(cd "$1" && pwd)"

command -v valgrind >/dev/null || { echo "memcheck: valgrind is not installed" >&2; exit 1; }
for exe in "$build/test_clusters" "$build/tests/memcheck_cycle"; do
  [ -x "$exe" ] || { echo "memcheck: $exe is missing; build $build first" >&2; exit 1; }
done

scratch="$(mktemp -d "${TMPDIR:-/tmp}/vorin-memcheck.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
cp "$root/data/sift10K.dat" "$scratch/"

vg=(valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite
    --show-leak-kinds=definite --track-origins=yes --num-callers=30)

status=0
run() {
  local name=$1
  shift
  local start=$SECONDS
  echo "--- memcheck: $name"
  if (cd "$scratch" && "${vg[@]}" --log-file="$scratch/$name.valgrind" "$@"); then
    echo "--- memcheck: $name clean ($((SECONDS - start)) s)"
  else
    echo "--- memcheck: $name FAILED ($((SECONDS - start)) s)"
    cat "$scratch/$name.valgrind"
    status=1
  fi
}

run test_clusters "$build/test_clusters"
[ -s "$scratch/clusters.dat" ] || { echo "--- memcheck: test_clusters wrote no clusters.dat"; status=1; }
run memcheck_cycle "$build/tests/memcheck_cycle"

exit $status
