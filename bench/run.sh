#!/usr/bin/env bash
# Quorvel benchmarks: run by hand (`make bench`), never part of the tests.
#   bench/run.sh [SECTION...]   runs the named sections (default: all), e.g. `bench/run.sh 3 5 6`
# Measures, side by side on this machine:
#   1. streaming a 1 GiB file through /media/ against nginx serving the same file;
#   2. GET /api/jobs with a full job history against nginx serving the same bytes;
#   3. exec to the first /healthz answer, against a plain Go server of the same start-up
#      shape, and what each start-up step costs;
#   4. GET /api/jobs latency at 200 requests/s while two jobs stream progress;
#   5. a job's wall time with the real yt-dlp and ffmpeg against the same commands by hand
#      (for an MP3 job on a 3-second clip: against yt-dlp and ffmpeg alone, as the job's
#      duration probe runs beside ffmpeg; for an "original" audio job on the same clip's
#      audio in M4A: against yt-dlp alone, and beside the MP3 job of that M4A), and where a
#      job's time goes;
#   6. resident memory, headless: idle with updates off, idle in the default update mode
#      after its start-up check, and settled 10 s after 100 finished jobs in that mode;
#   7. the start of a managed yt-dlp (`--version`) against the system's and the release file
#      run as it is;
#   8. exec to the first /healthz answer with an empty job history and with 10,000 stored
#      finished jobs (MAX_JOB_HISTORY=0).
#   9. the window's memory under Xvfb (PSS over the process tree) beside a bare WebKitGTK view.
# Everything talks to 127.0.0.1 only and stops by itself. The summary at the end gives each
# target, its goal and what was measured.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BIN=${BIN:-$ROOT/build/quorvel}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-10}
SECTIONS=("$@")
[ "${#SECTIONS[@]}" -eq 0 ] && SECTIONS=(1 2 3 4 5 6 7 8 9)

need=()
for p in nginx wrk curl go strace; do
  command -v "$p" >/dev/null || need+=("$([ "$p" = go ] && echo golang-go || echo "$p")")
done
if [ "${#need[@]}" -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
[ -x "$BIN" ] || { echo "build first: make"; exit 1; }

WORK=$(mktemp -d)
chmod 755 "$WORK"  # nginx workers run as another user
cleanup() {
  [ -n "${APP_PID:-}" ] && kill "$APP_PID" 2>/dev/null || true
  [ -n "${SITE_PID:-}" ] && kill "$SITE_PID" 2>/dev/null || true
  [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# A closed local port: the release addresses of the default update mode point here, so
# that its start-up check runs and fails at once, without the network.
CLOSED="http://127.0.0.1:9"

# row TARGET GOAL MEASURED MET: one line of the summary (MET: yes, no or "").
row() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >> "$WORK/summary"; }
met() { awk -v v="$1" -v g="$2" -v op="$3" 'BEGIN{ok = (op == "le") ? (v <= g) : (op == "lt") ? (v < g) : (v >= g); print ok ? "yes" : "no"}'; }
# Two cores of their own for what is timed against something else (start-up, job wall
# time): the targets are for a two-core machine, and the helpers below stay off them.
PIN_CPUS="0,1"
[ "$(nproc)" -ge 4 ] && PIN_CPUS="2,3"
PIN=()
mib() { awk -v k="$1" 'BEGIN{printf "%.1f", k/1024}'; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# median TEXT: the number after "median " in a line such as "best 12 ms, median 14 ms".
median() { echo "$1" | grep -o 'median [0-9.]*' | grep -o '[0-9.]*$'; }

start_app() {  # start_app [ENV=VALUE ...]: sets APP_PID and PORT
  : > "$WORK/app.log"
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$WORK/home" XDG_CACHE_HOME="$WORK/home/.cache" \
    XDG_DATA_HOME="$WORK/home/.local/share" TOOLS_AUTO_UPDATE=off \
    PATH="$ROOT/tests/fixtures/api-tools:$ROOT/tests/fixtures/bin:$PATH" "$@" \
    "${PIN[@]}" "$BIN" 2>"$WORK/app.log" &
  APP_PID=$!
  PORT=""
  for _ in $(seq 200); do
    PORT=$(grep -o 'listening on 127.0.0.1:[0-9]*' "$WORK/app.log" | grep -o '[0-9]*$' || true)
    [ -n "$PORT" ] && break
    sleep 0.02
  done
  until curl -s -o /dev/null "http://127.0.0.1:$PORT/healthz"; do sleep 0.01; done
}
stop_app() { kill "$APP_PID"; wait "$APP_PID" 2>/dev/null || true; APP_PID=""; }
api() { curl -s -H "Host: 127.0.0.1:$PORT" "$@"; }

post_jobs() {  # post_jobs N: N jobs with the fake tools, then waits until none is under way
  for i in $(seq "$1"); do
    api -o /dev/null -X POST "http://127.0.0.1:$PORT/api/download" \
      -d "{\"url\":\"http://127.0.0.1:9/ok/Clip$i\"}"
  done
  # (The list keeps only the newest finished jobs, MAX_JOB_HISTORY, so it is not counted.)
  for _ in $(seq 600); do
    api "http://127.0.0.1:$PORT/api/jobs" | grep -q '"status":"\(queued\|starting\|downloading\|processing\)"' || return 0
    sleep 0.1
  done
}

wait_update_check() {  # until the start-up check of the default update mode has ended
  for _ in $(seq 300); do
    api "http://127.0.0.1:$PORT/api/tools" | grep -q '"update":{"status":"\(done\|failed\)"' && return
    sleep 0.1
  done
}

mkdir -p "$WORK/home/Downloads/Quorvel"
g++ -O2 -o "$WORK/startup" "$ROOT/bench/startup.cpp"

section_1() {
  echo "== 1. streaming 1 GiB"
  mkdir -p "$WORK/www"
  dd if=/dev/urandom of="$WORK/home/Downloads/Quorvel/big.mp4" bs=1M count=1024 status=none
  ln -f "$WORK/home/Downloads/Quorvel/big.mp4" "$WORK/www/big.mp4"
  chmod -R a+rX "$WORK/www"
  start_nginx
  start_app
  local q n r
  q=$(throughput "http://127.0.0.1:$PORT/media/big.mp4" "$PORT")
  n=$(throughput "http://127.0.0.1:$NGINX_PORT/big.mp4" "$NGINX_PORT")
  r=$(awk -v q="$q" -v n="$n" 'BEGIN{printf "%.2f", q/n}')
  echo "quorvel /media/: $q MiB/s   nginx: $n MiB/s   ratio: $r (target >= 0.95)"
  row "streaming 1 GiB, ÷ nginx" ">= 0.95" "$r" "$(met "$r" 0.95 ge)"
  stop_app
  rm -f "$WORK/home/Downloads/Quorvel/big.mp4" "$WORK/www/big.mp4"
}

NGINX_PORT=18089
start_nginx() {
  [ -f "$WORK/nginx.pid" ] && return
  mkdir -p "$WORK/www"
  chmod a+rx "$WORK/www"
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
}

throughput() {  # MB/s of one GET, best of five
  local best=0
  for _ in 1 2 3 4 5; do
    local s
    s=$(curl -s -o /dev/null -w '%{speed_download}' -H "Host: 127.0.0.1:$2" "$1")
    best=$(awk -v a="$best" -v b="$s" 'BEGIN{print (b>a)?b:a}')
  done
  awk -v b="$best" 'BEGIN{printf "%.0f", b/1048576}'
}

section_2() {
  echo "== 2. GET /api/jobs with a full history"
  start_nginx
  start_app
  post_jobs 100
  api "http://127.0.0.1:$PORT/api/jobs" > "$WORK/www/jobs.json"
  chmod a+r "$WORK/www/jobs.json"
  local qr nr r
  qr=$(wrk -t2 -c16 -d"${SECONDS_PER_RUN}s" -H "Host: 127.0.0.1:$PORT" "http://127.0.0.1:$PORT/api/jobs" | awk '/Requests\/sec/{print $2}')
  nr=$(wrk -t2 -c16 -d"${SECONDS_PER_RUN}s" "http://127.0.0.1:$NGINX_PORT/jobs.json" | awk '/Requests\/sec/{print $2}')
  r=$(awk -v q="$qr" -v n="$nr" 'BEGIN{printf "%.2f", q/n}')
  echo "quorvel: $qr req/s   nginx (same bytes, static): $nr req/s   ratio: $r (target >= 0.5)"
  row "GET /api/jobs, 100 jobs, ÷ nginx" ">= 0.5" "$r" "$(met "$r" 0.5 ge)"
  stop_app
  rm -rf "$WORK/home/.local/share"
}

section_3() {
  echo "== 3. exec to /healthz, against a plain Go server"
  # A small native client starts the program and asks /healthz as soon as the log names
  # the port, so no shell or curl start-up is counted. Both run on the same two cores,
  # taken in turns, five rounds of 20 starts each; the ratio is of the medians' median.
  (cd "$ROOT/bench/goserver" && GOFLAGS=-mod=mod GOCACHE="$WORK/gocache" GOPATH="$WORK/gopath" \
    go build -o "$WORK/goserver" .)
  local cpus="$PIN_CPUS" q g qs=() gs=() home="$WORK/start-home"
  mkdir -p "$home"
  run_q() {
    env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_CACHE_HOME="$home/.cache" \
      XDG_DATA_HOME="$home/.local/share" PATH="$ROOT/tests/fixtures/api-tools:$ROOT/tests/fixtures/bin:$PATH" \
      "$@"
  }
  for _ in 1 2 3 4 5; do
    q=$(median "$(run_q taskset -c "$cpus" "$WORK/startup" "$BIN" 20)")
    g=$(median "$(taskset -c "$cpus" "$WORK/startup" "$WORK/goserver" 20)")
    qs+=("$q"); gs+=("$g")
  done
  q=$(printf '%s\n' "${qs[@]}" | sort -n | sed -n 3p)
  g=$(printf '%s\n' "${gs[@]}" | sort -n | sed -n 3p)
  local r
  r=$(awk -v q="$q" -v g="$g" 'BEGIN{printf "%.2f", q/g}')
  echo "quorvel: median $q ms   Go server: median $g ms   ratio: $r (target <= 0.70)"
  row "exec to first /healthz, ÷ Go server" "<= 0.70" "$r ($q ms / $g ms)" "$(met "$r" 0.70 le)"

  # What each step costs: the system calls that mark the steps, timed by strace with a
  # seccomp filter (only those calls stop the process), median over 20 starts. A traced
  # call costs some microseconds, so the figures are a little above the plain run's.
  local trace="$WORK/steps"
  rm -rf "$home"; mkdir -p "$home"
  run_q strace -f --seccomp-bpf -ttt -e trace=execve,flock,getdents64,listen,sendmsg,writev \
    -o "$trace" "$WORK/startup" "$BIN" 20 >/dev/null
  python3 - "$trace" "$BIN" <<'PY'
import re, statistics, sys
path, binary = sys.argv[1], sys.argv[2]
runs, cur = [], None
for line in open(path):
    m = re.match(r"(\d+) +([\d.]+) (.*)", line)
    if not m:
        continue
    pid, t, call = m.group(1), float(m.group(2)), m.group(3)
    if call.startswith("execve(\"" + binary):
        cur = {"pid": pid, "exec": t, "dents": []}
        runs.append(cur)
    elif cur is None:
        continue
    elif call.startswith("flock(") and "lock" not in cur:
        cur["lock"] = t
    elif call.startswith("getdents64(") and "listen" not in cur:
        cur["dents"].append(t)
    elif call.startswith("listen("):
        cur["listen"] = t
    elif ("HTTP/1.1 200" in call) and "answer" not in cur:
        cur["answer"] = t
steps = [("exec and loading to the instance lock", "exec", "lock"),
         ("lock, tools, settings and folders to the temporary folder's cleanup", "lock", "dents0"),
         ("temporary folder and the first retention pass", "dents0", "dentsN"),
         ("routes and listening", "dentsN", "listen"),
         ("listening to the first answer written", "listen", "answer")]
ok = [r for r in runs if all(k in r for k in ("lock", "listen", "answer")) and r["dents"]]
for r in ok:
    r["dents0"], r["dentsN"] = r["dents"][0], r["dents"][-1]
if not ok:
    print("start-up steps: no complete trace")
    sys.exit(0)
print("start-up steps (median of %d traced starts):" % len(ok))
for name, a, b in steps:
    print("  %-68s %6.0f us" % (name, statistics.median((r[b] - r[a]) * 1e6 for r in ok)))
print("  %-68s %6.0f us" % ("in all", statistics.median((r["answer"] - r["exec"]) * 1e6 for r in ok)))
PY
}

section_4() {
  echo "== 4. GET /api/jobs latency at 200 requests/s while two jobs stream progress"
  # bench/tools/yt-dlp prints 10,000 progress lines a second for BENCH_PROGRESS_SECONDS.
  g++ -O2 -o "$WORK/latency" "$ROOT/bench/latency.cpp"
  export BENCH_PROGRESS_SECONDS=$((SECONDS_PER_RUN + 15))
  start_app PATH="$ROOT/bench/tools:$ROOT/tests/fixtures/api-tools:$ROOT/tests/fixtures/bin:$PATH"
  echo -n "quiet registry: "; "$WORK/latency" "$PORT" /api/jobs 200 3
  for i in 1 2; do
    api -o /dev/null -X POST "http://127.0.0.1:$PORT/api/download" -d "{\"url\":\"http://127.0.0.1:9/stream$i\"}"
  done
  until [ "$(api "http://127.0.0.1:$PORT/api/jobs" | grep -o '"status":"downloading"' | wc -l)" -eq 2 ]; do
    sleep 0.1
  done
  local out p99
  out=$("$WORK/latency" "$PORT" /api/jobs 200 "$SECONDS_PER_RUN")
  echo "two jobs streaming: $out (target: p99 < 1 ms)"
  p99=$(echo "$out" | grep -o 'p99 [0-9.]*' | grep -o '[0-9.]*$' || echo "")
  row "GET /api/jobs p99 at 200/s, two jobs streaming" "< 1 ms" "$p99 ms" "$( [ -n "$p99" ] && met "$p99" 0.999 le)"
  # The same load on /healthz, which touches no job: what the machine itself adds.
  echo -n "reference, /healthz meanwhile: "; "$WORK/latency" "$PORT" /healthz 200 5
  stop_app
  rm -rf "$WORK/home/.local/share"
}

section_5() {
  echo "== 5. a job's wall time against the same commands run by hand"
  # Real yt-dlp and ffmpeg on clips that ffmpeg makes here, served by python's web
  # server. Wrappers record the exact arguments the application gives each tool; the
  # same commands are then run by hand into a fresh folder. Best of three each.
  mkdir -p "$WORK/site" "$WORK/wrap" "$WORK/twrap"
  ffmpeg -v error -y -f lavfi -i testsrc=duration=20:size=640x360:rate=25 -f lavfi -i sine=duration=20 \
    -c:v libx264 -preset veryfast -c:a aac -shortest "$WORK/site/clip.mp4"
  ffmpeg -v error -y -f lavfi -i testsrc=duration=20:size=640x360:rate=25 -f lavfi -i sine=duration=20 \
    -c:v libvpx -b:v 500k -deadline realtime -c:a libopus -shortest "$WORK/site/clip.webm"
  ffmpeg -v error -y -f lavfi -i testsrc=duration=3:size=640x360:rate=25 -f lavfi -i sine=duration=3 \
    -c:v libx264 -preset veryfast -c:a aac -shortest "$WORK/site/clip3.mp4"
  ffmpeg -v error -y -i "$WORK/site/clip3.mp4" -vn -c:a copy "$WORK/site/clip3.m4a"
  local SITE_PORT=18090
  python3 -m http.server --bind 127.0.0.1 --directory "$WORK/site" "$SITE_PORT" >/dev/null 2>&1 &
  SITE_PID=$!
  local tool real
  for tool in yt-dlp ffprobe ffmpeg; do
    real=$(command -v "$tool")
    printf '#!/bin/sh\nprintf "%%s\\0" "$@" > "%s/args.%s.$$"\nexec %s "$@"\n' "$WORK" "$tool" "$real" > "$WORK/wrap/$tool"
    # The timeline's wrappers note when each run starts and ends (bash's clock, no process
    # of its own); they cost a bash start, so they are used only for the timeline run.
    printf '#!/bin/bash\necho "$EPOCHREALTIME start %s $1" >> "%s/timeline"\n%s "$@"\nrc=$?\necho "$EPOCHREALTIME end %s $1" >> "%s/timeline"\nexit $rc\n' \
      "$tool" "$WORK" "$real" "$tool" "$WORK" > "$WORK/twrap/$tool"
    chmod +x "$WORK/wrap/$tool" "$WORK/twrap/$tool"
  done
  until curl -s -o /dev/null "http://127.0.0.1:$SITE_PORT/clip.mp4"; do sleep 0.1; done
  job_ms() {  # job_ms URL MODE [STATUSFILE]: wall time of one job, from the request to "done"
    # ($JOB_EXTRA: more members of the request, as a JSON object)
    # One keep-alive connection polls every 5 ms (2 ms for the timeline); starting a curl
    # per poll would take the CPU the tools need.
    rm -f "$WORK"/args.*
    local extra=${JOB_EXTRA:-'{}'}
    python3 - "$PORT" "$1" "$2" "${3:-}" "$extra" <<'PY'
import http.client, json, sys, time
port, url, mode, statusfile = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
extra = json.loads(sys.argv[5])
c = http.client.HTTPConnection("127.0.0.1", int(port))
host = {"Host": "127.0.0.1:" + port}
seen = []
t0, w0 = time.monotonic(), time.time()
c.request("POST", "/api/download", json.dumps({"url": url, "mode": mode, **extra}), host)
job = json.loads(c.getresponse().read())["job_id"]
seen.append(("answered", time.time()))
last = None
while True:
    c.request("GET", "/api/jobs", headers=host)
    jobs = json.loads(c.getresponse().read())["jobs"]
    mine = [j for j in jobs if j["id"] == job]
    status = mine[0]["status"] if mine else None
    if status != last:
        seen.append((status, time.time()))
        last = status
    if status in ("done", "error"):
        break
    time.sleep(0.002 if statusfile else 0.005)
print(round((time.monotonic() - t0) * 1000))
if statusfile:
    with open(statusfile, "w") as f:
        f.write("%f request\n" % w0)
        for s, t in seen:
            f.write("%f status %s\n" % (t, s))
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
      (cd "$dir" && "${PIN[@]}" xargs -0 -a "$f" "$(basename "$f" | cut -d. -f2)" >/dev/null 2>&1 </dev/null) || true
    done
    echo $(( $(now_ms) - t0 ))
  }
  # The application with its tools, and the commands by hand, on the same two cores.
  PIN=(taskset -c "$PIN_CPUS")
  start_app PATH="$WORK/wrap:$PATH"
  # The start-up's own version queries are over before the first job.
  sleep 1
  local c best_job best_hand j h hand r name mp3_m4a_ms=0 original_ms=0 JOB_EXTRA='{}'
  # The sixth field: the request's audio format. An "original" job of an M4A keeps the
  # file as it came: nothing runs after yt-dlp, whose run alone is the command by hand.
  for c in "clip.mp4 best 1.03 probe MP4-without-conversion" "clip.webm mp4 1.05 probe WebM-to-MP4" \
      "clip3.mp4 audio 1.05 noprobe MP3" "clip3.m4a audio 1.05 noprobe MP3-of-the-M4A mp3" \
      "clip3.m4a audio 1.05 noprobe original-audio original"; do
    set -- $c
    JOB_EXTRA='{}'; [ -n "${6:-}" ] && JOB_EXTRA="{\"audio_format\": \"$6\"}"
    best_job=999999; best_hand=999999
    for _ in 1 2 3; do
      j=$(JOB_EXTRA=$JOB_EXTRA job_ms "http://127.0.0.1:$SITE_PORT/$1" "$2"); h=$(by_hand_ms "$4")
      [ "$j" -lt "$best_job" ] && best_job=$j; [ "$h" -lt "$best_hand" ] && best_hand=$h
    done
    hand="by hand"; [ "$4" = noprobe ] && hand="yt-dlp + ffmpeg by hand"
    [ "${6:-}" = original ] && hand="yt-dlp by hand"
    r=$(awk -v a="$best_job" -v b="$best_hand" 'BEGIN{printf "%.3f", a/b}')
    echo "$1 ($2${6:+, $6}): job $best_job ms   $hand $best_hand ms   ratio: $r (target <= $3)"
    name=${5//-/ }
    row "job wall time, $name, ÷ $hand" "<= $3" "$r ($best_job ms / $best_hand ms)" "$(met "$r" "$3" le)"
    [ "${6:-}" = mp3 ] && mp3_m4a_ms=$best_job
    [ "${6:-}" = original ] && original_ms=$best_job
  done
  JOB_EXTRA='{}'
  # Keeping the audio as it is against encoding it to MP3, on the same M4A.
  r=$(awk -v a="$original_ms" -v b="$mp3_m4a_ms" 'BEGIN{printf "%.3f", a/b}')
  echo "clip3.m4a: original audio job $original_ms ms   MP3 job $mp3_m4a_ms ms   ratio: $r (target < 1)"
  row "job wall time, original audio ÷ MP3 job" "< 1" "$r ($original_ms ms / $mp3_m4a_ms ms)" "$(met "$r" 1 lt)"
  stop_app

  # Where a job's time goes: one more job of each kind with the timeline's wrappers, its
  # status changes polled every 2 ms, all against the moment of the request.
  start_app PATH="$WORK/twrap:$PATH"
  sleep 1
  for c in "clip.mp4 best" "clip.webm mp4" "clip3.mp4 audio"; do
    set -- $c
    : > "$WORK/timeline"
    job_ms "http://127.0.0.1:$SITE_PORT/$1" "$2" "$WORK/status" >/dev/null
    echo "timeline of $1 ($2), ms after the request:"
    sort -n "$WORK/status" "$WORK/timeline" | awk '
      NR == 1 { t0 = $1 }
      $2 == "request" { next }
      # yt-dlp'"'"'s own version queries of ffmpeg and ffprobe are part of its run.
      $4 ~ /^-?-version$/ { next }
      { printf "  %7.1f  %s %s\n", ($1 - t0) * 1000, $2, $3 }'
  done
  stop_app
  PIN=()
  kill "$SITE_PID" 2>/dev/null || true
  SITE_PID=""
  rm -rf "$WORK/home/.local/share"
}

section_6() {
  echo "== 6. resident memory, headless"
  # memory_row TEXT TARGET GOAL_MIB: the running application's VmRSS, printed and summed up.
  memory_row() {
    local m
    m=$(mib "$(awk '/VmRSS/{print $2}' "/proc/$APP_PID/status")")
    echo "$1: $m MiB (target <= $3 MiB)"
    row "$2" "<= $3 MiB" "$m MiB" "$(met "$m" "$3" le)"
  }
  rm -rf "$WORK/home/.local/share" "$WORK/home/.cache"  # fresh: no job history either
  start_app
  sleep 1
  memory_row "idle, updates off" "idle RSS, updates off" 4.5
  stop_app

  # The default mode checks for a newer yt-dlp and Deno at start; both addresses are a
  # closed local port, so the check ends at once and the process then idles.
  rm -rf "$WORK/home/.local/share" "$WORK/home/.cache"
  start_app TOOLS_AUTO_UPDATE=auto QUORVEL_YTDLP_RELEASES="$CLOSED/yt-dlp" \
    QUORVEL_DENO_RELEASES="$CLOSED/deno"
  wait_update_check
  sleep 2
  memory_row "idle, default update mode, after its start-up check" \
    "idle RSS, default update mode, after its check" 5
  if grep -Eq 'libcurl|libcrypto|libarchive|libssl' "/proc/$APP_PID/maps"; then
    echo "  still mapped: $(grep -Eo 'lib(curl|crypto|archive|ssl)[^ ]*' "/proc/$APP_PID/maps" | sort -u | tr '\n' ' ')"
  fi
  post_jobs 100
  sleep 10
  memory_row "settled 10 s after 100 finished jobs, same mode" \
    "RSS 10 s after 100 finished jobs, default update mode" 8
  stop_app
  rm -rf "$WORK/home/.local/share" "$WORK/home/.cache"
}

section_7() {
  echo "== 7. start of yt-dlp: the managed copy against the system's"
  # A release built here from the installed yt-dlp, served on 127.0.0.1 and installed by the
  # application itself; then each program answers --version 10 times, best and median shown.
  "$ROOT/tests/fixtures/releases/make_ytdlp.sh" "$WORK/releases/good" 2099.01.01 >/dev/null
  # Signed with a key made here, which the application is told to trust instead of yt-dlp's.
  "$ROOT/tests/fixtures/releases/sign_release.sh" "$WORK/keys" "$WORK/releases/good"
  REL_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  python3 "$ROOT/tests/fixtures/releases/serve.py" "$WORK/releases" "$REL_PORT" "$WORK/releases.log" &
  REL_PID=$!
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$REL_PORT/good/SHA2-256SUMS" >/dev/null && break; sleep 0.1; done
  start_app PATH="$ROOT/tests/fixtures/bin:/usr/local/bin:/usr/bin:/bin" \
    QUORVEL_YTDLP_RELEASES="http://127.0.0.1:$REL_PORT/good" QUORVEL_YTDLP_ASSET=yt-dlp \
    QUORVEL_YTDLP_SIGNING_KEY="$WORK/keys/signing-key.asc" QUORVEL_DENO_RELEASES="http://127.0.0.1:$REL_PORT/none"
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
    */managed/*)
    local mv sv
    mv=$(version_ms "$MANAGED"); sv=$(version_ms yt-dlp)
    echo "managed copy ($MANAGED): $mv"
    mv=$(median "$mv"); sv=$(median "$sv")
    row "managed yt-dlp --version, ÷ the system's" "≈ 1" "$(awk -v m="$mv" -v s="$sv" 'BEGIN{printf "%.2f", m/s}') ($mv ms / $sv ms)" "" ;;
    *) echo "managed copy: not installed ($MANAGED)" ;;
  esac
  echo "system yt-dlp ($(command -v yt-dlp)): $(version_ms yt-dlp)"
  echo "release file run as it is (zipimport): $(version_ms "$WORK/releases/good/yt-dlp")"
}

section_8() {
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
             req_user_agent_profile="default", req_user_agent="", req_normalize_audio=0,
             req_choices="{}")
    # A column this script does not know of (a later schema's) is left empty.
    rows.append([v.get(n) for n in names])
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
  local hr
  hr=$(awk -v f="$(median "$f")" -v e="$(median "$e")" 'BEGIN{printf "%.2f", f/e}')
  echo "ratio of the medians: $hr (target <= 2)"
  row "exec to first /healthz, 10,000 stored jobs ÷ none" "<= 2" "$hr" "$(met "$hr" 2 le)"
  # The job list waits for the stored jobs: its first answer shows how long reading them takes.
  echo "first /api/jobs: empty $(startup_in "$HIST/empty" /api/jobs); 10,000 stored $(startup_in "$HIST/full" /api/jobs)"
}

section_9() {
  echo "== 9. the window's memory under Xvfb, against a bare WebKitGTK view of the same page"
  bash "$ROOT/bench/window_memory.sh" "$BIN"
}

for s in "${SECTIONS[@]}"; do "section_$s"; done

if [ -s "$WORK/summary" ]; then
  echo
  echo "== summary"
  { printf 'target\tgoal\tmeasured\tmet\n'; cat "$WORK/summary"; } | column -t -s $'\t'
fi
