#!/bin/sh
# Transfer benchmark of the server (Release build), each figure a ratio to a reference
# measured in the same run, printed as median, minimum and maximum over RUNS runs:
#   1. /file.php of a 1 GiB file against nginx (sendfile on) serving the same file:
#      whole, in sixteen 64 MiB ranges, and 1 MiB ranges at random offsets over wrk;
#   2. a 2 GiB multipart upload (curl -F) against the lesser of cat plus sync writing the
#      same bytes to the same disk and the same curl sending them to a minimal loopback
#      sink, with the server's peak resident memory.
# Needs curl, wrk, nginx (scripts/install-deps.sh bench) and about 5 GiB free under
# BENCH_DIR (default /tmp). Leaves nothing behind. ONLY=download or ONLY=upload runs one half.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-bench-server"
runs=${RUNS:-3}
seconds=${BENCH_SECONDS:-5}
. "$here/bench/lib.sh"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRAMBLECOVE_TESTS=OFF >/dev/null
ninja -C "$build" -j3 bramblecove >/dev/null

work=$(mktemp -d "${BENCH_DIR:-/tmp}/bc-bench-transfer.XXXXXX")
chmod 755 "$work"  # nginx's workers run as another user
server_pid=""
nginx_pid=""
sink_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

now() { date +%s.%N; }
# ratios NAME FILE: FILE holds one ratio a line; prints median, minimum and maximum.
ratios() {
  python3 - "$1" "$2" <<'EOF'
import statistics, sys
v = [float(x) for x in open(sys.argv[2]) if x.strip()]
print(f"{sys.argv[1]:<34} median {statistics.median(v):.2f}  min {min(v):.2f}  max {max(v):.2f}  ({len(v)} runs)")
EOF
}

store="$work/store"
id=20240101-000000-abcdef
mkdir -p "$store/items/$id"
start_server "$store"

if [ "${ONLY:-}" != upload ]; then
echo "== /file.php of a 1 GiB file against nginx (sendfile on), same file, same run"
head -c 1073741824 /dev/urandom >"$store/items/$id/big.bin"
cat "$store/items/$id/big.bin" >/dev/null
start_nginx "$store/items"
ours="http://127.0.0.1:$port/file.php?id=$id&f=big.bin"
theirs="http://127.0.0.1:$nport/$id/big.bin"
whole() { curl -s -o /dev/null -w '%{speed_download}' "$1"; }
ranged() {  # bytes/s over sixteen 64 MiB ranges
  t0=$(now)
  for k in $(seq 0 15); do
    from=$((k * 67108864)); curl -s -o /dev/null -r "$from-$((from + 67108863))" "$1"
  done
  echo "$t0 $(now)" | awk '{printf "%.0f", 1073741824 / ($2 - $1)}'
}
cat >"$work/seek.lua" <<'EOF'
math.randomseed(os.time())
request = function()
  local from = math.random(0, 1023) * 1048576
  return wrk.format("GET", nil, { Range = "bytes=" .. from .. "-" .. (from + 1048575) })
end
EOF
seeks() { wrk -t2 -c8 -d"${seconds}s" -s "$work/seek.lua" "$1" | awk '/Requests\/sec/ {print $2}'; }
: >"$work/whole"; : >"$work/ranges"; : >"$work/seeks"
for r in $(seq "$runs"); do
  o=$(whole "$ours"); n=$(whole "$theirs")
  echo "$o $n" | awk '{printf "%.3f\n", $1 / $2}' >>"$work/whole"
  o=$(ranged "$ours"); n=$(ranged "$theirs")
  echo "$o $n" | awk '{printf "%.3f\n", $1 / $2}' >>"$work/ranges"
  o=$(seeks "$ours"); n=$(seeks "$theirs")
  echo "$o $n" | awk '{printf "%.3f\n", $1 / $2}' >>"$work/seeks"
  echo "  run $r: whole $(tail -1 "$work/whole")  64 MiB ranges $(tail -1 "$work/ranges")  1 MiB seeks $(tail -1 "$work/seeks") ($o vs $n req/s)"
done
ratios "whole file / nginx" "$work/whole"
ratios "64 MiB ranges / nginx" "$work/ranges"
ratios "1 MiB seeks over wrk / nginx" "$work/seeks"
kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=""
rm -f "$store/items/$id/big.bin"
fi

[ "${ONLY:-}" = download ] && exit 0
echo "== 2 GiB multipart upload against min(cat + sync, curl to a loopback sink)"
head -c 2147483648 /dev/urandom >"$work/upload.bin"
cat "$work/upload.bin" >/dev/null
sport=$(free_port)
# The sink reads each request whole and answers it; nothing is kept.
python3 - "$sport" >"$work/sink.out" 2>&1 <<'EOF' &
import socket, sys
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", int(sys.argv[1]))); srv.listen(8)
buf = bytearray(4 << 20); view = memoryview(buf)
while True:
    c, _ = srv.accept()
    head = b""
    while b"\r\n\r\n" not in head:
        head += c.recv(65536)
    h, rest = head.split(b"\r\n\r\n", 1)
    length = next(int(l.split(b":")[1]) for l in h.split(b"\r\n") if l.lower().startswith(b"content-length:"))
    left = length - len(rest)
    while left > 0:
        n = c.recv_into(view[:min(left, len(buf))])
        if n == 0: break
        left -= n
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    c.close()
EOF
sink_pid=$!
sleep 0.5
upload() {  # url: curl's multipart upload of the file
  curl -s -o /dev/null -H 'Expect:' -F action=stats -F "file=@$work/upload.bin;type=application/octet-stream" "$1"
}
: >"$work/upload"
for r in $(seq "$runs"); do
  t0=$(now); cat "$work/upload.bin" >"$work/cat-copy.bin"; sync "$work/cat-copy.bin"; t1=$(now)
  rm -f "$work/cat-copy.bin"
  upload "http://127.0.0.1:$sport/"; t2=$(now)
  upload "http://127.0.0.1:$port/api.php"; sync; t3=$(now)
  rm -f "$store/.incoming"/up-*
  echo "$t0 $t1 $t2 $t3" | awk '{ c = $2 - $1; s = $3 - $2; u = $4 - $3; ref = (c > s) ? c : s;
    printf "%.3f\n", ref / u }' >>"$work/upload"
  echo "$t0 $t1 $t2 $t3" | awk -v r="$r" '{ printf "  run %s: cat+sync %.0f MB/s  sink %.0f MB/s  upload+sync %.0f MB/s\n",
    r, 2048 / ($2 - $1), 2048 / ($3 - $2), 2048 / ($4 - $3) }'
done
ratios "upload / min(cat+sync, sink)" "$work/upload"
echo "server peak RSS over the whole run: $(awk '/VmHWM/ {printf "%.1f MB", $2 / 1024}' "/proc/$server_pid/status")"
