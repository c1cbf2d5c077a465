#!/usr/bin/env bash
# The configuration export benchmark (called by ./dev bench).
set -euo pipefail
BUILD="${BUILD:-$(cd "$(dirname "$0")/../.." && pwd)/build}"
exec "$BUILD/bin/export_bench"
