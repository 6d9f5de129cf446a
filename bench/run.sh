#!/usr/bin/env bash
# Quorvel benchmarks: run by hand (`make bench`), never part of the tests.
# Measures, side by side on this machine:
#   1. streaming a 1 GiB file through /media/ against nginx serving the same file;
#   2. GET /api/jobs with a full job history against nginx serving the same bytes;
#   3. exec to the first /healthz answer;
#   4. GET /api/jobs latency at 200 requests/s while two jobs stream progress;
#   5. a job's wall time with the real yt-dlp and ffmpeg against the same commands by hand
#      (for an MP3 job on a 3-second clip: against yt-dlp and ffmpeg alone, as the job's
#      duration probe runs beside ffmpeg);
#   6. idle resident memory, headless, fresh and with 100 finished jobs;
#   7. the start of a managed yt-dlp (`--version`) against the system's and the release file
#      run as it is;
#   8. exec to the first /healthz answer with an empty job history and with 10,000 stored
#      finished jobs (MAX_JOB_HISTORY=0).
#   9. the window's memory under Xvfb (PSS over the process tree) beside a bare WebKitGTK view.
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
    XDG_DATA_HOME="$WORK/home/.local/share" TOOLS_AUTO_UPDATE=off \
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
    -d "{\"url\":\"http://127.0.0.1:9/ok/Clip$i\"}"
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
# names the port, so no shell or curl start-up is counted. The job history of the runs
# above is left out.
g++ -O2 -o "$WORK/startup" "$ROOT/bench/startup.cpp"
mkdir -p "$WORK/home"
rm -rf "$WORK/home/.local/share"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$WORK/home" XDG_CACHE_HOME="$WORK/home/.cache" \
  XDG_DATA_HOME="$WORK/home/.local/share" PATH="$ROOT/tests/fixtures/api-tools:$ROOT/tests/fixtures/bin:$PATH" \
  "$WORK/startup" "$BIN" 20 | sed 's/$/ (target <= 8 ms)/'

echo "== 4. GET /api/jobs latency at 200 requests/s while two jobs stream progress"
# bench/tools/yt-dlp prints 10,000 progress lines a second for BENCH_PROGRESS_SECONDS.
g++ -O2 -o "$WORK/latency" "$ROOT/bench/latency.cpp"
export BENCH_PROGRESS_SECONDS=$((SECONDS_PER_RUN + 15))
start_app PATH="$ROOT/bench/tools:$ROOT/tests/fixtures/api-tools:$ROOT/tests/fixtures/bin:$PATH"
echo -n "quiet registry: "; "$WORK/latency" "$PORT" /api/jobs 200 3
for i in 1 2; do
  curl -s -o /dev/null -H "Host: 127.0.0.1:$PORT" -X POST "http://127.0.0.1:$PORT/api/download" \
    -d "{\"url\":\"http://bench.test/stream$i\"}"
done
until [ "$(curl -s -H "Host: 127.0.0.1:$PORT" "http://127.0.0.1:$PORT/api/jobs" | grep -o '"status":"downloading"' | wc -l)" -eq 2 ]; do
  sleep 0.1
done
echo -n "two jobs streaming: "; "$WORK/latency" "$PORT" /api/jobs 200 "$SECONDS_PER_RUN" | sed 's/$/ (target: p99 < 1 ms)/'
# The same load on /healthz, which touches no job: what the machine itself adds.
echo -n "reference, /healthz meanwhile: "; "$WORK/latency" "$PORT" /healthz 200 5
stop_app

echo "== 5. a job's wall time against the same commands run by hand"
# Real yt-dlp and ffmpeg on clips that ffmpeg makes here, served by python's web
# server. Wrappers record the exact arguments the application gives each tool; the
# same commands are then run by hand into a fresh folder. Best of three each.
mkdir -p "$WORK/site" "$WORK/wrap"
ffmpeg -v error -y -f lavfi -i testsrc=duration=20:size=640x360:rate=25 -f lavfi -i sine=duration=20 \
  -c:v libx264 -preset veryfast -c:a aac -shortest "$WORK/site/clip.mp4"
ffmpeg -v error -y -f lavfi -i testsrc=duration=20:size=640x360:rate=25 -f lavfi -i sine=duration=20 \
  -c:v libvpx -b:v 500k -deadline realtime -c:a libopus -shortest "$WORK/site/clip.webm"
ffmpeg -v error -y -f lavfi -i testsrc=duration=3:size=640x360:rate=25 -f lavfi -i sine=duration=3 \
  -c:v libx264 -preset veryfast -c:a aac -shortest "$WORK/site/clip3.mp4"
SITE_PORT=18090
python3 -m http.server --bind 127.0.0.1 --directory "$WORK/site" "$SITE_PORT" >/dev/null 2>&1 &
SITE_PID=$!
for tool in yt-dlp ffprobe ffmpeg; do
  real=$(command -v "$tool")
  printf '#!/bin/sh\nprintf "%%s\\0" "$@" > "%s/args.%s.$$"\nexec %s "$@"\n' "$WORK" "$tool" "$real" > "$WORK/wrap/$tool"
  chmod +x "$WORK/wrap/$tool"
done
until curl -s -o /dev/null "http://127.0.0.1:$SITE_PORT/clip.mp4"; do sleep 0.1; done
start_app PATH="$WORK/wrap:$PATH"
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
job_ms() {  # job_ms URL MODE: wall time of one job, from the request to "done"
  # One keep-alive connection polls every 5 ms; starting a curl per poll would take
  # the CPU the tools need.
  rm -f "$WORK"/args.*
  python3 - "$PORT" "$1" "$2" <<'PY'
import http.client, json, sys, time
port, url, mode = sys.argv[1], sys.argv[2], sys.argv[3]
c = http.client.HTTPConnection("127.0.0.1", int(port))
host = {"Host": "127.0.0.1:" + port}
t0 = time.monotonic()
c.request("POST", "/api/download", json.dumps({"url": url, "mode": mode}), host)
job = json.loads(c.getresponse().read())["job_id"]
while True:
    c.request("GET", "/api/jobs", headers=host)
    jobs = json.loads(c.getresponse().read())["jobs"]
    if any(j["id"] == job and j["status"] in ("done", "error") for j in jobs):
        break
    time.sleep(0.005)
print(round((time.monotonic() - t0) * 1000))
PY
}
by_hand_ms() {  # the recorded commands again in their order (yt-dlp, the duration probe, ffmpeg)
  # by_hand_ms noprobe: yt-dlp and ffmpeg only
  local t0 dir f probes="$WORK/args.ffprobe.*"
  [ "${1:-}" = noprobe ] && probes=""
  dir=$(mktemp -d "$WORK/hand.XXXXXX")
  t0=$(now_ms)
  # (yt-dlp's own look at "ffmpeg -version" is part of its run, not a command of ours.)
  # A duration probe is only run when there is a conversion.
  for f in "$WORK"/args.yt-dlp.* $probes "$WORK"/args.ffmpeg.*; do
    [ -e "$f" ] || continue
    # Version queries (ours at start, yt-dlp's of ffmpeg) are not the job's commands.
    case "$(head -c 9 "$f" | tr '\0' ' ')" in "-version "|"--version") continue ;; esac
    (cd "$dir" && xargs -0 -a "$f" "$(basename "$f" | cut -d. -f2)" >/dev/null 2>&1 </dev/null) || true
  done
  echo $(( $(now_ms) - t0 ))
}
for c in "clip.mp4 best 1.03 probe" "clip.webm mp4 1.05 probe" "clip3.mp4 audio 1.05 noprobe"; do
  set -- $c
  best_job=999999; best_hand=999999
  for _ in 1 2 3; do
    j=$(job_ms "http://127.0.0.1:$SITE_PORT/$1" "$2"); h=$(by_hand_ms "$4")
    [ "$j" -lt "$best_job" ] && best_job=$j; [ "$h" -lt "$best_hand" ] && best_hand=$h
  done
  hand="by hand"; [ "$4" = noprobe ] && hand="yt-dlp + ffmpeg by hand"
  echo "$1 ($2): job $best_job ms   $hand $best_hand ms   ratio: $(awk -v a="$best_job" -v b="$best_hand" 'BEGIN{printf "%.3f", a/b}') (target <= $3)"
done
stop_app
kill "$SITE_PID" 2>/dev/null || true

echo "== 6. idle resident memory"
rm -rf "$WORK/home/.local/share"  # fresh: no job history either
start_app
sleep 1
rss=$(awk '/VmRSS/{print $2}' "/proc/$APP_PID/status")
stop_app
echo "fresh: $((rss / 1024)).$(( (rss % 1024) * 10 / 1024 )) MiB (target <= 4.5 MiB)"
echo "with 100 finished jobs: $((rss_full / 1024)).$(( (rss_full % 1024) * 10 / 1024 )) MiB (target <= 8 MiB)"

echo "== 7. start of yt-dlp: the managed copy against the system's"
# A release built here from the installed yt-dlp, served on 127.0.0.1 and installed by the
# application itself; then each program answers --version 10 times, best and median shown.
"$ROOT/tests/fixtures/releases/make_ytdlp.sh" "$WORK/releases/good" 2099.01.01 >/dev/null
REL_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 "$ROOT/tests/fixtures/releases/serve.py" "$WORK/releases" "$REL_PORT" "$WORK/releases.log" &
REL_PID=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$REL_PORT/good/SHA2-256SUMS" >/dev/null && break; sleep 0.1; done
start_app PATH="$ROOT/tests/fixtures/bin:/usr/local/bin:/usr/bin:/bin" \
  QUORVEL_YTDLP_RELEASES="http://127.0.0.1:$REL_PORT/good" QUORVEL_YTDLP_ASSET=yt-dlp \
  QUORVEL_DENO_RELEASES="http://127.0.0.1:$REL_PORT/none"
curl -sf -X POST "http://127.0.0.1:$PORT/api/tools/update" >/dev/null
for _ in $(seq 600); do
  curl -sf "http://127.0.0.1:$PORT/api/tools" | grep -q '"status":"\(done\|failed\)"' && break
  sleep 0.1
done
MANAGED=$(curl -sf "http://127.0.0.1:$PORT/api/tools" | python3 -c 'import json,sys; print([t["path"] for t in json.load(sys.stdin)["tools"] if t["name"]=="yt-dlp"][0] or "")')
stop_app
kill "$REL_PID" 2>/dev/null || true
chmod +x "$WORK/releases/good/yt-dlp"
version_ms() {  # version_ms PROGRAM...: best and median of 10 starts, in ms
  local times=()
  for _ in $(seq 10); do
    t0=$(now_ms); "$@" --version >/dev/null 2>&1; times+=($(( $(now_ms) - t0 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END{printf "best %d ms, median %d ms", a[1], a[int((NR+1)/2)]}'
}
case "$MANAGED" in
  */managed/*) echo "managed copy ($MANAGED): $(version_ms "$MANAGED")" ;;
  *) echo "managed copy: not installed ($MANAGED)" ;;
esac
echo "system yt-dlp ($(command -v yt-dlp)): $(version_ms yt-dlp)"
echo "release file run as it is (zipimport): $(version_ms "$WORK/releases/good/yt-dlp")"

echo "== 8. exec to /healthz with 10,000 stored jobs"
# The history of a first start, filled with 10,000 finished jobs by python's sqlite3.
HIST="$WORK/hist"
mkdir -p "$HIST/empty" "$HIST/full"
for h in empty full; do
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$HIST/$h" XDG_CACHE_HOME="$HIST/$h/.cache" \
    XDG_DATA_HOME="$HIST/$h/.local/share" TOOLS_AUTO_UPDATE=off \
    PATH="$ROOT/tests/fixtures/api-tools:$ROOT/tests/fixtures/bin:$PATH" "$BIN" 2>/dev/null &
  pid=$!
  until [ -e "$HIST/$h/.local/share/Quorvel/history.db" ]; do sleep 0.05; done
  sleep 0.3
  kill "$pid"; wait "$pid" 2>/dev/null || true
done
python3 - "$HIST/full/.local/share/Quorvel/history.db" <<'PY'
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1])
cols = db.execute("SELECT * FROM jobs LIMIT 0").description
names = [c[0] for c in cols]
now = int(time.time() * 1000) - 10000 * 60000
rows = []
for i in range(10000):
    t = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime((now + i * 60000) / 1000))
    url = "https://www.example.com/watch?v=clip%06d" % i
    title = "Stored clip number %d, a title of ordinary length" % i
    v = dict(created_sort=now + i * 60000, id="%010d" % (1000000000 + i), created_at=t,
             finished_at=t, language="en", status="done", progress=100.0, title=title,
             filename=title + ".mp4", output_count=1, error="", error_key="", error_args="",
             update_hint=0, url=url, mode="best", compression="none", normalize_audio=0,
             mp3_bitrate="192k", cookie_profile="none", user_agent_profile="default",
             req_url=url, req_filename="", req_mode="best", req_compression="none",
             req_mp3_bitrate="192k", req_cookie_profile="none",
             req_user_agent_profile="default", req_user_agent="", req_normalize_audio=0)
    rows.append([v[n] for n in names])
db.executemany("INSERT INTO jobs (%s) VALUES (%s)" % (",".join(names), ",".join("?" * len(names))), rows)
db.commit()
db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
db.close()
PY
startup_in() {  # startup_in HOME [PATH]: best and median of 20 starts
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$1" XDG_CACHE_HOME="$1/.cache" \
    XDG_DATA_HOME="$1/.local/share" MAX_JOB_HISTORY=0 TOOLS_AUTO_UPDATE=off \
    PATH="$ROOT/tests/fixtures/api-tools:$ROOT/tests/fixtures/bin:$PATH" \
    "$WORK/startup" "$BIN" 20 "${2:-/healthz}"
}
e=$(startup_in "$HIST/empty"); f=$(startup_in "$HIST/full")
echo "empty history: $e"
echo "10,000 stored jobs: $f"
median() { echo "$1" | grep -o 'median [0-9.]*' | grep -o '[0-9.]*$'; }
echo "ratio of the medians: $(awk -v f="$(median "$f")" -v e="$(median "$e")" 'BEGIN{printf "%.2f", f/e}') (target <= 2)"
# The job list waits for the stored jobs: its first answer shows how long reading them takes.
echo "first /api/jobs: empty $(startup_in "$HIST/empty" /api/jobs); 10,000 stored $(startup_in "$HIST/full" /api/jobs)"
echo "== 9. the window's memory under Xvfb, against a bare WebKitGTK view of the same page"
bash "$ROOT/bench/window_memory.sh" "$BIN"
