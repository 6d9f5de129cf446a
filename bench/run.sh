#!/usr/bin/env bash
# Quorvel benchmarks: run by hand (`make bench`), never part of the tests.
# Measures, side by side on this machine:
#   1. streaming a 1 GiB file through /media/ against nginx serving the same file;
#   2. GET /api/jobs with a full job history against nginx serving the same bytes;
#   3. exec to the first /healthz answer;
#   4. idle resident memory, headless, fresh and with 100 finished jobs.
# Everything talks to 127.0.0.1 only and stops by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BIN=${BIN:-$ROOT/build/quorvel}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-10}

need=()
for p in nginx wrk curl; do command -v "$p" >/dev/null || need+=("$p"); done
if [ "${#need[@]}" -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
[ -x "$BIN" ] || { echo "build first: make"; exit 1; }

WORK=$(mktemp -d)
chmod 755 "$WORK"  # nginx workers run as another user
cleanup() {
  [ -n "${APP_PID:-}" ] && kill "$APP_PID" 2>/dev/null || true
  [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

start_app() {  # start_app [ENV=VALUE ...]: sets APP_PID and PORT
  : > "$WORK/app.log"
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$WORK/home" XDG_CACHE_HOME="$WORK/home/.cache" \
    PATH="$ROOT/tests/fixtures/api-tools:$ROOT/tests/fixtures/bin:$PATH" "$@" \
    "$BIN" 2>"$WORK/app.log" &
  APP_PID=$!
  for _ in $(seq 200); do
    PORT=$(grep -o 'listening on 127.0.0.1:[0-9]*' "$WORK/app.log" | grep -o '[0-9]*$' || true)
    [ -n "$PORT" ] && break
    sleep 0.02
  done
  until curl -s -o /dev/null "http://127.0.0.1:$PORT/healthz"; do sleep 0.01; done
}
stop_app() { kill "$APP_PID"; wait "$APP_PID" 2>/dev/null || true; APP_PID=""; }

mkdir -p "$WORK/home/Downloads/Quorvel" "$WORK/www"
dd if=/dev/urandom of="$WORK/home/Downloads/Quorvel/big.mp4" bs=1M count=1024 status=none
ln "$WORK/home/Downloads/Quorvel/big.mp4" "$WORK/www/big.mp4"
chmod -R a+rX "$WORK/www"

NGINX_PORT=18089
cat > "$WORK/nginx.conf" <<CONF
worker_processes 2;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on; tcp_nopush on;
  types { video/mp4 mp4; application/json json; }
  server { listen 127.0.0.1:$NGINX_PORT; root $WORK/www; }
}
CONF
nginx -c "$WORK/nginx.conf"

throughput() {  # MB/s of one GET, best of five
  local best=0
  for _ in 1 2 3 4 5; do
    local s
    s=$(curl -s -o /dev/null -w '%{speed_download}' -H "Host: 127.0.0.1:$2" "$1")
    best=$(awk -v a="$best" -v b="$s" 'BEGIN{print (b>a)?b:a}')
  done
  awk -v b="$best" 'BEGIN{printf "%.0f", b/1048576}'
}

echo "== 1. streaming 1 GiB"
start_app
q=$(throughput "http://127.0.0.1:$PORT/media/big.mp4" "$PORT")
n=$(throughput "http://127.0.0.1:$NGINX_PORT/big.mp4" "$NGINX_PORT")
echo "quorvel /media/: $q MiB/s   nginx: $n MiB/s   ratio: $(awk -v q="$q" -v n="$n" 'BEGIN{printf "%.2f", q/n}') (target >= 0.95)"

echo "== 2. GET /api/jobs with a full history"
for i in $(seq 100); do
  curl -s -o /dev/null -H "Host: 127.0.0.1:$PORT" -X POST "http://127.0.0.1:$PORT/api/download" \
    -d "{\"url\":\"http://fake.test/ok/Clip$i\"}"
done
sleep 3
curl -s -H "Host: 127.0.0.1:$PORT" "http://127.0.0.1:$PORT/api/jobs" > "$WORK/www/jobs.json"
chmod a+r "$WORK/www/jobs.json"
qr=$(wrk -t2 -c16 -d"${SECONDS_PER_RUN}s" -H "Host: 127.0.0.1:$PORT" "http://127.0.0.1:$PORT/api/jobs" | awk '/Requests\/sec/{print $2}')
nr=$(wrk -t2 -c16 -d"${SECONDS_PER_RUN}s" "http://127.0.0.1:$NGINX_PORT/jobs.json" | awk '/Requests\/sec/{print $2}')
echo "quorvel: $qr req/s   nginx (same bytes, static): $nr req/s   ratio: $(awk -v q="$qr" -v n="$nr" 'BEGIN{printf "%.2f", q/n}') (target >= 0.5)"
rss_full=$(awk '/VmRSS/{print $2}' "/proc/$APP_PID/status")
stop_app

echo "== 3. exec to /healthz"
# A small native client starts the application and asks /healthz as soon as the log
# names the port, so no shell or curl start-up is counted.
g++ -O2 -o "$WORK/startup" "$ROOT/bench/startup.cpp"
mkdir -p "$WORK/home"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$WORK/home" XDG_CACHE_HOME="$WORK/home/.cache" \
  PATH="$ROOT/tests/fixtures/api-tools:$ROOT/tests/fixtures/bin:$PATH" \
  "$WORK/startup" "$BIN" 20 | sed 's/$/ (target <= 8 ms)/'

echo "== 4. idle resident memory"
start_app
sleep 1
rss=$(awk '/VmRSS/{print $2}' "/proc/$APP_PID/status")
stop_app
echo "fresh: $((rss / 1024)).$(( (rss % 1024) * 10 / 1024 )) MiB (target <= 4.5 MiB)"
echo "with 100 finished jobs: $((rss_full / 1024)).$(( (rss_full % 1024) * 10 / 1024 )) MiB (target <= 8 MiB)"
