#!/usr/bin/env bash
# Installs everything that building, running and testing Quorvel needs.
# Idempotent: packages already present are not touched. Uses sudo when not root.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libre2-dev libgtest-dev
  libwebkit2gtk-4.1-dev libnotify-dev
  libcurl4-openssl-dev libssl-dev libarchive-dev libsqlite3-dev ca-certificates
  curl ffmpeg yt-dlp python3
  xvfb xdotool imagemagick
  dbus-daemon python3-gi libglib2.0-bin
  chromium
  locales clang-format
)

missing=()
# Node.js may come from another source than Debian (with its own npm): only ask for
# Debian's packages where the commands are missing.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A German locale for the tests that check protocol and log texts do not follow the
# process locale (a window lets GTK set it from the environment).
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  echo "setup: generating the locale de_DE.UTF-8"
  $SUDO sed -i 's/^# *de_DE.UTF-8/de_DE.UTF-8/' /etc/locale.gen
  $SUDO locale-gen
fi

# Node packages of the browser tests (playwright-core drives Debian's chromium;
# it never downloads a browser of its own).
if [ -f tests/browser/package.json ]; then
  if [ ! -d tests/browser/node_modules ] || [ tests/browser/package.json -nt tests/browser/node_modules ]; then
    (cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --silent)
    touch tests/browser/node_modules
  fi
fi
