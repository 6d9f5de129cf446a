#!/usr/bin/env bash
# The window's memory under Xvfb: the sum of PSS over the process tree (the application or
# the bare view, and WebKit's web and network processes), once the page has loaded and
# settled. Compared with a bare WebKitGTK view of the same page, with WebKit's default
# hardware-acceleration policy and with accelerated compositing off.
#   bench/window_memory.sh [BIN]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BIN=${1:-$ROOT/build/quorvel}
SETTLE=${SETTLE:-8}
WORK=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

gcc -O1 -o "$WORK/bare_view" bench/bare_view.c $(pkg-config --cflags --libs webkit2gtk-4.1)

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
sleep 1
export DISPLAY=$display

# PSS in kB of a process and all its descendants.
tree_pss() {
  local root=$1 total=0 p
  local all=("$root")
  local queue=("$root")
  while [ "${#queue[@]}" -gt 0 ]; do
    p=${queue[0]}
    queue=("${queue[@]:1}")
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do
      all+=("$c")
      queue+=("$c")
    done
  done
  for p in "${all[@]}"; do
    kb=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

mib() { awk -v k="$1" 'BEGIN { printf "%.0f MiB", k / 1024 }'; }

mkdir -p "$WORK/home"
env HOME="$WORK/home" XDG_CACHE_HOME="$WORK/home/.cache" XDG_DATA_HOME="$WORK/home/.local/share" \
  TOOLS_AUTO_UPDATE=off "$BIN" >"$WORK/app.log" 2>&1 &
app=$!
pids+=($app)
url=""
for _ in $(seq 100); do
  url=$(grep -o 'listening on 127\.0\.0\.1:[0-9]*' "$WORK/app.log" | head -n 1 | sed 's#listening on #http://#' || true)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "$url" ] || { cat "$WORK/app.log"; exit 1; }
sleep "$SETTLE"
echo "Quorvel's window:                          $(mib "$(tree_pss "$app")")"

for policy in default never; do
  env HOME="$WORK/home" "$WORK/bare_view" "$url" "$policy" >/dev/null 2>&1 &
  bare=$!
  pids+=($bare)
  sleep "$SETTLE"
  label="bare view, default acceleration policy:"
  [ "$policy" = never ] && label="bare view, accelerated compositing off:"
  printf '%-43s %s\n' "$label" "$(mib "$(tree_pss "$bare")")"
  kill "$bare"
  wait "$bare" 2>/dev/null || true
done
