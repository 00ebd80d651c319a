#!/usr/bin/env bash
# Builds the libFuzzer targets of the file readers with clang in a folder of their own, replays
# the stored regression inputs, then fuzzes each target for a bounded time on a copy of its seed
# corpus. Fails on any crash, sanitizer report, leak, timeout or memory blow-up. Ends with a table
# of executions, executions per second and coverage per target.
#
#   .ci/fuzz.sh [SECONDS]   fuzzing time per target: the argument, else FUZZ_SECONDS, else 60.
#                           CI runs 60 s; a long run is the same script with a larger time, on as
#                           many cores as targets run side by side, e.g. for 10 million executions
#                           of every target:
#                             FUZZ_JOBS=2 FUZZ_RUNS=10000000 taskset -c 6,7 .ci/fuzz.sh 3600
#   FUZZ_JOBS     targets fuzzed side by side (default 2); each is one process on one core
#   FUZZ_RUNS     also stop a target after this many executions (default: time only)
#   FUZZ_BUILD    build folder (default build-fuzz in the source tree)
#   FUZZ_TARGETS  targets to run (default: every folder of tests/fuzz/corpus)
# Inputs that fail are kept in <build folder>/fuzz-findings/<target>/, with the sanitizer's report
# of each replayed with full allocation stacks.
#
# A target is a vorin_fuzz_target line in tests/fuzz/CMakeLists.txt and a seed corpus folder of
# the same name in tests/fuzz/corpus/; stored regression inputs go to
# tests/data/fuzz_regressions/<target>/, and libFuzzer flags of its own (lines not starting with
# '#') to tests/fuzz/<target>.options.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-${FUZZ_SECONDS:-60}}"
case "$seconds" in
  '' | *[!0-9]*) echo "fuzz.sh: the fuzzing time must be a whole number of seconds, not '$seconds'" >&2; exit 2 ;;
esac
jobs="${FUZZ_JOBS:-2}"
runs="${FUZZ_RUNS:-}"
for n in "$jobs" "$runs"; do
  case "$n" in
    *[!0-9]*) echo "fuzz.sh: FUZZ_JOBS and FUZZ_RUNS must be whole numbers, not '$n'" >&2; exit 2 ;;
  esac
done
[ "$jobs" -ge 1 ] || jobs=1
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
stop=(-max_total_time="$seconds")
[ -z "$runs" ] || stop+=(-runs="$runs")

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

asan_full=detect_leaks=1:abort_on_error=0:allocator_may_return_null=0
# Recording the stack of every allocation and release is the largest cost the sanitizer adds to
# the readers' many small allocations (a fifth to a third of the executions); it only serves the
# report. Fuzzing records none, and a failing input is replayed with the full stacks below.
export ASAN_OPTIONS=$asan_full:malloc_context_size=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# Runs one target: first its stored regression inputs, then fuzzing; leaves rc and log behind.
fuzz_target() {
  local t=$1
  local dir="$work/$t"
  local exe="$build/tests/fuzz/$t"
  local own=()
  if [ -f "$root/tests/fuzz/$t.options" ]; then
    read -r -a own <<<"$(grep -v '^#' "$root/tests/fuzz/$t.options" | tr '\n' ' ')"
  fi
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
    (cd "$dir" && TMPDIR="$dir/tmp" "$exe" "${stop[@]}" "${limits[@]}" "${own[@]}" \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/" corpus) >>"$dir/log" 2>&1 || rc=$?
  fi
  echo $rc >"$dir/rc"
}

# The reports of a failed target's inputs again, with the allocation stacks fuzzing left out.
replay_findings() {
  local t=$1
  local dir="$work/$t"
  local inputs=("$dir/artifacts/"*)
  [ -e "${inputs[0]}" ] || return 0
  for input in "${inputs[@]}"; do
    echo "=== replay of $(basename "$input") with full allocation stacks"
    (cd "$dir" && TMPDIR="$dir/tmp" ASAN_OPTIONS=$asan_full "$build/tests/fuzz/$t" "${limits[@]}" \
      "$input") 2>&1 || true
  done >"$findings/$t/replay.log"
}

log "fuzzing ${#targets[@]} targets for $seconds s${runs:+ or $runs executions} each, $jobs at a time"
started=$(date +%s)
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
    replay_findings "$t"
    echo "    log, inputs and their full reports (replay.log) kept in $findings/$t"
    status=1
  fi
done
printf '\n%-16s %12s %10s %6s %7s %8s\n' target executions exec/s cov ft corpus
printf '%s\n' "${table[@]}"
echo "fuzzing took $(($(date +%s) - started)) s; load:$(uptime | sed 's/.*load average://')"
exit $status
