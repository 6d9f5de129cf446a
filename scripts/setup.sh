#!/usr/bin/env bash
# Installs what Quorvel needs: `setup.sh run` what building and running need, `setup.sh test`
# that and the test tools. Idempotent: packages already present are not touched. Uses sudo when
# not root. The package manager's own output goes to build/setup.log; each step prints one line.
set -euo pipefail
cd "$(dirname "$0")/.."

MODE="${1:-run}"
case "$MODE" in run | test) ;; *) echo "usage: $0 [run|test]" >&2; exit 2 ;; esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
mkdir -p build
LOG="$PWD/build/setup.log"
: >"$LOG"

# Building and running (GStreamer's plugins play MP4 and MP3 in the window's players; the
# page's typeface comes from fonts-inter and is stored in the executable).
RUN_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libre2-dev
  libwebkit2gtk-4.1-dev libnotify-dev
  libcurl4-openssl-dev libssl-dev libarchive-dev libsqlite3-dev ca-certificates
  ffmpeg yt-dlp python3 xdg-utils gpgv
  gstreamer1.0-plugins-good gstreamer1.0-libav
  fonts-inter
)
# The tests: GoogleTest, the window under Xvfb (with a private session bus for the
# notification stand-in), the page in Chromium (with Node), the formatting check, a German
# locale, the checks of the installed files and of the package, and GnuPG to sign the
# stand-in releases.
TEST_PACKAGES=(
  libgtest-dev
  curl xvfb xdotool imagemagick
  dbus-daemon python3-gi libglib2.0-bin
  chromium
  locales clang-format
  desktop-file-utils appstream lintian
  gnupg
)

# Runs a step quietly: its output goes to the log, and a failure shows the log's end.
step() {
  local what="$1"
  shift
  echo "setup: $what"
  if ! "$@" >>"$LOG" 2>&1; then
    echo "setup: failed: $what (the end of $LOG follows)" >&2
    tail -n 30 "$LOG" >&2
    exit 1
  fi
}

wanted=("${RUN_PACKAGES[@]}")
if [ "$MODE" = test ]; then wanted+=("${TEST_PACKAGES[@]}"); fi
missing=()
if [ "$MODE" = test ]; then
  # Node.js may come from another source than Debian (with its own npm): only ask for
  # Debian's packages where the commands are missing.
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  step "updating the package lists" $SUDO apt-get update -q
  step "installing ${#missing[@]} packages: ${missing[*]}" \
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ "$MODE" = test ]; then
  # A German locale for the tests that check protocol and log texts do not follow the
  # process locale (a window lets GTK set it from the environment).
  if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
    step "generating the locale de_DE.UTF-8" \
      bash -c "$SUDO sed -i 's/^# *de_DE.UTF-8/de_DE.UTF-8/' /etc/locale.gen && $SUDO locale-gen"
  fi

  # Node packages of the browser tests (playwright-core drives Debian's chromium;
  # it never downloads a browser of its own).
  if [ -f tests/browser/package.json ]; then
    if [ ! -d tests/browser/node_modules ] || [ tests/browser/package.json -nt tests/browser/node_modules ] || [ tests/browser/package-lock.json -nt tests/browser/node_modules ]; then
      step "installing the browser tests' Node packages" bash -c \
        "cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund"
      touch tests/browser/node_modules
    fi
  fi
fi
echo "setup: ready to $MODE"
