#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz, replays every saved crash input of
# tests/fuzz/regressions/, then fuzzes each target for a bounded time from its
# seed corpus in tests/fuzz/corpus/. A crash, a leak or a broken property fails.
# usage: tools/fuzz.sh [SECONDS_PER_TARGET]   (default 20; JOBS=N targets at once)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_EACH="${1:-${FUZZ_SECONDS:-20}}"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
BUILD="$ROOT/build-fuzz"
WORK="$BUILD/fuzz-run"

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELT_SANITIZE=ON -DVELT_FUZZ=ON \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target fuzz_targets

rm -rf "$WORK" && mkdir -p "$WORK"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

targets=()
for dir in "$ROOT"/tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done

# Every input that once broke a target is run again before fuzzing.
for target in "${targets[@]}"; do
  saved="$ROOT/tests/fuzz/regressions/$target"
  [ -d "$saved" ] || continue
  mapfile -t inputs < <(find "$saved" -type f | sort)
  [ ${#inputs[@]} -gt 0 ] || continue
  "$BUILD/bin/fuzz_$target" "${inputs[@]}" >"$WORK/$target.regressions.log" 2>&1 || {
    cat "$WORK/$target.regressions.log" >&2
    echo "fuzz $target: a saved regression input fails again" >&2
    exit 1
  }
  echo "fuzz $target: ${#inputs[@]} regression inputs pass"
done

run_target() {
  local target="$1" corpus="$WORK/$1.corpus" log="$WORK/$1.log"
  mkdir -p "$corpus" "$WORK/$1.artifacts"
  if "$BUILD/bin/fuzz_$target" "$corpus" "$ROOT/tests/fuzz/corpus/$target" \
      -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
      -print_final_stats=1 -artifact_prefix="$WORK/$1.artifacts/" >"$log" 2>&1; then
    local runs
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    echo "fuzz $target: ${runs:-?} inputs in ${SECONDS_EACH}s, corpus $(ls "$corpus" | wc -l) entries, no crash"
  else
    tail -n 60 "$log" >&2
    echo "fuzz $target FAILED; the input is in $WORK/$1.artifacts/" >&2
    return 1
  fi
}
export -f run_target
export BUILD WORK ROOT SECONDS_EACH
printf '%s\n' "${targets[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_target "$1"' _ {}
