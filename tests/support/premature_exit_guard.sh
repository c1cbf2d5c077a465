#!/bin/sh
# Runs a GoogleTest program and fails it when it ended before GoogleTest had
# finished its run (a test that calls exit or _exit, or a process that became
# something else mid-test), whatever its exit status. GoogleTest creates the
# file named by TEST_PREMATURE_EXIT_FILE when its run starts and removes it
# when the run is over, so a file still there means the program left early.
# usage: premature_exit_guard.sh PROGRAM [ARGS...]
folder="$(mktemp -d "${TMPDIR:-/tmp}/velt-premature-exit.XXXXXX")" || exit 1
trap 'rm -rf "$folder"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
marker="$folder/running"
TEST_PREMATURE_EXIT_FILE="$marker" "$@"
status=$?
if [ -e "$marker" ]; then
  echo "premature exit: $1 ended (status $status) before its tests had finished" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
