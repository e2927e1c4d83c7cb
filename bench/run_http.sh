#!/bin/sh
# HTTP benchmark of the server (Release build), each figure beside a reference measured in
# the same run:
#   1. wrk against action=list and action=search on the 10,000-item archive of the store
#      benchmark (generated once into bench/data/archive-10000 by store_bench);
#   2. /file.php of a 1 GiB file, whole and in 64 MiB ranges, against nginx serving the
#      same file;
#   3. a 2 GiB multipart upload against cat writing the same bytes, with the server's
#      peak resident memory.
# Needs wrk, nginx (nginx-light) and curl. Leaves nothing behind but bench/data.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-bench-server"
data="$here/bench/data/archive-10000"
duration=${BENCH_SECONDS:-10}
. "$here/bench/lib.sh"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRAMBLECOVE_BENCH=ON -DBRAMBLECOVE_TESTS=OFF >/dev/null
ninja -C "$build" -j3 bramblecove store_bench >/dev/null
if [ ! -f "$data/index.json" ]; then
  rm -rf "$data"
  "$build/store_bench" --generate "$data" 10000 >/dev/null
fi

work=$(mktemp -d /tmp/bc-bench-http.XXXXXX)
chmod 755 "$work"  # nginx's workers run as another user
server_pid=""
nginx_pid=""
cleanup() {
  stop_server_quietly
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

wrk_line() {  # name url: requests/s and latency percentiles
  out=$(wrk -t4 -c64 -d"${duration}s" --latency "$2")
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p50=$(echo "$out" | awk '$1=="50%" {print $2}')
  p90=$(echo "$out" | awk '$1=="90%" {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {print $2}')
  errs=$(echo "$out" | awk '/Non-2xx|Socket errors/ {print}' | tr '\n' ' ')
  printf '%-28s %10s req/s   p50 %-8s p90 %-8s p99 %-8s %s\n' "$1" "$rps" "$p50" "$p90" "$p99" "$errs"
}

echo "== 1. API on the 10,000-item archive (wrk -t4 -c64 -d${duration}s)"
start_server "$data"
base="http://127.0.0.1:$port"
curl -s -o /dev/null "$base/api.php?action=list"  # the first request loads the index
wrk_line "app.css (static reference)" "$base/app.css"
wrk_line "action=list" "$base/api.php?action=list"
wrk_line "action=search q=council" "$base/api.php?action=search&q=council"
wrk_line "action=search q=\"budget plan\"" "$base/api.php?action=search&q=%22budget+plan%22"
stop_server

echo "== 2. /file.php of a 1 GiB file against nginx (same file, same run)"
id=20240101-000000-abcdef
store="$work/store"
mkdir -p "$store/items/$id"
head -c 1073741824 /dev/urandom >"$store/items/$id/big.bin"
cat "$store/items/$id/big.bin" >/dev/null
start_server "$store"
start_nginx "$store/items"
ours="http://127.0.0.1:$port/file.php?id=$id&f=big.bin"
theirs="http://127.0.0.1:$nport/$id/big.bin"
speed() {  # url [range]: MB/s of the best of three transfers
  best=0
  for _ in 1 2 3; do
    if [ $# -gt 1 ]; then s=$(curl -s -o /dev/null -r "$2" -w '%{speed_download}' "$1")
    else s=$(curl -s -o /dev/null -w '%{speed_download}' "$1"); fi
    best=$(echo "$best $s" | awk '{print ($2 > $1) ? $2 : $1}')
  done
  echo "$best" | awk '{printf "%.0f", $1 / 1048576}'
}
ranged() {  # url: MB/s over sixteen 64 MiB ranges
  start=$(date +%s.%N)
  for i in $(seq 0 15); do
    from=$((i * 67108864)); to=$((from + 67108863))
    curl -s -o /dev/null -r "$from-$to" "$1"
  done
  end=$(date +%s.%N)
  echo "$start $end" | awk '{printf "%.0f", 1024 / ($2 - $1)}'
}
o=$(speed "$ours"); n=$(speed "$theirs")
echo "whole file:   bramblecove $o MB/s   nginx $n MB/s   ratio $(echo "$o $n" | awk '{printf "%.2f", $1/$2}')"
o=$(ranged "$ours"); n=$(ranged "$theirs")
echo "64 MiB ranges: bramblecove $o MB/s   nginx $n MB/s   ratio $(echo "$o $n" | awk '{printf "%.2f", $1/$2}')"
kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=""
rm -f "$store/items/$id/big.bin"
stop_server

echo "== 3. 2 GiB multipart upload against cat writing the same bytes"
head -c 2147483648 /dev/urandom >"$work/upload.bin"
cat "$work/upload.bin" >/dev/null
start_server "$store"
t0=$(date +%s.%N)
cat "$work/upload.bin" >"$work/cat-copy.bin"
sync "$work/cat-copy.bin" 2>/dev/null || sync
t1=$(date +%s.%N)
rm -f "$work/cat-copy.bin"
# action=stats: the body is received whole (the file part streamed into .incoming) and
# then a cheap action answers; nothing else touches the file.
status=$(curl -s -o "$work/upload.reply" -w '%{http_code}' -H 'Expect:' \
  -F action=stats -F "file=@$work/upload.bin;type=application/octet-stream" "http://127.0.0.1:$port/api.php")
sync
t2=$(date +%s.%N)
hwm=$(hwm_kib)
received=$(find "$store/.incoming" -type f -name 'up-*' -size +2097151k | wc -l)
echo "$t0 $t1 $t2 $hwm $status $received" | awk '{
  cat = 2048 / ($2 - $1); up = 2048 / ($3 - $2);
  printf "cat %.0f MB/s   upload %.0f MB/s   ratio %.2f   server peak RSS %.1f MB   HTTP %s, files received %s\n",
    cat, up, up / cat, $4 / 1024, $5, $6 }'
stop_server
