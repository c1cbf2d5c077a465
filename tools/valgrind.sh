#!/usr/bin/env bash
# Runs the module's handler unit tests (config_backup_*_test, config_restore_*_test)
# under valgrind memcheck: any memory error, or any block definitely or
# indirectly lost, in the test process or a child it forks, fails the pass.
# usage: tools/valgrind.sh [BUILD_DIR]   (JOBS=N runs N programs at once)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
OUT="$BUILD/valgrind"
rm -rf "$OUT" && mkdir -p "$OUT"

mapfile -t programs < <(find "$BUILD/bin" -maxdepth 1 -type f -perm -u+x \
  \( -name 'config_backup_*_test' -o -name 'config_restore_*_test' \) | sort)
[ ${#programs[@]} -gt 0 ] || { echo "no handler test programs in $BUILD/bin" >&2; exit 1; }

# Forked children (the export worker) stay under memcheck, which follows fork
# by itself; programs they exec (gzip, the job runner) are not the module's code.
run_one() {
  local program="$1" name log marker
  name="$(basename "$program")"
  log="$OUT/$name.log"
  # GoogleTest removes this file when its run is over: if it is left, the
  # program ended mid-test (see tests/support/premature_exit_guard.sh).
  marker="$OUT/$name.running"
  if TEST_PREMATURE_EXIT_FILE="$marker" valgrind --error-exitcode=99 --leak-check=full \
      --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
      --child-silent-after-fork=no --trace-children=no --track-fds=no \
      --log-file="$log.%p" "$program" >"$log" 2>&1; then :; else
    echo "memcheck FAILED: $name" >&2
    cat "$log" "$log".* >&2
    return 1
  fi
  if [ -e "$marker" ]; then
    echo "memcheck FAILED: $name ended before its tests had finished" >&2
    cat "$log" >&2
    return 1
  fi
  # A forked child's report goes to its own file; its exit status is not ours
  # to see, so its findings are read from the file.
  if grep -l -E 'ERROR SUMMARY: [1-9]' "$log".* >&2; then
    echo "memcheck FAILED in a child of $name" >&2
    cat "$log".* >&2
    return 1
  fi
  echo "memcheck clean: $name ($(grep -c '^\[       OK \]' "$log") tests, $(ls "$log".* | wc -l) processes)"
}
export -f run_one
export OUT

printf '%s\n' "${programs[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one "$1"' _ {}
echo "memcheck: ${#programs[@]} handler test programs clean"
