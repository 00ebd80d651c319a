#!/usr/bin/env bash
# Builds the libFuzzer targets of the file readers with clang in a folder of their own, replays
# the stored regression inputs, then fuzzes each target for a bounded time on a copy of its seed
# corpus. Fails on any crash, sanitizer report, leak, timeout or memory blow-up.
#
#   FUZZ_SECONDS  fuzzing time per target (default 60)
#   FUZZ_JOBS     targets fuzzed side by side (default 2)
#   FUZZ_BUILD    build folder (default build-fuzz in the source tree)
# Inputs that fail are kept in <build folder>/fuzz-findings/<target>/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-2}"
build="${FUZZ_BUILD:-$root/build-fuzz}"
targets=(fuzz_dat_float fuzz_dat_ubyte fuzz_binary fuzz_matches fuzz_params fuzz_index)
# Inputs are a few kilobytes; a reader that asks for more than this in one piece let the file
# size its allocation.
limits=(-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=256)

log() { printf '\n=== fuzz: %s (%s)\n' "$*" "$(date +%T)"; }

# --- clang and its fuzzer runtime --------------------------------------------------------------
need=()
command -v clang >/dev/null && command -v clang++ >/dev/null || need+=(clang)
compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a" >/dev/null ||
  need+=(libclang-rt-dev)
if [ ${#need[@]} -gt 0 ]; then
  log "installing ${need[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

# --- build ---------------------------------------------------------------------------------------
log "building ${targets[*]} in $build"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
CC=clang CXX=clang++ cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORIN_FUZZ=ON -DVORIN_BUILD_TESTS=OFF -DBUILD_SHARED_LIBS=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}" --parallel "$(nproc 2>/dev/null || echo 2)"

work="$(mktemp -d "${TMPDIR:-/tmp}/vorin-fuzz-run.XXXXXX")"
trap 'rm -rf "$work"' EXIT
findings="$build/fuzz-findings"
rm -rf "$findings"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# Runs one target: first its stored regression inputs, then fuzzing; leaves rc and log behind.
fuzz_target() {
  local t=$1
  local dir="$work/$t"
  local exe="$build/tests/fuzz/$t"
  mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/tmp"
  cp "$root/tests/fuzz/corpus/$t/"* "$dir/corpus/"
  local rc=0
  # The targets write their scratch files under TMPDIR; a crash then leaves nothing in /tmp.
  local regressions=("$root/tests/data/fuzz_regressions/$t/"*)
  if [ -e "${regressions[0]}" ]; then
    (cd "$dir" && TMPDIR="$dir/tmp" "$exe" "${limits[@]}" -artifact_prefix="$dir/artifacts/" \
      "${regressions[@]}") >"$dir/log" 2>&1 || rc=$?
  fi
  if [ $rc -eq 0 ]; then
    (cd "$dir" && TMPDIR="$dir/tmp" "$exe" -max_total_time="$seconds" "${limits[@]}" \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/" corpus) >>"$dir/log" 2>&1 || rc=$?
  fi
  echo $rc >"$dir/rc"
}

log "fuzzing ${#targets[@]} targets for $seconds s each, $jobs at a time"
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_target "$t" &
done
wait

status=0
for t in "${targets[@]}"; do
  dir="$work/$t"
  rc=$(cat "$dir/rc" 2>/dev/null || echo missing)
  runs=$(grep -Eo '^stat::number_of_executed_units: *[0-9]+' "$dir/log" | grep -Eo '[0-9]+$' || echo "?")
  if [ "$rc" = 0 ] && ! grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$dir/log"; then
    echo "--- $t: clean, $runs inputs, corpus $(ls "$dir/corpus" | wc -l) files"
  else
    echo "--- $t: FAILED (exit $rc)"
    grep -E 'Running:|ERROR:|SUMMARY:|runtime error:|Test unit written' "$dir/log" | tail -20 || true
    mkdir -p "$findings/$t"
    cp "$dir/log" "$findings/$t/log"
    cp "$dir/artifacts/"* "$findings/$t/" 2>/dev/null || true
    echo "    log and inputs kept in $findings/$t"
    status=1
  fi
done
exit $status
