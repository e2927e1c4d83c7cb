#!/bin/sh
# Builds the capture benchmark (Release) and runs it: a whole web capture of a local page
# against Debian's chromium taking the same screenshot on its own. Arguments are passed on
# (runs, browser path).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-webcap-bench"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRAMBLECOVE_BENCH=ON -DBRAMBLECOVE_TESTS=OFF >/dev/null
ninja -C "$build" capture_bench
"$build/capture_bench" "$@"
