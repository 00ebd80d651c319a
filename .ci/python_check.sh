#!/usr/bin/env bash
# Installs the Python package from this tree with pip into a fresh virtual environment (offline:
# the system's setuptools, pybind11 and numpy) and runs README's Python quick start and its shell
# commands with it, from a copy of the tree's top folder so that their relative paths hold.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

/usr/bin/python3 -m venv --system-site-packages "$scratch/venv"
# pip builds in a copy, so the tree's own build folders stay as they are.
mkdir "$scratch/src"
tar -C "$root" --exclude='./build*' --exclude='./python/vorin.egg-info' -cf - . |
  tar -C "$scratch/src" -xf -
"$scratch/venv/bin/pip" install --no-build-isolation -q "$scratch/src"

sed -n '/<!-- python-quickstart -->/,/<!-- \/python-quickstart -->/p' "$root/README.md" |
  sed '/^<!--/d; /^```/d' > "$scratch/quickstart.py"
[ -s "$scratch/quickstart.py" ] || { echo "README.md has no Python quick start"; exit 1; }
cd "$scratch/src"
"$scratch/venv/bin/python" "$scratch/quickstart.py"

# README's shell commands, with the vorin script pip installed (they call it .venv/bin/vorin).
sed -n '/<!-- shell-quickstart -->/,/<!-- \/shell-quickstart -->/p' "$root/README.md" |
  sed '/^<!--/d; /^```/d' > "$scratch/shell.sh"
[ -s "$scratch/shell.sh" ] || { echo "README.md has no shell quick start"; exit 1; }
ln -s "$scratch/venv" .venv
bash -euo pipefail "$scratch/shell.sh"
for f in centres.fvecs sift.vorin found.ivecs truth.ivecs sift-eval.csv sift-eval.png sift-eval.svg; do
  [ -s "$f" ] || { echo "the shell quick start wrote no $f"; exit 1; }
done
