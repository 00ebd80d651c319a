#!/usr/bin/env bash
# Builds the libFuzzer targets of the file readers with clang in a folder of their own, replays
# the stored regression inputs, then fuzzes each target for a bounded time on a copy of its seed
# corpus. Fails on any crash, sanitizer report, leak, timeout or memory blow-up. Ends with a table
# of executions, executions per second and coverage per target.
#
#   .ci/fuzz.sh [SECONDS]   fuzzing time per target: the argument, else FUZZ_SECONDS, else 60.
#                           CI runs 60 s; a long run (e.g. 1200) is the same script with a larger
#                           time, best limited to a few cores: taskset -c 8-11 .ci/fuzz.sh 1200
#   FUZZ_JOBS     targets fuzzed side by side (default 2)
#   FUZZ_BUILD    build folder (default build-fuzz in the source tree)
#   FUZZ_TARGETS  targets to run (default: every folder of tests/fuzz/corpus)
# Inputs that fail are kept in <build folder>/fuzz-findings/<target>/.
#
# A target is a vorin_fuzz_target line in tests/fuzz/CMakeLists.txt and a seed corpus folder of
# the same name in tests/fuzz/corpus/; stored regression inputs go to
# tests/data/fuzz_regressions/<target>/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-${FUZZ_SECONDS:-60}}"
case "$seconds" in
  '' | *[!0-9]*) echo "fuzz.sh: the fuzzing time must be a whole number of seconds, not '$seconds'" >&2; exit 2 ;;
esac
jobs="${FUZZ_JOBS:-2}"
build="${FUZZ_BUILD:-$root/build-fuzz}"
if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for d in "$root"/tests/fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi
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

# The last value of a libFuzzer statistic in a log, or "?".
stat() { grep -Eo "^stat::$1: *[0-9]+" "$2" | tail -1 | grep -Eo '[0-9]+$' || echo "?"; }
# A field (cov, ft) of the final "#N DONE cov: .. ft: .." line, or "?".
done_field() { grep -E '^#[0-9]+[[:space:]]+DONE' "$2" | tail -1 | grep -Eo "$1: [0-9]+" | grep -Eo '[0-9]+$' || echo "?"; }

status=0
table=()
for t in "${targets[@]}"; do
  dir="$work/$t"
  rc=$(cat "$dir/rc" 2>/dev/null || echo missing)
  runs=$(stat number_of_executed_units "$dir/log")
  table+=("$(printf '%-16s %12s %10s %6s %7s %8s' "$t" "$runs" "$(stat average_exec_per_sec "$dir/log")" \
    "$(done_field cov "$dir/log")" "$(done_field ft "$dir/log")" "$(ls "$dir/corpus" | wc -l)")")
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
printf '\n%-16s %12s %10s %6s %7s %8s\n' target executions exec/s cov ft corpus
printf '%s\n' "${table[@]}"
exit $status
