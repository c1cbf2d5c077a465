#!/usr/bin/env bash
# The web server's memory per request (called by ./dev bench).
# usage: bench/server_memory/run.sh [--requests N]
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
BUILD="${BUILD:-$HERE/../../build}"
exec python3 "$HERE/server_memory.py" --build "$BUILD" "$@"
