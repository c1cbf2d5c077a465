#!/usr/bin/env bash
# Starts the sandbox appliance from a built tree (called by ./dev run).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
STATE="$ROOT/state"
export VELT_SANDBOX_STATE="$STATE"
[ -f "$STATE/sandbox.db" ] || "$ROOT/build/bin/sandboxctl" init
"$ROOT/build/bin/velt-call" VELT.Backup.Config.Backup 1 list
