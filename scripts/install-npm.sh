#!/usr/bin/env bash
# Installs the locked npm packages of the browser tests, when they are not installed yet.
set -euo pipefail
dir="$(dirname "$0")/../tests/e2e"
[ -f "$dir/package-lock.json" ] || exit 0
cd "$dir"
if [ -d node_modules ] && [ node_modules/.package-lock.json -nt package-lock.json ]; then exit 0; fi
npm ci --no-audit --no-fund --loglevel=error
