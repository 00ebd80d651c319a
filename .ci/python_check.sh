#!/usr/bin/env bash
# Installs the Python package from this tree with pip into a fresh virtual environment (offline:
# the system's setuptools, pybind11 and numpy) and runs every example of examples/ with it, from
# a copy of the tree's top folder so that their relative paths hold; README must show each whole.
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

# README shows every example file whole: some fenced block of README.md holds exactly its text.
shown() {
  python3 - "$root/README.md" "$1" <<'PY'
import re, sys
readme, example = (open(p, encoding="utf-8").read() for p in sys.argv[1:])
blocks = re.findall(r"^```[^\n]*\n(.*?)^```$", readme, flags=re.S | re.M)
sys.exit(0 if example in blocks else 1)
PY
}

# Every example, run with the environment pip installed into, from the copy of the tree's top
# folder (the shell examples call the command as .venv/bin/vorin, as README does).
cd "$scratch/src"
ln -s "$scratch/venv" .venv
export PATH="$scratch/venv/bin:$PATH"
ran=0
for f in "$root"/examples/*.py "$root"/examples/*.sh; do
  [ -e "$f" ] || continue
  name="examples/$(basename "$f")"
  shown "$f" || { echo "README.md does not show $name as it is"; exit 1; }
  echo "--- $name"
  case "$f" in
    *.py) "$scratch/venv/bin/python" "$name" ;;
    *.sh) bash -euo pipefail "$name" ;;
  esac
  ran=$((ran + 1))
done
[ "$ran" -gt 0 ] || { echo "examples/ holds no example"; exit 1; }
# What the shell quick start writes.
if [ -f examples/quickstart.sh ]; then
  for f in centres.fvecs sift.vorin found.ivecs truth.ivecs sift-eval.csv sift-eval.png sift-eval.svg; do
    [ -s "$f" ] || { echo "examples/quickstart.sh wrote no $f"; exit 1; }
  done
fi
