#!/usr/bin/env bash
# The backup and restore benchmark (called by ./dev bench): every step at 10k,
# 100k and 1M users beside its baseline, in one run.
# usage: bench/backup_restore/run.sh [--sizes 10000,100000,1000000] [--repeat N]
#        [--steps export,upload,listing,restore]
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
BUILD="${BUILD:-$HERE/../../build}"
exec "$BUILD/bin/backup_restore_bench" --load-script "$HERE/load_rows.sh" "$@"
