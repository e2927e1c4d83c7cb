#!/bin/sh
# What the power-safe order costs, each figure a ratio to a reference measured in the same run:
#   an update of notes and an upload of a small file at 10,000 items, the program of this
#     worktree over the program of REF (default: the merge base with main, today's code),
#     both Release builds, their servers taking turns on the same archive;
#   the start-up to the first list at 100,000 items after a change was cut off by kill -9
#     (between its meta.json and its index.json, through the fault shim), over a start after
#     a clean stop.
# RUNS repetitions (default 5) of OPS updates and uploads each (default 20). REF_BUILD names a
# finished build of REF to use as it is (its bramblecove is all that is run); BUILD_TYPE the
# build type of both (default Release, which REF_BUILD's must match). The archives are
# bench/data/scale-N, as bench/run_scale.sh makes them; REF's source and build are kept in
# bench/data. The items uploaded are deleted again; the updated records and index.json are
# put back afterwards.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-"$here/build-bench-durability"}
ref=$(git -C "$here" rev-parse "${REF:-$(git -C "$here" merge-base HEAD main)}")
runs=${RUNS:-5}
ops=${OPS:-20}
refsrc="$here/bench/data/src-$ref"
refbuild=${REF_BUILD:-"$here/bench/data/build-$ref"}

mkdir -p "$here/bench/data"
if [ -z "${REF_BUILD:-}" ] && [ ! -f "$refsrc/CMakeLists.txt" ]; then
  rm -rf "$refsrc"
  mkdir -p "$refsrc"
  git -C "$here" archive "$ref" | tar -x -C "$refsrc"
fi
builds="$here:$build"
[ -n "${REF_BUILD:-}" ] || builds="$builds $refsrc:$refbuild"
for b in $builds; do
  cmake -S "${b%%:*}" -B "${b#*:}" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DBRAMBLECOVE_BENCH=ON \
    -DBRAMBLECOVE_TESTS=OFF >/dev/null
done
ninja -C "$build" -j3 bramblecove store_bench >/dev/null
[ -n "${REF_BUILD:-}" ] || ninja -C "$refbuild" -j3 bramblecove >/dev/null

work=$(mktemp -d /tmp/bc-bench-durability.XXXXXX)
saved=""
restore() {
  [ -n "$saved" ] || return 0
  arc=${saved%%:*}
  victim=${saved#*:}
  for f in index.json "items/$victim/meta.json"; do
    cp "$work/orig/$(basename "$f")" "$arc/$f.bench-restore" && mv "$arc/$f.bench-restore" "$arc/$f"
  done
  saved=""
}
trap 'restore; rm -rf "$work"' EXIT INT TERM
g++ -std=c++23 -O2 -shared -fPIC "$here/tests/support/fault_shim.cpp" -o "$work/fault_shim.so" -ldl

# archive N: the archive of N items, generated once; its first item and records saved.
archive() {
  a="$here/bench/data/scale-$1"
  [ -f "$a/index.json" ] || { rm -rf "$a"; "$build/store_bench" --generate "$a" "$1" >/dev/null; }
  victim=$(ls "$a/items" | head -n 1)
  mkdir -p "$work/orig"
  cp "$a/index.json" "$work/orig/index.json"
  cp "$a/items/$victim/meta.json" "$work/orig/meta.json"
  saved="$a:$victim"
  cat "$a/index.json" >/dev/null
}

samples="$work/samples"
: >"$samples"
echo "== update and upload at 10,000 items: $(git -C "$here" rev-parse --short HEAD) against $(git -C "$here" rev-parse --short "$ref")"
archive 10000
for r in $(seq "$runs"); do
  python3 "$here/bench/durability.py" ops "$refbuild/bramblecove" "$a" "$victim" "$work" "$ops" "$samples" ref
  python3 "$here/bench/durability.py" ops "$build/bramblecove" "$a" "$victim" "$work" "$ops" "$samples" new
  echo "  run $r of $runs done"
done
restore

echo "== start-up at 100,000 items, with and without an interrupted change"
archive 100000
for r in $(seq "$runs"); do
  python3 "$here/bench/durability.py" startup "$build/bramblecove" "$a" "$work" "$samples" start-clean
  python3 "$here/bench/durability.py" startup "$build/bramblecove" "$a" "$work" "$samples" start-interrupted \
    "$work/fault_shim.so"
  echo "  run $r of $runs done"
done
restore
python3 "$here/bench/durability.py" report "$samples"
