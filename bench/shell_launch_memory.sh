#!/usr/bin/env bash
# studio-shell against WebKitGTK's MiniBrowser (and Chromium in --app mode when installed), side
# by side in one run, on the same fixture page with its server already up: time from launch to
# the page's load event, and the total proportional memory (PSS) of each browser's process tree
# a few seconds after the load.
# Usage: bench/shell_launch_memory.sh [runs] [studio-shell]   (default: 5, build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ "${1:-}" = --inside ]; then
  shift
  runs=$1 shell_binary=$2
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  url="http://127.0.0.1:$port/"
  export WINDOW_FIXTURE_LOG="$WORK/server.log"
  KORVANE_HTTP_PORT=$port python3 tests/fixtures/window_server.py &
  server=$!
  until grep -qs listening "$WINDOW_FIXTURE_LOG"; do sleep 0.05; done

  # MiniBrowser opens at 1024 x 768; its second entry is resized to the shell's 1400 x 880 once
  # the page has loaded, so that memory is compared at the same window size.
  contenders=(studio-shell MiniBrowser MiniBrowser@1400x880)
  chromium=$(command -v chromium || command -v chromium-browser || true)
  [ -n "$chromium" ] && contenders+=(Chromium)

  launch() {
    case $1 in
      studio-shell) KORVANE_SHELL_TEST_PORT=$port "$shell_binary" ;;
      MiniBrowser*) /usr/lib/x86_64-linux-gnu/webkitgtk-6.0/MiniBrowser "$url" ;;
      Chromium) "$chromium" --no-sandbox --no-first-run --user-data-dir="$WORK/chromium" --app="$url" ;;
    esac
  }

  # The process and every descendant, by walking parent ids.
  tree() {
    local pids=" $1 " grew=1 pid ppid
    while ((grew)); do
      grew=0
      for stat in /proc/[0-9]*/stat; do
        read -r pid _ _ ppid _ <"$stat" 2>/dev/null || continue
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

  for ((run = 1; run <= runs; run++)); do
    for name in "${contenders[@]}"; do
      : >"$WINDOW_FIXTURE_LOG"
      start=$EPOCHREALTIME
      launch "$name" >/dev/null 2>&1 &
      pid=$!
      until grep -qs "POST /loaded" "$WINDOW_FIXTURE_LOG"; do sleep 0.01; done
      loaded=$EPOCHREALTIME
      if [ "$name" = MiniBrowser@1400x880 ]; then
        for window in $(xdotool search --onlyvisible --class MiniBrowser); do
          xdotool windowsize "$window" 1400 880
        done
      fi
      sleep 3
      echo "$name $run $(awk -v a="$start" -v b="$loaded" 'BEGIN{printf "%.0f", (b - a) * 1000}') $(pss_kib "$pid")" >>"$WORK/results"
      kill -TERM "$pid"
      wait "$pid" 2>/dev/null || true
      sleep 1
    done
  done
  kill "$server"

  echo "runs: $runs; page: $url served by tests/fixtures/window_server.py, already up"
  printf '%-22s %22s %24s\n' browser "launch to load (ms)" "PSS of its tree (MiB)"
  # column <name> <field>: that contender's figures, smallest first.
  column() { awk -v n="$1" -v f="$2" '$1 == n {print $f}' "$WORK/results" | sort -n; }
  summary() { awk -v scale="$1" '{v[NR] = $1 / scale} END {
    printf "%10.1f (%.1f..%.1f)", v[int((NR + 1) / 2)], v[1], v[NR]}'; }
  for name in "${contenders[@]}"; do
    printf '%-22s %s %s\n' "$name" "$(column "$name" 3 | summary 1)" \
      "$(column "$name" 4 | summary 1024)"
  done
  echo "(medians, with the smallest and largest of the runs)"
  exit 0
fi

runs=${1:-5}
shell_binary=$(realpath "${2:-build/release/bin/studio-shell}")
WORK=$(mktemp -d "${TMPDIR:-/tmp}/shell_bench.XXXXXX")
export WORK
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$WORK/display" 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$WORK" 2>/dev/null || true' EXIT
until [ -s "$WORK/display" ]; do sleep 0.05; done
export DISPLAY=":$(head -n 1 "$WORK/display")"
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" XDG_DATA_HOME="$WORK/home/.local/share"
export XDG_CACHE_HOME="$WORK/home/.cache" XDG_RUNTIME_DIR="$WORK/runtime" LANG=C.UTF-8
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session --config-file="$root/tests/fixtures/window_session_bus.conf" -- \
  "$0" --inside "$runs" "$shell_binary"
