#!/bin/sh
# Runs the soak program of a build folder (given as the only argument; nothing is built here)
# and prints its figures: 2000 build/search/free cycles of small indexes of every kind, and the
# resident memory after the warm-up and at the end. Fails when the program fails.
set -eu
if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
soak="$1/tests/vorin_soak"
if [ ! -x "$soak" ]; then
    echo "soak: $soak not found (build the tests first)" >&2
    exit 2
fi
"$soak"
