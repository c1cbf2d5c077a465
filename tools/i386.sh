#!/usr/bin/env bash
# Builds the module, the sandbox, the entry and the unit tests for the
# appliance's 32-bit x86 target in build-i386, checks the registration tables'
# layout in the built module and passes the unit tests there.
# usage: tools/i386.sh [BUILD_DIR]   (JOBS=N sets the parallel jobs)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build-i386}"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/i386.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$JOBS"

# The host reads the tables word by word: 13 rows of 4 words and of 6 words.
module="$BUILD/lib/libwebapi-VELT-Backup-Config.so"
header="$(readelf -h "$module")"
[[ "$header" =~ Class:\ +ELF32 ]] || { echo "$module is not a 32-bit ELF file" >&2; exit 1; }
[[ "$header" =~ Machine:\ +Intel\ 80386 ]] || { echo "$module is not built for i386" >&2; exit 1; }
symbols="$(readelf -Ws --dyn-syms "$module")"
size_of() { awk -v s="$1" '$8 == s && $4 == "OBJECT" { print $3; exit }' <<<"$symbols"; }
for want in "gTable 208" "gCheckTable 312"; do
  set -- $want
  got="$(size_of "$1")"
  if [ "$got" != "$2" ]; then
    echo "$1 in $module is ${got:-missing} bytes, not $2 (13 rows of $(($2 / 13)) bytes)" >&2
    exit 1
  fi
  echo "i386: $1 is $got bytes, 13 rows of $(($2 / 13))"
done

cd "$BUILD" && ctest --output-on-failure -j "$JOBS" -L unit
