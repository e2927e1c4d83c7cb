#!/bin/sh
# Builds the browser benchmark (Release) and runs it: a headless browser capture of a local
# page against Debian's chromium taking the same screenshot on its own. Arguments are passed
# on (runs, browser path).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-browser-bench"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRAMBLECOVE_BENCH=ON -DBRAMBLECOVE_TESTS=OFF >/dev/null
ninja -C "$build" browser_bench
"$build/browser_bench" "$@"
