#!/usr/bin/env bash
# Installs what is missing, builds the release preset and opens the studio window on the
# reference server. Without a display it says so and runs camera-agent alone in the foreground
# on the default inbox (~/Pictures/Korvane_Inbox); its arguments go to camera-agent.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
if [ -n "${WAYLAND_DISPLAY:-}" ] || [ -n "${DISPLAY:-}" ]; then
  exec build/release/bin/studio-shell
fi
echo "run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so no studio window." >&2
echo "run.sh: running camera-agent alone on ${HOME}/Pictures/Korvane_Inbox; Ctrl-C stops it." >&2
exec build/release/bin/camera-agent "$@"
