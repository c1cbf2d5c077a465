#!/usr/bin/env bash
# The HTTP benchmark (called by ./dev bench).
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
BUILD="${BUILD:-$HERE/../../build}"
exec python3 "$HERE/bench_http.py" --build "$BUILD"
