#!/usr/bin/env bash
# studio-shell against WebKitGTK's MiniBrowser and Chromium in --app mode (when installed), side by
# side in one run, on the same fixture pages with their server already up:
#  1. the empty studio page: time from launch to the page's load event, and the total
#     proportional memory (PSS) of each browser's process tree a few seconds after the load;
#  2. a gallery of 10,000 lazily loaded thumbnails that scrolls itself at 3000 px/s for 15 s:
#     animation frames per second, the 95th percentile and longest frame, frames over 50 ms, and
#     the tree's PSS after the scroll.
# studio-shell is its test build (the port from KORVANE_SHELL_TEST_PORT), which renders as the
# shipped program does: GTK's cairo renderer and no WebKit compositing where the machine has no
# GPU, GL and compositing where it has one.
# Usage: bench/shell_launch_memory.sh [runs] [studio-shell-test] [gallery runs]
#        (defaults: 5, build/release/bin/studio-shell-test, 2)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ "${1:-}" = --inside ]; then
  shift
  runs=$1 shell_binary=$2 gallery_runs=$3
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  url="http://127.0.0.1:$port/"
  export WINDOW_FIXTURE_LOG="$WORK/server.log"
  server=""
  start_server() {
    [ -n "$server" ] && { kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; }
    : >"$WINDOW_FIXTURE_LOG"
    KORVANE_HTTP_PORT=$port python3 tests/fixtures/window_server.py &
    server=$!
    until grep -qs listening "$WINDOW_FIXTURE_LOG"; do sleep 0.05; done
  }

  # MiniBrowser opens at 1024 x 768; its second entry is resized to the shell's 1400 x 880 once
  # the page has loaded, so that memory is compared at the same window size.
  contenders=(studio-shell MiniBrowser MiniBrowser@1400x880)
  chromium=$(command -v chromium || command -v chromium-browser || true)
  [ -n "$chromium" ] && contenders+=(Chromium)

  launch() {
    case $1 in
      studio-shell) KORVANE_SHELL_TEST_PORT=$port exec "$shell_binary" ;;
      MiniBrowser*) exec /usr/lib/x86_64-linux-gnu/webkitgtk-6.0/MiniBrowser "$url" ;;
      Chromium)
        rm -rf "$WORK/chromium"
        exec "$chromium" --no-sandbox --no-first-run --no-default-browser-check \
          --user-data-dir="$WORK/chromium" --window-size=1400,880 --app="$url" ;;
    esac
  }

  # The process and every descendant, by walking parent ids.
  tree() {
    local pids=" $1 " grew=1 pid ppid stat
    while ((grew)); do
      grew=0
      for stat in /proc/[0-9]*/stat; do
        read -r pid _ _ ppid _ 2>/dev/null <"$stat" || continue
        if [[ $pids == *" $ppid "* && $pids != *" $pid "* ]]; then
          pids+="$pid "
          grew=1
        fi
      done
    done
    echo $pids
  }

  pss_kib() {
    local total=0 pid kib
    for pid in $(tree "$1"); do
      kib=$(awk '/^Pss:/{print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || true)
      total=$((total + ${kib:-0}))
    done
    echo $total
  }

  # Ends a contender and whatever of its tree is left. Any of them may already have ended on its
  # own (Chromium's helpers go with their browser), which is no error.
  stop() {
    local pids
    pids=$(tree "$1")
    kill -TERM "$1" 2>/dev/null || true
    local deadline=$((SECONDS + 15))
    while kill -0 "$1" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
    for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
    wait "$1" 2>/dev/null || true
  }

  resize_minibrowser() {
    local window
    for window in $(xdotool search --onlyvisible --class MiniBrowser); do
      xdotool windowsize "$window" 1400 880 || true
    done
  }

  # ------------------------------------------------------------ 1. the empty studio page
  start_server
  for ((run = 1; run <= runs; run++)); do
    for name in "${contenders[@]}"; do
      : >"$WINDOW_FIXTURE_LOG"
      start=$EPOCHREALTIME
      launch "$name" >/dev/null 2>&1 &
      pid=$!
      until grep -qs "POST /loaded" "$WINDOW_FIXTURE_LOG"; do sleep 0.01; done
      loaded=$EPOCHREALTIME
      [ "$name" = MiniBrowser@1400x880 ] && resize_minibrowser
      sleep 3
      echo "$name $run $(awk -v a="$start" -v b="$loaded" 'BEGIN{printf "%.0f", (b - a) * 1000}') $(pss_kib "$pid")" >>"$WORK/results"
      stop "$pid"
      sleep 1
    done
  done

  # ------------------------------------------------------------ 2. the gallery
  convert -size 160x120 plasma:fractal -quality 85 "$WORK/thumb.jpg"
  export WINDOW_FIXTURE_GALLERY=10000 WINDOW_FIXTURE_THUMB="$WORK/thumb.jpg"
  start_server
  for ((run = 1; run <= gallery_runs; run++)); do
    for name in "${contenders[@]}"; do
      : >"$WINDOW_FIXTURE_LOG"
      launch "$name" >/dev/null 2>&1 &
      pid=$!
      until grep -qs "POST /loaded" "$WINDOW_FIXTURE_LOG"; do sleep 0.05; done
      [ "$name" = MiniBrowser@1400x880 ] && resize_minibrowser
      deadline=$((SECONDS + 120))
      until grep -qs "POST /scrolled" "$WINDOW_FIXTURE_LOG" || ((SECONDS >= deadline)); do sleep 0.2; done
      scrolled=$(grep -m1 "POST /scrolled" "$WINDOW_FIXTURE_LOG" | cut -d' ' -f5- || true)
      echo "$name $run $(pss_kib "$pid") $scrolled" >>"$WORK/gallery"
      stop "$pid"
      sleep 1
    done
  done
  kill "$server" 2>/dev/null || true

  echo "renderer: $( [ -e /dev/dri ] && echo "a GPU (/dev/dri)" || echo "no GPU: GSK_RENDERER=cairo and WebKit compositing off in studio-shell")"
  echo "1. empty studio page; runs: $runs; page: $url served by tests/fixtures/window_server.py, already up"
  printf '%-22s %22s %24s\n' browser "launch to load (ms)" "PSS of its tree (MiB)"
  # column <file> <name> <field>: that contender's figures, smallest first.
  column() { awk -v n="$2" -v f="$3" '$1 == n {print $f}' "$WORK/$1" | sort -n; }
  summary() { awk -v scale="$1" '{v[NR] = $1 / scale} END {
    printf "%10.1f (%.1f..%.1f)", v[int((NR + 1) / 2)], v[1], v[NR]}'; }
  for name in "${contenders[@]}"; do
    printf '%-22s %s %s\n' "$name" "$(column results "$name" 3 | summary 1)" \
      "$(column results "$name" 4 | summary 1024)"
  done
  echo "(medians, with the smallest and largest of the runs)"
  echo
  echo "2. gallery of 10,000 thumbnails scrolled at 3000 px/s for 15 s; runs: $gallery_runs"
  printf '%-22s %8s %8s %10s %9s %12s %10s\n' browser "fps" "p95 ms" "longest ms" ">50 ms" "images shown" "PSS (MiB)"
  while read -r name run kib json; do
    /usr/bin/python3 - "$name" "$kib" "$json" <<'PY'
import json, sys
name, kib, text = sys.argv[1], int(sys.argv[2]), sys.argv[3]
r = json.loads(text) if text.strip() else {}
g = lambda k: r.get(k, "-")
print(f"{name:<22} {g('fps'):>8} {g('p95_ms'):>8} {g('longest_ms'):>10} {g('over_50ms'):>9} "
      f"{g('loaded_images'):>12} {kib / 1024:>10.1f}")
PY
  done <"$WORK/gallery"
  exit 0
fi

runs=${1:-5}
shell_binary=$(realpath "${2:-build/release/bin/studio-shell-test}")
gallery_runs=${3:-2}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/shell_bench.XXXXXX")
export WORK
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$WORK/display" 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$WORK" 2>/dev/null || true' EXIT
until [ -s "$WORK/display" ]; do sleep 0.05; done
export DISPLAY=":$(head -n 1 "$WORK/display")"
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" XDG_DATA_HOME="$WORK/home/.local/share"
export XDG_CACHE_HOME="$WORK/home/.cache" XDG_RUNTIME_DIR="$WORK/runtime" LANG=C.UTF-8
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session --config-file="$root/tests/fixtures/window_session_bus.conf" -- \
  "$0" --inside "$runs" "$shell_binary" "$gallery_runs"
