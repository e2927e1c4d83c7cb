#!/bin/sh
# Memory and stress benchmark of the program (Release build), loopback only:
#   1. memory_bench: peak of the text cleaners and form decoding against one plain copy;
#   2. the server's peak resident memory (VmHWM, a fresh server each) for a 64 MiB text
#      upload, a 60 MB form body of "a&a&...", and a 2 GiB upload of a type that is not
#      read for text (.bin), each against the size of its input;
#   3. stress.py: 8 clients x 500 mixed writes, then index.json against the item folders.
# Needs python3 and curl. STRESS_CLIENTS, STRESS_OPS and BIG_UPLOAD_MIB change the sizes.
# Leaves nothing behind.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-"$here/build-bench-stress"}
clients=${STRESS_CLIENTS:-8}
ops=${STRESS_OPS:-500}
big_mib=${BIG_UPLOAD_MIB:-2048}
. "$here/bench/lib.sh"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRAMBLECOVE_BENCH=ON -DBRAMBLECOVE_TESTS=OFF >/dev/null
ninja -C "$build" -j3 bramblecove memory_bench >/dev/null

work=$(mktemp -d /tmp/bc-bench-stress.XXXXXX)
server_pid=""
cleanup() {
  stop_server_quietly
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# start_ready STORAGE: a fresh program (bench/lib.sh) that has answered one request.
start_ready() {
  start_server "$1"
  curl -s -o /dev/null "http://127.0.0.1:$port/api.php?action=stats"
}

# measure NAME INPUT_BYTES QUERY CURL_ARGS...: the server's peak before and after one request.
measure() {
  name=$1; size=$2; query=$3; shift 3
  rm -rf "$work/store"; mkdir -p "$work/store"
  start_ready "$work/store"
  before=$(hwm_kib)
  status=$(curl -s -o "$work/reply" -w '%{http_code}' -H 'Expect:' "$@" "http://127.0.0.1:$port/api.php$query")
  after=$(hwm_kib)
  reply=$(head -c 60 "$work/reply")
  echo "$size $before $after $status" | awk -v name="$name" -v reply="$reply" '{
    rise = ($3 - $2) * 1024;
    printf "%-32s input %7.1f MiB   peak %6.1f -> %7.1f MiB   rise %7.1f MiB = %5.2f x input   HTTP %s %s\n",
      name, $1 / 1048576, $2 / 1024, $3 / 1024, rise / 1048576, rise / $1, $4, reply }'
  stop_server
}

echo "== 1. Cleaners and form decoding (memory_bench)"
"$build/memory_bench" "$work"

echo "== 2. Server peak memory, one request on a fresh server"
python3 - "$work/big.txt" <<'EOF'
import random, sys
rng = random.Random(7)
words = ["council", "budget", "plan", "park\u00a0road", "caf\u00e9", "rock \u2014 roll", "\u201cq\u201d", "it\u2019s"]
seps = [" ", "  ", "\t", " ", "\n", "\n\n\n", " ", " "]
chunk = "".join(rng.choice(words) + rng.choice(seps) for _ in range(200000)).encode()
size = 64 << 20
with open(sys.argv[1], "wb") as f:
    while size > 0:
        f.write(chunk[:size]); size -= len(chunk[:size])
EOF
measure "text upload (.txt, 64 MiB)" 67108864 "" -F action=upload -F ai=0 -F "file=@$work/big.txt;type=text/plain"
python3 -c 'import sys; open(sys.argv[1], "wb").write(b"a&" * 30000000)' "$work/form.body"
measure "form body a&a&... (60 MB)" 60000000 "?action=stats" -H 'Content-Type: application/x-www-form-urlencoded' \
  --data-binary "@$work/form.body"
rm -f "$work/form.body" "$work/big.txt"
head -c $((big_mib * 1048576)) /dev/urandom >"$work/big.bin"
measure "upload of an unread type (.bin)" $((big_mib * 1048576)) "" -F action=upload -F ai=0 \
  -F "file=@$work/big.bin;type=application/octet-stream"
rm -f "$work/big.bin"

echo "== 3. Stress: $clients clients x $ops mixed operations"
rm -rf "$work/store"; mkdir -p "$work/store"
start_ready "$work/store"
python3 "$here/bench/stress.py" "$port" "$work/store" "$clients" "$ops" || echo "stress run FAILED (see above)"
echo "server peak RSS $(hwm_kib | awk '{printf "%.1f MiB", $1 / 1024}')"
stop_server
