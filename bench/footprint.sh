#!/usr/bin/env bash
# Process-level footprint of the program (memory idle and with both windows, start-up time,
# idle wake-ups, window opening) against a bare GTK tray and a bare WebKit window, all in one
# private session: its own Xvfb display, session bus, keyring and XDG folders; then again on
# Wayland, with a headless GNOME Shell as the display, and last on KDE Plasma (KWin headless).
# Usage: bench/footprint.sh BUILD_FOLDER   (a folder configured with -DQUAYLIGHT_BUILD_SHELL=ON)
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build}")"
program="$build/src/app/quaylight"
bare_tray="$build/bench/reference/bare_tray"
bare_webview="$build/bench/reference/bare_webview"

if ! grep -q '^QUAYLIGHT_BUILD_SHELL:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "footprint: skipped, $build is not configured with QUAYLIGHT_BUILD_SHELL=ON"
  exit 0
fi
for p in "$program" "$bare_tray" "$bare_webview"; do
  if [ ! -x "$p" ]; then
    echo "footprint: $p is missing; build it with: cmake --build $build --target quaylight bare_tray bare_webview" >&2
    exit 1
  fi
done

root="$(mktemp -d "${TMPDIR:-/tmp}/quaylight-footprint.XXXXXX")"
trap 'rm -rf "$root"' EXIT
for d in home data config cache runtime; do mkdir -m 700 "$root/$d"; done

# timeout signals its whole process group: the bus, the script and what the script started
# (which the script also ends itself on SIGTERM and at its own deadline).
timeout -k 10 450 env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
  FOOTPRINT_ROOT="$root" HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" \
  XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime" \
  dbus-run-session -- /usr/bin/python3 bench/footprint.py \
  --program "$program" --bare-tray "$bare_tray" --bare-webview "$bare_webview" "${@:2}"
