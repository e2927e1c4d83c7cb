#!/bin/sh
# The program (Release build) on synthetic archives of 1,000, 10,000 and 100,000 items, each
# figure a ratio to a reference measured in the same run, printed as the median [min..max]
# of the per-pair ratios with the medians of both (ms, memory in MiB) and the aim it meets
# or misses:
#   first list after start-up (a fresh server, right after its banner)
#     / CPython json.loads of index.json, the text already read;
#   a list (per=50) of the warm server / a cached facets reply of the same server (the fixed
#     cost of an API answer);
#   a two-word search that every entry answers, and a phrase with a filter
#     / reading index.json into a reused buffer (the page cache's own rate), and
#     / the cached facets reply (the aim at 1,000 items); a line without an aim shows
#     python's open+read into fresh memory against the reused buffer;
#   a deep search of a term every content file holds and of one that one in a hundred holds
#     / grep -F -c -r --include=content.txt of the same term over items/;
#   an update of notes (POST, form-encoded)
#     / the same index.json bytes written to a temporary file beside it, fsync, rename;
#   the server's peak memory (VmHWM) and its memory after the requests (VmRSS) / index.json
#     (aims at 100,000 items).
# Each repetition is a fresh server; bench/scale.py times its requests with python's
# http.client (no process per request, steadier than curl at a few ms) and pairs each
# with its reference. SIZES picks the sizes (default "1000 10000 100000"), RUNS the
# repetitions (default 5), REQUEST_TIMEOUT the wait for one answer (default 120 s).
# The archives are generated once into bench/data/scale-N (about 3.7 GB at 100,000 items)
# and reused; what the updates change is put back afterwards. Nothing else is left behind.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-"$here/build-bench-scale"}
sizes=${SIZES:-"1000 10000 100000"}
runs=${RUNS:-5}
export BANNER_WAIT=${BANNER_WAIT:-120}
. "$here/bench/lib.sh"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRAMBLECOVE_BENCH=ON -DBRAMBLECOVE_TESTS=OFF >/dev/null
ninja -C "$build" -j3 bramblecove store_bench >/dev/null

work=$(mktemp -d /tmp/bc-bench-scale.XXXXXX)
server_pid=""
data=""
# Puts back index.json and the updated item's record as they were before the runs.
restore() {
  [ -n "$data" ] || return 0
  for f in index.json "items/$victim/meta.json"; do
    cp "$work/orig/$(basename "$f")" "$data/$f.bench-restore" && mv "$data/$f.bench-restore" "$data/$f"
  done
  rm -f "$data/.bench-index.json" "$data/.bench-index.json.tmp"
  data=""
}
cleanup() {
  stop_server_quietly
  restore
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$here/bench/data" "$work/orig"
for n in $sizes; do
  archive="$here/bench/data/scale-$n"
  echo "== $n items ($archive)"
  if [ ! -f "$archive/index.json" ]; then
    need_kib=$((n * 40))
    have_kib=$(df -Pk "$here/bench/data" | awk 'NR == 2 {print $4}')
    if [ "$have_kib" -lt "$need_kib" ]; then
      echo "not enough free disk for $n items: about $((need_kib / 1048576 + 1)) GB needed," \
        "$((have_kib / 1048576)) GB free under bench/data; size skipped"
      continue
    fi
    rm -rf "$archive"
    "$build/store_bench" --generate "$archive" "$n"
  fi
  victim=$(ls "$archive/items" | head -n 1)
  cp "$archive/index.json" "$work/orig/index.json"
  cp "$archive/items/$victim/meta.json" "$work/orig/meta.json"
  data=$archive
  index_kib=$(stat -c %s "$archive/index.json" | awk '{printf "%.1f", $1 / 1024}')
  # Page cache warm for both sides: the index and every content file read once.
  cat "$archive/index.json" >/dev/null
  grep -F -c -r --include=content.txt zephyr "$archive/items" >/dev/null || true
  : >"$work/samples"
  for r in $(seq "$runs"); do
    start_server "$archive"
    python3 "$here/bench/scale.py" measure "$port" "$archive" "$victim" "$work/samples"
    if kill -0 "$server_pid" 2>/dev/null; then
      printf 'rss\t%s\t%s\n' "$(rss_kib)" "$index_kib" >>"$work/samples"
      printf 'peak\t%s\t%s\n' "$(hwm_kib)" "$index_kib" >>"$work/samples"
      stop_server
    else
      echo "  run $r: the server exited during the requests:"; tail -5 "$work/server.out"; server_pid=""
    fi
    echo "  run $r of $runs done"
  done
  restore
  python3 "$here/bench/scale.py" report "$work/samples" "$n"
done
