#!/usr/bin/env bash
# Runs the admin page's browser tests: installs the npm packages on first use,
# then node's test runner over tests/. Needs a built tree (VELT_BUILD_DIR,
# default build/) and Debian's chromium (or CHROMIUM=path).
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$HERE"
# One install at a time: two runs in one checkout would share node_modules.
install() {
  if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
}
if command -v flock >/dev/null 2>&1; then
  exec 9>"$HERE/.npm-install.lock"
  flock -w 300 9
  install
  flock -u 9
  exec 9>&-
else
  install
fi
mkdir -p output
exec node --test --test-concurrency=3 --test-timeout=300000 "$@" tests/
