# Start-up and stop of the program for the bench scripts, sourced by them (POSIX sh).
# The sourcing script sets `build` (the folder holding the bramblecove binary) and `work`
# (its scratch folder); the program's config and output live in $work.

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# start_server STORAGE: a fresh program on a free loopback port serving STORAGE, its output
# in $work/server.out; returns once it has printed its banner, or exits the script after
# BANNER_WAIT seconds (default 10). Sets port and server_pid.
start_server() {
  port=$(free_port)
  mkdir -p "$work/cfg/Bramblecove"
  printf '{"storage": "%s", "host": "127.0.0.1", "port": %s, "open_browser": false}\n' "$1" "$port" \
    >"$work/cfg/Bramblecove/config.json"
  XDG_CONFIG_HOME="$work/cfg" HOME="$work" BRAMBLECOVE_NO_MINIMIZE=1 "$build/bramblecove" >"$work/server.out" 2>&1 &
  server_pid=$!
  _waited=0
  until grep -q "Close this window" "$work/server.out" 2>/dev/null; do
    _waited=$((_waited + 1))
    if [ $_waited -gt $((${BANNER_WAIT:-10} * 10)) ] || ! kill -0 "$server_pid" 2>/dev/null; then
      echo "server did not start"; cat "$work/server.out"; exit 1
    fi
    sleep 0.1
  done
}

stop_server() { kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""; }

# For the cleanup traps: stops the server if one is running.
stop_server_quietly() {
  if [ -n "${server_pid:-}" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
}

# The server's peak and current resident memory in KiB.
hwm_kib() { awk '/VmHWM/ {print $2}' "/proc/$server_pid/status"; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$server_pid/status"; }

# start_nginx ROOT: nginx (sendfile on, four workers) serving ROOT on a free loopback port,
# its files in $work/nginx, as the reference for downloads. Sets nport and nginx_pid.
start_nginx() {
  nport=$(free_port)
  mkdir -p "$work/nginx/logs"
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 4;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  server { listen 127.0.0.1:$nport; root $1; }
}
EOF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  sleep 0.5
}
