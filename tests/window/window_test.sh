#!/usr/bin/env bash
# The desktop window under a private X server (Xvfb), driven with xdotool.
#
#   window_test.sh CASE
#
# Cases on the real application:
#   window         title, size, centring, no size constraint, the page rendered, and a
#                  close during a download: the question, "Cancel" keeps the window and the
#                  download, "Quit" ends the process with status 0 and leaves no child
#                  behind (with no download in progress, the other cases close at once)
#   change_folder  "Change" opens the folder dialog; the chosen folder becomes the
#                  downloads folder; cancelling changes nothing
#   save_file      a file's "Download file" link opens a save dialog; the copy lands where
#                  the dialog points; cancelling saves nothing
#   theme_kept     a theme chosen in the page is still chosen after a restart
#   fallback       without a display, or with one that cannot be opened: the log line,
#                  xdg-open with the address, serving on
#   second_start   a second start while the window is covered brings the window to the
#                  front and ends with status 0, starting no server; while the running
#                  instance shows no window (its browser fallback), a second start opens
#                  a window of its own on the running address
#   notify         with a stand-in notification service on a private session bus: of two
#                  jobs that the page follows, the one that ends while the window has the
#                  focus gives no notification, the one that ends while another window has
#                  it gives exactly one, naming it; clicking that brings the window to the
#                  front
#   handoff       with the package's desktop entry in a scratch data folder, xdg-open of a
#                 quorvel:add?url= address raises the covered window and fills its form
#                 (the page probes that address) without starting a job; a second address
#                 replaces it; malformed quorvel: addresses are refused and change nothing
#   clipboard     with the page's switch off (the default), the clipboard is not even read
#                 when the window gets the focus; with it on (stored in local storage by
#                 the probe page, carried to the next start), an address in the clipboard
#                 is offered in a notice on focus, once; its Add fills the form, no job
# Cases on the probe page (window_probe), which reports what the page itself sees:
#   bridge         chooseDownloadFolder is a function whose promise resolves with the
#                  chosen path while the page keeps running, and rejects with the
#                  dialog's text when cancelled; prompt() gives null at once
#   probe_save     the save dialog proposes the server's file name, saves where it is
#                  pointed, and saves nothing when cancelled
#   media          an MP4 video and an MP3 audio play in the window (as in the page's
#                  preview dialogs) with the window's drawing settings
#
# Environment (set by CTest): QUORVEL_BINARY, QUORVEL_WINDOW_PROBE, QUORVEL_X11_WINDOW,
# QUORVEL_FIXTURES_DIR, and QUORVEL_WINDOW_SHOTS, the folder that keeps the screenshots.
set -Eeuo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
CASE=${1:?usage: window_test.sh CASE}
: "${QUORVEL_BINARY:?}" "${QUORVEL_WINDOW_PROBE:?}" "${QUORVEL_X11_WINDOW:?}" "${QUORVEL_FIXTURES_DIR:?}"
SHOTS=${QUORVEL_WINDOW_SHOTS:-$PWD/window-shots}
mkdir -p "$SHOTS"

WORK=$(mktemp -d /tmp/quorvel-window.XXXXXX)
XVFB_PID=""
APP_PID=""
SECOND_PID=""
COVER_PID=""
BUS_PID=""
NOTICES_PID=""
CLIP=""

cleanup() {
  local pid
  for pid in $APP_PID $SECOND_PID $COVER_PID $CLIP $NOTICES_PID $BUS_PID $XVFB_PID; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'echo "FAIL [$CASE]: line $LINENO: $BASH_COMMAND failed" >&2' ERR

fail() {
  echo "FAIL [$CASE]: $*" >&2
  if [ -s "$WORK/app.log" ]; then
    echo "---- application output ----" >&2
    tail -n 40 "$WORK/app.log" >&2
  fi
  exit 1
}
note() { echo "-- $*"; }

# Runs the command every 100 ms until it succeeds or `seconds` pass.
wait_until() {
  local seconds=$1
  shift
  local tries=$((seconds * 10))
  while [ "$tries" -gt 0 ]; do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
    tries=$((tries - 1))
  done
  return 1
}

# A private X server on a free display, large enough for the window to sit centred.
start_x() {
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
  XVFB_PID=$!
  wait_until 10 grep -q '[0-9]' "$WORK/display" || fail "Xvfb did not start: $(cat "$WORK/xvfb.log")"
  export DISPLAY=":$(tr -dc '0-9' <"$WORK/display")"
}

# The id of the visible window with exactly this title.
window_id() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | sed -n 1p; }
has_window() { [ -n "$(window_id "$1")" ]; }

# Whether a process has ended: gone, or a zombie waiting to be reaped.
ended() {
  local state
  state=$(awk '{ sub(/^.*\) /, ""); print $1 }' "/proc/$1/stat" 2>/dev/null) || return 0
  [ -z "$state" ] || [ "$state" = Z ]
}

# A process's program name (argv[0] without its folder).
process_name() {
  local argv0
  argv0=$(tr '\0' '\n' <"/proc/$1/cmdline" 2>/dev/null | sed -n 1p) || true
  echo "${argv0##*/}"
}

# Process ids of every descendant of a process.
descendants() {
  # Processes come and go while they are read: cat reports those that went, and goes on.
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v root="$1" '
    { pid = $1; sub(/^.*\) /, ""); children[$2] = children[$2] " " pid }
    END {
      queue = root
      while (queue != "") {
        split(queue, head, " "); queue = ""
        for (i in head) {
          n = split(children[head[i]], kids, " ")
          for (k = 1; k <= n; k++) { print kids[k]; queue = queue " " kids[k] }
        }
      }
    }'
}

# Replaces the shell (a subshell) with a program started as the application would be
# started on a desktop, in a scratch home folder with the stand-ins for the media tools
# and xdg-open first on PATH, from the folder $WORK/cwd.
exec_in_home() {
  mkdir -p "$WORK/home" "$WORK/cwd"
  cd "$WORK/cwd"
  exec env -u DOWNLOAD_DIR -u COOKIES_DIR -u APP_LANGUAGE -u WAYLAND_DISPLAY \
    -u QUORVEL_INSTANCE HOME="$WORK/home" XDG_CACHE_HOME="$WORK/home/.cache" \
    XDG_DATA_HOME="$WORK/home/.local/share" \
    PATH="$QUORVEL_FIXTURES_DIR/api-tools:$QUORVEL_FIXTURES_DIR/bin:$PATH" \
    QUORVEL_TEST_XDG_LOG="$WORK/xdg-open.log" TOOLS_AUTO_UPDATE=off \
    GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 "$@"
}

# Starts a program in the background (see exec_in_home), its output in $WORK/app.log.
launch() {
  # Emptied here, before the start, so that nothing of an earlier run is read as this one's.
  : >"$WORK/app.log"
  (exec_in_home "$@") >>"$WORK/app.log" 2>&1 &
  APP_PID=$!
}

# Starts the application (after a command prefix, if any) and waits for its port.
start_app() {
  launch "$@" "$QUORVEL_BINARY"
  wait_until 30 grep -q 'HTTP server listening on 127.0.0.1:' "$WORK/app.log" ||
    fail "the application did not start"
  PORT=$(sed -n 's/.*HTTP server listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$WORK/app.log" | sed -n 1p)
  BASE="http://127.0.0.1:$PORT"
}

# Starts the probe page in the window and waits until the page has reported its start.
start_probe() {
  launch "$QUORVEL_WINDOW_PROBE"
  wait_until 60 grep -q '^REPORT prompt=' "$WORK/app.log" || fail "the probe page did not load"
}

tick_count() { grep -c '^REPORT tick=' "$WORK/app.log" || true; }
ticks_above() { [ "$(tick_count)" -gt "$1" ]; }
report() { sed -n "s/^REPORT $1=//p" "$WORK/app.log" | tail -n 1; }
has_report() { grep -q "^REPORT $1=" "$WORK/app.log"; }

# Waits for the main window and gives it the keyboard (there is no window manager).
main_window() {
  wait_until 30 has_window Quorvel || fail "no window titled Quorvel"
  WIN=$(window_id Quorvel)
  xdotool windowfocus --sync "$WIN"
}

# Waits for a dialog by its title and gives it the keyboard.
dialog() {
  wait_until 20 has_window "$1" || fail "no dialog titled \"$1\" opened"
  DLG=$(window_id "$1")
  xdotool windowfocus --sync "$DLG"
  sleep 0.3
}

no_window() { ! has_window "$1"; }
dialog_closes() { wait_until 10 no_window "$1" || fail "\"$1\" stayed open"; }

# In the folder dialog: go to the home folder, type a path into the location field, accept.
choose_folder() {
  dialog "Choose Download Folder"
  xdotool key alt+Home
  sleep 0.3
  xdotool key ctrl+l
  xdotool type --delay 15 "$1"
  sleep 0.3
  xdotool key Return
  dialog_closes "Choose Download Folder"
}

cancel_dialog() {
  dialog "$1"
  xdotool key Escape
  dialog_closes "$1"
}

# In the save dialog: replace the proposed name with a full path, accept.
save_as() {
  dialog "Save File"
  xdotool key ctrl+a
  xdotool type --delay 15 "$1"
  sleep 0.3
  xdotool key Return
  dialog_closes "Save File"
}

# The window as an image file; how many colours it holds.
screenshot() { import -window "$WIN" "$SHOTS/$1.png"; }
screenshot_screen() { import -window root "$SHOTS/$1.png"; }
colours() { convert "$SHOTS/$1.png" -format %k info:; }
pixel() { convert "$SHOTS/$1.png" -format "%[hex:p{$2}]" info:; }
page_rendered() { screenshot "$1" && [ "$(colours "$1")" -gt 20 ]; }
# The web client itself, not an engine error page: its default (obsidian) background
# at the window's corner, and text drawn on it.
client_rendered() { page_rendered "$1" && [ "$(pixel "$1" 5,5)" = 1A1E24 ]; }

# Reaches a control of a freshly loaded page with the keyboard and presses it: one Tab
# per focusable control in the page's markup up to and including the one whose opening
# tag holds `marker`, then Space.
press_control() {
  local html=$1 marker=$2 tabs
  tabs=$(grep -oE '<(button|select|textarea)\b|<input\b[^>]*>|<a\b[^>]*\bhref' <<<"${html%%"$marker"*}" |
    grep -vc 'type="hidden"')
  xdotool key --delay 100 $(printf 'Tab %.0s' $(seq 1 "$tabs"))
  xdotool key space
}

settings_dir() { curl -sf "$BASE/api/settings" | sed -n 's/.*"download_dir": *"\([^"]*\)".*/\1/p'; }
folder_is() { [ "$(settings_dir)" = "$1" ]; }

# Closes the window as a window manager would; the process must end by itself with status 0
# (it exits as soon as the loop returns: the time is noted, not asserted, since a loaded
# machine stretches it), and no child (the engine's helpers, a running download's tools) may outlive it
# by more than a few seconds (the engine's helpers take a second or two to notice).
# With an argument, that command runs right after the close (to answer a question).
close_and_check_exit() {
  local kids start status elapsed kid
  kids=$(descendants "$APP_PID" | tr '\n' ' ')
  [ -n "$kids" ] || fail "the window runs no helper processes to watch"
  note "children before the close: $(for kid in $kids; do process_name "$kid"; done | paste -sd ' ')"
  start=$(date +%s%N)
  "$QUORVEL_X11_WINDOW" close "$WIN"
  if [ $# -gt 0 ]; then "$@"; fi
  wait_until 5 ended "$APP_PID" || fail "the process still runs 5 s after the close"
  status=0
  wait "$APP_PID" || status=$?
  elapsed=$((($(date +%s%N) - start) / 1000000))
  APP_PID=""
  [ "$status" -eq 0 ] || fail "the process ended with status $status"
  note "the process ended with status 0, $elapsed ms after the close"
  for kid in $kids; do
    wait_until 10 test ! -e "/proc/$kid" || fail "child $kid ($(process_name "$kid")) outlived the application"
  done
}

case_window() {
  start_x
  start_app
  main_window
  local geom
  geom=$(xdotool getwindowgeometry --shell "$WIN")
  [ "$(sed -n 's/^WIDTH=//p' <<<"$geom")x$(sed -n 's/^HEIGHT=//p' <<<"$geom")" = 1200x820 ] ||
    fail "the window is not 1200x820: $geom"
  # Centred on the 1600x1000 screen.
  [ "$(sed -n 's/^X=//p' <<<"$geom"),$(sed -n 's/^Y=//p' <<<"$geom")" = 200,90 ] ||
    fail "the window is not centred: $geom"
  local hints
  hints=$("$QUORVEL_X11_WINDOW" hints "$WIN")
  ! grep -q '^max=' <<<"$hints" || fail "the window has a maximum size: $hints"
  if grep -q '^min=' <<<"$hints"; then
    [ "$(sed -n 's/^min=\([0-9]*\)x.*/\1/p' <<<"$hints")" -lt 1200 ] || fail "the window cannot shrink: $hints"
  fi
  wait_until 60 client_rendered window || fail "the web client did not render (see $SHOTS/window.png)"
  note "screenshot: $SHOTS/window.png"

  # Closing while a download runs (a yt-dlp stand-in that hangs; its process is named
  # fake-hang-Busy) asks first, in the page's language. "Cancel" keeps the window and the
  # download; "Quit" ends everything.
  curl -sf -X POST -H 'Content-Type: application/json' \
    -d '{"url":"http://127.0.0.1:9/hang/Busy"}' "$BASE/api/download" >/dev/null ||
    fail "the download was refused"
  wait_until 20 download_running || fail "the download did not start"
  "$QUORVEL_X11_WINDOW" close "$WIN"
  dialog "Quit Quorvel[?]"
  screenshot_screen close-question
  xdotool key Escape
  dialog_closes "Quit Quorvel[?]"
  sleep 1
  has_window Quorvel || fail "cancelling the question closed the window"
  download_running || fail "cancelling the question stopped the download"
  note "the question was shown (see $SHOTS/close-question.png); Cancel kept the window and the download"
  xdotool windowfocus --sync "$WIN"
  close_and_check_exit quit_from_question
}

# Answers the close question with "Quit" (its mnemonic: Alt+Q).
quit_from_question() {
  dialog "Quit Quorvel[?]"
  xdotool key alt+q
}

download_running() {
  local jobs
  jobs=$(curl -sf "$BASE/api/jobs") && grep -q '"status": *"downloading"' <<<"$jobs" &&
    grep -qs 'fake-hang-Bus[y]' /proc/[0-9]*/cmdline
}

case_change_folder() {
  start_x
  start_app
  local html
  html=$(curl -sf "$BASE/") || fail "the page did not load"
  grep -q 'id="change-folder-btn"' <<<"$html" || fail "the page has no Change button"
  main_window
  wait_until 60 page_rendered change-before || fail "the page did not render"
  local before chosen
  before=$(settings_dir)
  [ -n "$before" ] || fail "GET /api/settings gave no download_dir"

  press_control "$html" 'id="change-folder-btn"'
  chosen="$WORK/chosen folder"
  mkdir -p "$chosen"
  dialog "Choose Download Folder"
  screenshot_screen change-dialog
  choose_folder "$chosen"
  wait_until 10 folder_is "$chosen" ||
    fail "the downloads folder is $(settings_dir), not the chosen $chosen"
  sleep 0.5
  screenshot change-after
  note "the chosen folder became the downloads folder; screenshot: $SHOTS/change-after.png"

  # Again, and cancel: nothing changes.
  xdotool windowfocus --sync "$WIN"
  xdotool key space
  cancel_dialog "Choose Download Folder"
  sleep 1
  [ "$(settings_dir)" = "$chosen" ] || fail "cancelling changed the downloads folder to $(settings_dir)"
  close_and_check_exit
}

case_save_file() {
  start_x
  # One file in the downloads folder: its "Download file" link comes just before the page's
  # last control (the file's Delete button), so two Shift+Tabs in a freshly loaded page
  # reach it. (Each step starts from a fresh page.)
  local kept="$WORK/home/Downloads/Quorvel/notes.txt" step written
  mkdir -p "$(dirname "$kept")" "$WORK/saved"
  printf 'a file kept by Quorvel\n' >"$kept"
  local attempt
  for step in save cancel; do
    # On a loaded machine the file list can arrive (or be rebuilt) just when the keys
    # are pressed; then no dialog opens and the step starts again with a fresh window.
    for attempt in 1 2 3; do
      start_app
      if [ "$step" = save ]; then
        # (Read whole before matching: grep -q stops early, and a broken pipe would fail
        # the pipeline.)
        local headers page
        headers=$(curl -sfI "$BASE/downloads/notes.txt" || true)
        grep -qi '^content-disposition: *attachment' <<<"$headers" ||
          fail "the server does not offer /downloads/notes.txt as an attachment"
        # The file list, which makes the links, is one of the page's scripts.
        page=$(curl -sf "$BASE/static/lists.js" || true)
        grep -q "download_file" <<<"$page" || fail "the page has no Download file links"
      fi
      main_window
      wait_until 60 page_rendered "$step-before" || fail "the page did not render"
      sleep 3  # the first refresh of the file list
      touch "$WORK/mark"
      xdotool key shift+Tab
      sleep 0.2
      xdotool key shift+Tab
      sleep 0.2
      xdotool key Return
      wait_until 15 has_window "Save File" && break
      [ "$attempt" -lt 3 ] || fail "no dialog titled \"Save File\" opened"
      note "no save dialog on attempt $attempt; starting again"
      close_and_check_exit
    done
    dialog "Save File"
    if [ "$step" = save ]; then
      screenshot_screen save-dialog
      save_as "$WORK/saved/copy.txt"
      wait_until 10 cmp -s "$WORK/saved/copy.txt" "$kept" || fail "no copy of the file where the save dialog pointed"
      note "the file was saved where the dialog pointed"
    else
      cancel_dialog "Save File"
      sleep 1
      written=$(find "$WORK/saved" "$WORK/cwd" "$WORK/home" -type f -newer "$WORK/mark" ! -path '*/.cache/*')
      [ -z "$written" ] || fail "a cancelled save wrote $written"
    fi
    close_and_check_exit
  done
}

case_theme_kept() {
  start_x
  local html run
  for run in choose check; do
    start_app
    html=$(curl -sf "$BASE/") || fail "the page did not load"
    grep -q 'data-theme-choice="ocean"' <<<"$html" || fail "the page has no theme picker"
    main_window
    case $run in
      choose)
        wait_until 60 client_rendered theme-before || fail "the web client did not render"
        press_control "$html" 'data-theme-choice="ocean"'
        sleep 1.5  # the engine writes local storage shortly after the change
        ;;
      check)
        # A new start has a new port, so a new origin for the engine; the choice is kept,
        # in a folder of the application's own under the cache folder.
        [ -d "$WORK/home/.cache/Quorvel/webview" ] || fail "no website-data folder under the cache folder"
        wait_until 60 page_rendered theme-after || fail "the page did not render"
        [ "$(pixel theme-after 5,5)" = 0B1A20 ] ||
          fail "the ocean theme was not kept over the restart (see $SHOTS/theme-after.png)"
        ;;
    esac
    close_and_check_exit
  done
}

case_fallback() {
  # With no display the window kit is never loaded; with a display that cannot be
  # opened the window module is loaded and gives up. Both end in the browser fallback.
  local display
  for display in "" ":$((90 + RANDOM % 9))"; do
    if [ -z "$display" ]; then unset DISPLAY; else export DISPLAY=$display; fi
    : > "$WORK/xdg-open.log"
    start_app
    wait_until 10 grep -q "WebView not available, opening browser: $BASE\$" "$WORK/app.log" ||
      fail "no fallback log line (DISPLAY=$display)"
    wait_until 10 grep -qx "$BASE" "$WORK/xdg-open.log" || fail "xdg-open was not given $BASE (DISPLAY=$display)"
    [ "$(curl -sf "$BASE/healthz")" = '{"status":"ok"}' ] || fail "the server does not answer (DISPLAY=$display)"
    sleep 1
    kill -0 "$APP_PID" || fail "the application did not keep serving (DISPLAY=$display)"
    if grep -q "window module could not be loaded" "$WORK/app.log"; then
      fail "the window module did not load: $(cat "$WORK/app.log")"
    fi
    kill -KILL "$APP_PID"; wait "$APP_PID" 2>/dev/null || true; APP_PID=""
  done
}

focused() { [ "$(xdotool getwindowfocus 2>/dev/null)" = "$1" ]; }
# The colour of the screen inside the main window's top left corner.
screen_at_window() { screenshot_screen "$1" && pixel "$1" 205,95; }
shows_cover() { [ "$(screen_at_window "$1")" = FF00FF ]; }
shows_client() { [ "$(screen_at_window "$1")" = 1A1E24 ]; }

# Opens the covering window (COVER_PID its process, $WORK/cover.id its id); with
# "focused", waits until it has the keyboard.
open_cover() {
  "$QUORVEL_X11_WINDOW" cover >"$WORK/cover.id" &
  COVER_PID=$!
  wait_until 10 grep -q '[0-9]' "$WORK/cover.id" || fail "the covering window did not open"
  [ "${1:-}" != focused ] || wait_until 10 focused "$(cat "$WORK/cover.id")" ||
    fail "the covering window has no focus"
}
close_cover() { kill -KILL "$COVER_PID"; wait "$COVER_PID" 2>/dev/null || true; COVER_PID=""; }

# Starts the application a second time, its output in $WORK/second.log.
launch_second() {
  (exec_in_home "$QUORVEL_BINARY") >"$WORK/second.log" 2>&1 &
  SECOND_PID=$!
}

# The second start handed over to the running one at $BASE: the line, no server.
check_handed_over() {
  grep -q " Quorvel is already running at $BASE\$" "$WORK/second.log" ||
    fail "the second start did not log the running address: $(cat "$WORK/second.log")"
  ! grep -q "HTTP server listening" "$WORK/second.log" ||
    fail "the second start started a server of its own: $(cat "$WORK/second.log")"
  [ "$(grep -c "HTTP server listening" "$WORK/app.log")" -eq 1 ] || fail "the first start listens twice"
}

# Waits for the second start to end by itself; fails unless with status 0.
second_ends_with_0() {
  local status=0
  wait_until 20 ended "$SECOND_PID" || fail "the second start still runs: $(cat "$WORK/second.log")"
  wait "$SECOND_PID" || status=$?
  SECOND_PID=""
  [ "$status" -eq 0 ] || fail "the second start ended with status $status: $(cat "$WORK/second.log")"
}

case_second_start() {
  start_x
  # The running instance shows its window; another window covers it and has the keyboard.
  start_app
  main_window
  wait_until 60 client_rendered second-first || fail "the web client did not render"
  open_cover focused
  wait_until 10 shows_cover second-covered || fail "the window is not covered"

  launch_second
  second_ends_with_0
  check_handed_over
  wait_until 10 focused "$WIN" || fail "the Quorvel window did not get the focus back"
  wait_until 10 shows_client second-raised ||
    fail "the Quorvel window is not in front (see $SHOTS/second-raised.png)"
  [ ! -s "$WORK/xdg-open.log" ] || fail "a browser was opened: $(cat "$WORK/xdg-open.log")"
  kill -0 "$APP_PID" || fail "the first start ended"
  note "the second start raised the window; screenshot: $SHOTS/second-raised.png"
  close_cover
  close_and_check_exit

  # The running instance has no display, so no window: the second start shows one of its
  # own on the running address, and ends with status 0 when it is closed.
  : >"$WORK/xdg-open.log"
  start_app env -u DISPLAY
  wait_until 10 grep -qx "$BASE" "$WORK/xdg-open.log" || fail "the first start did not fall back"
  launch_second
  main_window
  wait_until 60 client_rendered second-own || fail "the web client did not render in the second window"
  check_handed_over
  [ "$(cat "$WORK/xdg-open.log")" = "$BASE" ] || fail "the second start opened a browser"
  "$QUORVEL_X11_WINDOW" close "$WIN"
  second_ends_with_0
  [ "$(curl -sf "$BASE/healthz")" = '{"status":"ok"}' ] || fail "the first start stopped serving"
  note "the second start showed a window of its own on $BASE"
}

case_bridge() {
  start_x
  start_probe
  [ "$(report binding)" = function ] || fail "chooseDownloadFolder is $(report binding), not a function"
  [ "$(report prompt)" = null ] || fail "prompt() gave $(report prompt), not null"
  main_window

  # The page's Choose button (20,20 to 320,80): a folder is chosen while the page runs on.
  local chosen="$WORK/picked \"dir\" ü"
  mkdir -p "$chosen"
  xdotool mousemove --window "$WIN" 170 50 click 1
  dialog "Choose Download Folder"
  local ticks
  ticks=$(tick_count)
  wait_until 10 ticks_above $((ticks + 2)) ||
    fail "the page stopped while the folder dialog was open"
  choose_folder "$chosen"
  wait_until 10 has_report chosen || fail "the promise did not settle"
  local want
  want=$(printf '"%s"' "${chosen//\"/\\\"}")
  [ "$(report chosen)" = "$want" ] || fail "resolved with $(report chosen), not $want"

  # Cancelled: rejected with the dialog's text.
  xdotool mousemove --window "$WIN" 170 50 click 1
  cancel_dialog "Choose Download Folder"
  wait_until 10 has_report rejected || fail "the promise did not settle after cancelling"
  [ "$(report rejected)" = "string:Cancelled" ] || fail "rejected with $(report rejected)"
  close_and_check_exit
}

case_probe_save() {
  start_x
  start_probe
  main_window
  # The link (20,100 to 320,160). The dialog opens in the starting folder with the
  # server's name proposed: accepting it saves there under that name.
  xdotool mousemove --window "$WIN" 170 130 click 1
  dialog "Save File"
  xdotool key Return
  dialog_closes "Save File"
  wait_until 10 test -s "$WORK/cwd/probe file.txt" || fail "accepting the proposed name saved nothing"
  [ "$(cat "$WORK/cwd/probe file.txt")" = "saved through the window" ] || fail "the saved file differs"

  # Pointed elsewhere under another name.
  mkdir -p "$WORK/elsewhere"
  xdotool mousemove --window "$WIN" 170 130 click 1
  save_as "$WORK/elsewhere/renamed.txt"
  wait_until 10 test -s "$WORK/elsewhere/renamed.txt" || fail "nothing saved where the dialog pointed"

  # Cancelled: nothing new anywhere.
  touch "$WORK/mark"
  xdotool mousemove --window "$WIN" 170 130 click 1
  cancel_dialog "Save File"
  sleep 1
  local written
  written=$(find "$WORK/cwd" "$WORK/elsewhere" "$WORK/home" -type f -newer "$WORK/mark" ! -path '*/.cache/*')
  [ -z "$written" ] || fail "a cancelled save wrote $written"
  close_and_check_exit
}

# A private session bus with nothing to start on demand, for the application and the
# stand-in notification service (notifications.py), which records each notification as
# a JSON line in $WORK/notices.
start_notifications() {
  cat >"$WORK/bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$WORK/bus.conf" --nofork --nopidfile --print-address=3 \
    3>"$WORK/bus.address" 2>"$WORK/bus.log" &
  BUS_PID=$!
  wait_until 10 grep -q '^unix:' "$WORK/bus.address" || fail "dbus-daemon did not start: $(cat "$WORK/bus.log")"
  DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p "$WORK/bus.address")
  export DBUS_SESSION_BUS_ADDRESS
  : >"$WORK/notices"
  "$HERE/notifications.py" "$WORK/notices" 2>"$WORK/notices.log" &
  NOTICES_PID=$!
  wait_until 10 test -s "$WORK/notices.ready" ||
    fail "the stand-in notification service did not start: $(cat "$WORK/notices.log")"
}

notice_count() { grep -c . "$WORK/notices" || true; }
has_notice() { [ "$(notice_count)" -gt 0 ]; }
job_status() {
  curl -sf "$BASE/api/jobs" | python3 -c 'import json, sys
for job in json.load(sys.stdin)["jobs"]:
    if job["id"] == sys.argv[1]: print(job["status"])' "$1"
}
job_is() { [ "$(job_status "$1")" = "$2" ]; }

# Starts a job of the fake yt-dlp that stays under way until release_job; gives its id.
held_job() {
  curl -sf -X POST -H 'Content-Type: application/json' -d "{\"url\":\"http://127.0.0.1:9/stepped/$1\"}" \
    "$BASE/api/download" | sed -n 's/.*"job_id": *"\([^"]*\)".*/\1/p'
}
release_job() { touch "$QUORVEL_FAKE_STATE/$1.step1" "$QUORVEL_FAKE_STATE/$1.step2"; }

case_notify() {
  start_x
  start_notifications
  export QUORVEL_FAKE_STATE="$WORK/state"
  mkdir -p "$QUORVEL_FAKE_STATE"
  start_app
  main_window
  wait_until 60 client_rendered notify-first || fail "the web client did not render"

  # Both jobs under way, and seen so by the page, which asks for the job list every 5 s.
  local front covered
  front=$(held_job FrontClip)
  covered=$(held_job CoveredClip)
  [ -n "$front" ] && [ -n "$covered" ] || fail "the downloads were refused"
  wait_until 20 job_is "$front" downloading || fail "the first job did not start"
  wait_until 20 job_is "$covered" downloading || fail "the second job did not start"
  sleep 6

  # Ends while the window has the focus: the page reports it, and nothing is shown.
  release_job FrontClip
  wait_until 20 job_is "$front" done || fail "the first job did not end: $(job_status "$front")"
  sleep 6
  focused "$WIN" || fail "the window lost the focus"

  # Ends while another window has the focus: one notification.
  open_cover focused
  release_job CoveredClip
  wait_until 20 job_is "$covered" done || fail "the second job did not end: $(job_status "$covered")"
  wait_until 15 has_notice || fail "no notification was sent"
  sleep 6  # a refresh more: nothing is reported twice
  [ "$(notice_count)" -eq 1 ] || fail "$(notice_count) notifications, not one: $(cat "$WORK/notices")"
  local notice
  notice=$(cat "$WORK/notices")
  note "notification: $notice"
  grep -q '"summary": "CoveredClip"' <<<"$notice" || fail "the notification does not name the job: $notice"
  grep -q '"body": "Download finished\\n' <<<"$notice" || fail "the notification does not give the outcome: $notice"
  grep -q '"app_name": "Quorvel"' <<<"$notice" || fail "the notification is not from Quorvel: $notice"
  grep -q '"actions": \["default", "[^"]*"\]' <<<"$notice" || fail "the notification has no default action: $notice"
  grep -q '"desktop_entry": "io.github.quorvel.Quorvel"' <<<"$notice" ||
    fail "the notification does not name the desktop entry: $notice"

  # Clicking it (the service reports the default action) brings the window to the front.
  local id
  id=$(sed -n 's/.*"id": *\([0-9]*\),.*/\1/p' <<<"$notice")
  gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications \
    --method io.github.quorvel.test.NotificationsStandIn.Invoke "$id" default >/dev/null ||
    fail "the click could not be reported"
  wait_until 10 focused "$WIN" || fail "the Quorvel window did not get the focus back"
  wait_until 10 shows_client notify-raised || fail "the Quorvel window is not in front (see $SHOTS/notify-raised.png)"
  note "the click brought the window to the front; screenshot: $SHOTS/notify-raised.png"
  close_cover
  close_and_check_exit
}

case_media() {
  start_x
  mkdir -p "$WORK/media"
  ffmpeg -v error -f lavfi -i testsrc=size=320x180:rate=25:duration=3 -f lavfi \
    -i sine=frequency=440:duration=3 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest \
    -movflags +faststart "$WORK/media/clip.mp4"
  ffmpeg -v error -f lavfi -i sine=frequency=440:duration=3 -c:a libmp3lame "$WORK/media/clip.mp3"
  export QUORVEL_PROBE_MEDIA="$WORK/media"
  start_probe
  main_window
  wait_until 30 has_report video_played ||
    fail "the video did not play: $(report video_error)"
  wait_until 30 has_report audio_played ||
    fail "the audio did not play: $(report audio_error)"
  note "the video reached $(report video_played) s and the audio $(report audio_played) s"
  close_and_check_exit
}

# The address encoded as a query value (encodeURIComponent's way).
encoded() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }
# How many probes the yt-dlp stand-in has run for the address.
probes_of() { grep -cF -- "$(printf '%q' "$1")" "$WORK/fake.log" 2>/dev/null || true; }
probed() { [ "$(probes_of "$1")" -gt 0 ]; }
no_jobs() { curl -sf "$BASE/api/jobs" | python3 -c 'import json, sys; d = json.load(sys.stdin); sys.exit(1 if (d if isinstance(d, list) else d.get("jobs", [])) else 0)'; }
# The last address the page probed, as the stand-in saw it.
last_probe() { grep -o -- '-- [^ ]*' "$WORK/fake.log" | tail -n 1 | cut -c4-; }

# Opens a quorvel: address the way a browser hands it to the desktop: xdg-open, which
# finds the application through its desktop entry in the scratch data folder.
open_scheme() {
  (exec_in_home env PATH="$WORK/bin:$QUORVEL_FIXTURES_DIR/api-tools:$QUORVEL_FIXTURES_DIR/bin:$PATH" \
    /usr/bin/xdg-open "$1") >"$WORK/second.log" 2>&1 &
  SECOND_PID=$!
}

case_handoff() {
  start_x
  # The package's entry, registered as the handler of quorvel: for this home folder; its
  # "quorvel" is the built program.
  mkdir -p "$WORK/bin" "$WORK/home/.local/share/applications" "$WORK/home/.config"
  ln -s "$QUORVEL_BINARY" "$WORK/bin/quorvel"
  cp "$HERE/../../data/io.github.quorvel.Quorvel.desktop" "$WORK/home/.local/share/applications/"
  update-desktop-database "$WORK/home/.local/share/applications"
  HOME="$WORK/home" XDG_DATA_HOME="$WORK/home/.local/share" XDG_CONFIG_HOME="$WORK/home/.config" \
    xdg-mime default io.github.quorvel.Quorvel.desktop x-scheme-handler/quorvel
  [ "$(HOME="$WORK/home" XDG_DATA_HOME="$WORK/home/.local/share" XDG_CONFIG_HOME="$WORK/home/.config" \
    xdg-mime query default x-scheme-handler/quorvel)" = io.github.quorvel.Quorvel.desktop ] ||
    fail "the entry is not the handler of quorvel:"

  start_app env QUORVEL_FAKE_LOG="$WORK/fake.log"
  main_window
  wait_until 60 client_rendered handoff-first || fail "the web client did not render"
  open_cover focused

  local first='http://127.0.0.1:9/watch?v=one&list=two' second='https://127.0.0.1:9/video/two'
  open_scheme "quorvel:add?url=$(encoded "$first")"
  second_ends_with_0
  check_handed_over
  wait_until 20 probed "$first" || fail "the page did not probe the offered address: $(cat "$WORK/fake.log" 2>/dev/null)"
  wait_until 10 focused "$WIN" || fail "the window did not come to the front"
  no_jobs || fail "a job was started: $(curl -sf "$BASE/api/jobs")"
  note "the first address filled the form and was probed; no job"
  close_cover

  open_scheme "quorvel:add?url=$(encoded "$second")"
  second_ends_with_0
  wait_until 20 probed "$second" || fail "the page did not probe the second address"
  [ "$(last_probe)" = "$(printf '%q' "$second")" ] || fail "the second address did not replace the first: $(last_probe)"
  no_jobs || fail "a job was started: $(curl -sf "$BASE/api/jobs")"
  note "the second address replaced the first"

  # Malformed: each is refused with a line and changes nothing.
  local before bad long status
  long="http://127.0.0.1:9/$(head -c 8200 /dev/zero | tr '\0' a)"
  before=$(wc -l <"$WORK/fake.log")
  for bad in "quorvel:remove?url=$(encoded "$first")" "quorvel:add?url=$(encoded file:///etc/passwd)" \
    "quorvel:add?url=$(encoded 'javascript:alert(1)')" "quorvel:add?link=$(encoded "$first")" \
    "quorvel://add?url=$(encoded "$first")" "quorvel:add?url=$(encoded "$long")" \
    "http://127.0.0.1:9/plain"; do
    status=0
    (exec_in_home "$QUORVEL_BINARY" "$bad") >"$WORK/second.log" 2>&1 || status=$?
    [ "$status" -ne 0 ] || fail "accepted ${bad:0:60}"
    grep -q 'Refused the address' "$WORK/second.log" || fail "no refusal line for ${bad:0:60}: $(cat "$WORK/second.log")"
    [ "$(wc -c <"$WORK/second.log")" -lt 400 ] || fail "the refusal echoes the whole address"
    ! grep -q 'already running' "$WORK/second.log" || fail "${bad:0:60} reached the running instance"
  done
  # Through the desktop as well.
  open_scheme "quorvel:add?url=$(encoded 'ftp://127.0.0.1/x')"
  wait_until 20 ended "$SECOND_PID" || fail "xdg-open did not end"
  wait "$SECOND_PID" 2>/dev/null || true; SECOND_PID=""
  sleep 3  # longer than the page's round for offered addresses
  [ "$(wc -l <"$WORK/fake.log")" -eq "$before" ] || fail "a malformed address reached the page"
  no_jobs || fail "a job was started"
  note "malformed addresses were refused and changed nothing"
  close_and_check_exit
}

# How many pixels of the notice's border colour (the obsidian theme's accent) the bottom
# right part of the window shows, where the notice sits. Counting that colour, rather than
# comparing whole images, keeps the start-up banners and lists that move the page from
# reading as a notice.
accent_pixels() {
  convert "$SHOTS/$1.png" -crop 640x240+560+580 +repage -fill black +opaque '#0099D4' \
    -fill white -opaque '#0099D4' -format '%[fx:int(mean*w*h+0.5)]' info:
}
# Whether the screenshot `name` shows the notice: its border adds ~1,000 such pixels to
# what the window showed without it (`base`).
notice_shown() { screenshot "$1" && [ "$(accent_pixels "$1")" -gt $((NOTICE_BASE + 400)) ]; }
no_notice() { screenshot "$1" && [ "$(accent_pixels "$1")" -lt $((NOTICE_BASE + 200)) ]; }
# Clicks the notice's Add button (English texts): the notice's border gives its bottom
# right corner, Dismiss sits at its right end, Add just before it.
click_notice_add() {
  local box right bottom
  box=$(convert "$SHOTS/$1.png" -crop 640x240+560+580 +repage -fill black +opaque '#0099D4' \
    -fill white -opaque '#0099D4' -format '%@' info:)
  [[ "$box" =~ ^([0-9]+)x([0-9]+)\+([0-9]+)\+([0-9]+)$ ]] || fail "no notice in $SHOTS/$1.png"
  right=$((560 + BASH_REMATCH[1] + BASH_REMATCH[3]))
  bottom=$((580 + BASH_REMATCH[2] + BASH_REMATCH[4]))
  xdotool mousemove --window "$WIN" $((right - 118)) $((bottom - 29)) click 1
}

# Gives the cover window the focus, then the main window again.
refocus() {
  xdotool windowfocus --sync "$(cat "$WORK/cover.id")"
  sleep 0.5
  xdotool windowfocus --sync "$WIN"
}

# The main window in front with the keyboard, the cover window behind it (only there to
# take the focus away); NOTICE_BASE is what the window then shows of the accent colour.
clipboard_window() {
  main_window
  wait_until 60 client_rendered "$1-start" || fail "the web client did not render"
  sleep 2  # the start-up refreshes (tools, jobs, files) settle
  open_cover
  xdotool windowraise "$WIN"
  xdotool windowfocus --sync "$WIN"
  sleep 0.5
  screenshot "$1-none"
  client_rendered "$1-none" || fail "the window does not show (see $SHOTS/$1-none.png)"
  NOTICE_BASE=$(accent_pixels "$1-none")
}

# Puts text into the clipboard; xclip serves one request, then ends (CLIP is its id).
clip() {
  printf '%s' "$1" | xclip -quiet -selection clipboard -loops 1 >/dev/null 2>&1 &
  CLIP=$!
  sleep 0.5
}
unclip() { kill "$CLIP" 2>/dev/null || true; wait "$CLIP" 2>/dev/null || true; }

case_clipboard() {
  start_x
  local first='https://127.0.0.1:9/watch?v=clip' other='https://127.0.0.1:9/watch?v=other'

  # Off (the default): focus comes and goes, the clipboard is never read, no notice.
  start_app env QUORVEL_FAKE_LOG="$WORK/fake.log"
  clipboard_window clip-off
  clip "$other"
  refocus
  sleep 2
  kill -0 "$CLIP" 2>/dev/null || fail "the clipboard was read with the switch off"
  no_notice clip-off || fail "a notice appeared with the switch off (see $SHOTS/clip-off.png)"
  unclip
  note "switch off: the clipboard was not read, no notice"
  close_cover
  close_and_check_exit

  # On: the switch is stored in the page's local storage, which the window carries from
  # an earlier port of this host to the next start; the probe page stores it there.
  launch env QUORVEL_PROBE_STORAGE=quorvel-clipboard-offer=on "$QUORVEL_WINDOW_PROBE"
  wait_until 60 has_report stored || fail "the probe page did not store the switch"
  [ "$(report stored)" = quorvel-clipboard-offer ] || fail "the probe page stored $(report stored)"
  main_window
  sleep 1.5  # the engine writes local storage shortly after the change
  close_and_check_exit

  # The next focus offers the address, once.
  start_app env QUORVEL_FAKE_LOG="$WORK/fake.log"
  clipboard_window clip-on
  clip "$first"
  refocus
  wait_until 5 ended "$CLIP" || fail "the clipboard was not read on focus with the switch on"
  wait_until 10 notice_shown clip-on || fail "no notice for the clipboard's address (see $SHOTS/clip-on.png)"
  CLIP=""
  ! probed "$first" || fail "the address was probed before the user added it"
  xdotool key Escape
  wait_until 5 no_notice clip-gone || fail "Escape did not dismiss the notice (see $SHOTS/clip-gone.png)"
  clip "$first"
  refocus
  wait_until 5 ended "$CLIP" || fail "the clipboard was not read on the second focus"
  sleep 2
  no_notice clip-again || fail "the same address was offered twice (see $SHOTS/clip-again.png)"
  unclip
  note "switch on: one notice (see $SHOTS/clip-on.png), not again for the same address"

  # Another address: its notice's Add fills the form, and the page probes that address;
  # no job starts.
  clip "$other"
  refocus
  wait_until 10 notice_shown clip-other || fail "no notice for another address (see $SHOTS/clip-other.png)"
  CLIP=""
  click_notice_add clip-other
  wait_until 20 probed "$other" || fail "Add did not fill the form with the offered address"
  ! probed "$first" || fail "the dismissed address was probed"
  wait_until 5 no_notice clip-added || fail "the notice stayed after Add (see $SHOTS/clip-added.png)"
  no_jobs || fail "a job was started: $(curl -sf "$BASE/api/jobs")"
  note "Add filled the form with the offered address and it was probed; no job"
  close_cover
  close_and_check_exit
}

case "$CASE" in
  window | change_folder | save_file | theme_kept | fallback | second_start | handoff | clipboard | bridge | probe_save | notify | media)
    "case_$CASE" ;;
  *) fail "unknown case $CASE" ;;
esac
echo "PASS [$CASE]"
