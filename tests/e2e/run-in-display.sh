#!/usr/bin/env bash
# Runs a command in a fresh virtual display with a small window manager, with
# its own home folders (web-view data, caches, temporary files) that are
# removed afterwards. Exit status: the command's.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ "${1:-}" != "--in-display" ]; then
  work="$(mktemp -d /tmp/vestoro-display-XXXXXX)"
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/data" "$work/cache" "$work/config" "$work/run" "$work/tmp"
  chmod 700 "$work/run"
  export XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
  export XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/tmp" VESTORO_DISPLAY_WORK="$work"
  export WEBKIT_DISABLE_DMABUF_RENDERER=1 NO_AT_BRIDGE=1
  status=0
  xvfb-run -a -s "-screen 0 1920x1080x24" "$0" --in-display "$@" || status=$?
  exit "$status"
fi
shift
# openbox runs the start-up command once it manages windows.
ready="$VESTORO_DISPLAY_WORK/wm-ready"
openbox --startup "touch $ready" >/dev/null 2>&1 &
wm=$!
for _ in $(seq 1 100); do [ -e "$ready" ] && break; sleep 0.1; done
[ -e "$ready" ] || { echo "the window manager did not start" >&2; exit 1; }
status=0
"$@" || status=$?
kill "$wm" 2>/dev/null || true
exit "$status"
