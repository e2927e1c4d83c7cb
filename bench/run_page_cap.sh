#!/bin/sh
# The server's peak resident memory (VmHWM, a fresh server each) for a browser capture of a
# loopback page whose script builds a document of PAGE_MIB MiB (default 64, past the 50 MB
# page cap), against a capture of a small page: how much of the page the program holds.
# Needs python3, curl and Debian's chromium. BENCH_BUILD names a folder with a built
# bramblecove (default: a Release build made here). Leaves nothing behind.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-"$here/build-bench-page"}
mib=${PAGE_MIB:-64}
. "$here/bench/lib.sh"
export no_proxy=127.0.0.1 NO_PROXY=127.0.0.1

if [ -z "${BENCH_BUILD:-}" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRAMBLECOVE_TESTS=OFF >/dev/null
  ninja -C "$build" -j3 bramblecove >/dev/null
fi

work=$(mktemp -d /tmp/bc-bench-page.XXXXXX)
server_pid=""
pages_pid=""
cleanup() {
  stop_server_quietly
  if [ -n "$pages_pid" ]; then kill "$pages_pid" 2>/dev/null || true; wait "$pages_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/pages"
printf '<!doctype html><title>Small</title><main>A small page.</main>\n' >"$work/pages/small.html"
printf '<!doctype html><title>Built</title><main>Seen</main><div hidden id=d></div><script>d.textContent="x".repeat(%s<<20)</script>\n' \
  "$mib" >"$work/pages/built.html"
pport=$(free_port)
python3 -m http.server "$pport" --bind 127.0.0.1 --directory "$work/pages" >/dev/null 2>&1 &
pages_pid=$!
sleep 0.5

# measure NAME PAGE: the server's peak before and after one capture of PAGE.
measure() {
  rm -rf "$work/store"; mkdir -p "$work/store"
  start_server "$work/store"
  curl -s -o /dev/null "http://127.0.0.1:$port/api.php?action=stats"
  before=$(hwm_kib)
  t0=$(date +%s.%N)
  curl -s -o "$work/reply" -H "Origin: http://127.0.0.1:$port" \
    --data-urlencode action=capture --data-urlencode "url=http://127.0.0.1:$pport/$2" --data-urlencode ai=0 \
    --data-urlencode screenshot=0 "http://127.0.0.1:$port/api.php"
  t1=$(date +%s.%N)
  after=$(hwm_kib)
  note=$(python3 -c 'import json,sys; m=json.load(open(sys.argv[1])).get("item",{}); print(repr(m.get("error","")), "files:", sorted(m.get("files",{})))' "$work/reply")
  echo "$before $after $t0 $t1" | awk -v name="$1" -v note="$note" '{
    printf "%-28s peak %6.1f -> %7.1f MiB   rise %7.1f MiB   %5.1f s   %s\n",
      name, $1 / 1024, $2 / 1024, ($2 - $1) / 1024, $4 - $3, note }'
  stop_server
}

echo "== Browser capture, server peak memory ($build)"
measure "small page" small.html
measure "page built to $mib MiB" built.html
