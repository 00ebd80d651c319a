#!/usr/bin/env bash
# Builds the cluster driver (and the library it links, nothing else), runs test_clusters on
# data/sift10K.dat in a fresh scratch folder, and shows where clusters.dat is and how many centres
# it holds.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
scratch="$build/clusters-run"

# What a fresh machine may lack (Debian/Ubuntu). The build folder is the one README's test command
# uses, whose configuration looks for GoogleTest and xxHash too.
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
[ -f /usr/include/xxhash.h ] || need+=(libxxhash-dev)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing with apt-get (needed to configure and build): ${need[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

# Quiet unless something fails; then the build's own output says why.
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$build" --target test_clusters --parallel; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi

rm -rf "$scratch"
mkdir -p "$scratch"
cp "$root/data/sift10K.dat" "$scratch/"
(cd "$scratch" && "$build/test_clusters")

echo "clusters.dat: $scratch/clusters.dat"
echo "centres: $(wc -l < "$scratch/clusters.dat")"
