#!/usr/bin/env bash
# The installed application and the Debian package, checked the way a distribution would:
#   install_test.sh files   BUILD_DIR   stage an install with DESTDIR, validate the desktop
#                                       entry and the metainfo, start the installed executable
#   install_test.sh package BUILD_DIR   make the .deb, list its control data and files, lintian
set -euo pipefail
what="$1"
build="$(cd "$2" && pwd)"
app_id=io.github.quorvel.Quorvel
work="$(mktemp -d)"
app_pid=""
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

expected_files=(
  usr/bin/quorvel
  "usr/share/applications/$app_id.desktop"
  "usr/share/metainfo/$app_id.metainfo.xml"
  "usr/share/icons/hicolor/scalable/apps/$app_id.svg"
  "usr/share/icons/hicolor/48x48/apps/$app_id.png"
  "usr/share/icons/hicolor/256x256/apps/$app_id.png"
  usr/share/man/man1/quorvel.1.gz
  usr/share/doc/quorvel/copyright
)

case "$what" in
  files)
    DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >"$work/install.log"
    for f in "${expected_files[@]}"; do
      [ -f "$work/stage/$f" ] || fail "not installed: /$f"
    done
    desktop-file-validate "$work/stage/usr/share/applications/$app_id.desktop" ||
      fail "desktop-file-validate"
    appstreamcli validate --no-net "$work/stage/usr/share/metainfo/$app_id.metainfo.xml" ||
      fail "appstreamcli validate"
    # The entry names the installed program and the icon, in every language of the page.
    entry="$work/stage/usr/share/applications/$app_id.desktop"
    grep -qx "Exec=quorvel %u" "$entry" || fail "Exec"
    # It handles quorvel: addresses; the desktop's database (which dpkg's trigger of
    # desktop-file-utils rebuilds when a package installs an entry) lists it for them.
    grep -qx "MimeType=x-scheme-handler/quorvel;" "$entry" || fail "MimeType"
    update-desktop-database "$work/stage/usr/share/applications" || fail "update-desktop-database"
    grep -qx "x-scheme-handler/quorvel=$app_id.desktop;" \
      "$work/stage/usr/share/applications/mimeinfo.cache" || fail "not registered for quorvel:"
    rm "$work/stage/usr/share/applications/mimeinfo.cache"
    grep -qx "Icon=$app_id" "$entry" || fail "Icon"
    grep -qx "StartupWMClass=$app_id" "$entry" || fail "StartupWMClass"
    for lang in pl de es; do
      for key in Name Comment Keywords; do
        grep -q "^$key\[$lang\]=" "$entry" || fail "$key[$lang] missing"
      done
    done
    # The installed executable starts on its own (no display: the browser fallback) and serves.
    mkdir -p "$work/home" "$work/bin"
    printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open"
    chmod +x "$work/bin/xdg-open"
    env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_DATA_HOME -u XDG_CACHE_HOME HOME="$work/home" \
      PATH="$work/bin:$PATH" TOOLS_AUTO_UPDATE=off \
      "$work/stage/usr/bin/quorvel" >"$work/app.log" 2>&1 &
    app_pid=$!
    address=""
    for _ in $(seq 1 100); do
      address="$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$work/app.log" | head -n 1 || true)"
      [ -n "$address" ] && break
      sleep 0.1
    done
    [ -n "$address" ] || { cat "$work/app.log" >&2; fail "the installed executable never listened"; }
    [ "$(curl -sf "$address/healthz")" = '{"status":"ok"}' ] || fail "/healthz"
    ;;
  package)
    (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1) ||
      { cat "$work/cpack.log" >&2; fail "cpack"; }
    deb="$(ls "$work"/quorvel_*.deb)"
    info="$(dpkg-deb --info "$deb")"
    for want in "Package: quorvel" "Depends: " "libwebkit2gtk-4.1-0" "ffmpeg" "python3"; do
      grep -qF "$want" <<<"$info" || fail "dpkg-deb --info lacks '$want'"
    done
    # gpgv checks the signature of every yt-dlp update; the cookies of Chromium-family
    # browsers need the desktop's keyring (GNOME) or wallet (KDE).
    grep -qE '^ Depends: .*\bgpgv\b' <<<"$info" || fail "the package does not depend on gpgv"
    grep -qE '^ Recommends: .*\bpython3-secretstorage\b' <<<"$info" ||
      fail "the package does not recommend python3-secretstorage"
    grep -qE '^ Suggests: .*\blibkf5wallet-bin\b' <<<"$info" ||
      fail "the package does not suggest libkf5wallet-bin (kwallet-query)"
    contents="$(dpkg-deb --contents "$deb")"
    for f in "${expected_files[@]}"; do
      grep -qF "./$f" <<<"$contents" || fail "the package lacks /$f"
    done
    # The packaged entry registers quorvel: addresses (dpkg's trigger of desktop-file-utils
    # on /usr/share/applications rebuilds the desktop's database on install).
    dpkg-deb -x "$deb" "$work/unpacked"
    grep -qx "MimeType=x-scheme-handler/quorvel;" "$work/unpacked/usr/share/applications/$app_id.desktop" ||
      fail "the packaged desktop entry does not declare x-scheme-handler/quorvel"
    # Errors fail; warnings are listed.
    lintian --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || true
    grep -v "running with root privileges" "$work/lintian.txt" || true
    if grep -q '^E: ' "$work/lintian.txt"; then fail "lintian reports errors"; fi
    ;;
  *) fail "unknown check $what" ;;
esac
echo "ok: $what"
