#!/bin/sh
# Builds the store benchmark (Release) and runs it on a synthetic 10,000-item archive,
# generated once into bench/data/archive-10000.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-bench-items"
data="$here/bench/data/archive-10000"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRAMBLECOVE_BENCH=ON -DBRAMBLECOVE_TESTS=OFF >/dev/null
ninja -C "$build" store_bench
if [ ! -f "$data/index.json" ]; then
  rm -rf "$data"
  "$build/store_bench" --generate "$data" 10000
fi
"$build/store_bench" "$data"
