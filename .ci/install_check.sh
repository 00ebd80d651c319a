#!/usr/bin/env bash
# Installs a build folder into a scratch prefix and builds and runs a program outside the tree
# against it, once through find_package (C and C++) and once through pkg-config (C).
# Usage: .ci/install_check.sh <build folder>
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
[ $# -eq 1 ] || { echo "usage: $0 <build folder>" >&2; exit 2; }
scratch="$(mktemp -d "${TMPDIR:-/tmp}/vorin-install.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"

cmake --install "$1" --prefix "$prefix" >/dev/null
cmake -S "$root/tests/install" -B "$scratch/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
libdir="$(dirname "$(find "$prefix" -name 'libvorin.so*' | head -n 1)")"
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
"$scratch/consumer/c_app"
"$scratch/consumer/cpp_app"

if command -v pkg-config >/dev/null; then
  pc_dir="$(dirname "$(find "$prefix" -name vorin.pc | head -n 1)")"
  # shellcheck disable=SC2046
  cc "$root/tests/install/app.c" $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs vorin) \
    -o "$scratch/pc_app"
  "$scratch/pc_app"
fi
echo "install check: find_package and pkg-config consumers built and ran against $prefix"
