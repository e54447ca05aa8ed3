#!/usr/bin/env bash
# The installed studio: `cmake --install` into a temporary prefix, then the installed launcher
# opens the installed shell under Xvfb, which must find the installed server at its first
# location, which must find the installed agent beside the shell; SIGTERM to the shell leaves
# nothing running. Without a display the launcher runs camera-agent alone.
# Usage: e2e_studio_install.sh <build dir>
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }
gone() { [ ! -e "/proc/$1" ] || [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = Z ]; }
wait_for() {  # wait_for <seconds> <command...>
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}
running_exe() {  # the first process whose executable is $1
  local exe
  for exe in /proc/[0-9]*/exe; do
    if [ "$(readlink "$exe" 2>/dev/null)" = "$1" ]; then
      exe=${exe#/proc/}
      echo "${exe%/exe}"
      return
    fi
  done
}

if [ "${1:-}" = --inside ]; then
  # Inside a private D-Bus session: the launcher on PATH opens the installed shell.
  work=$2
  app=$work/prefix/lib/korvane-studio
  korvane-studio >"$work/shell.log" 2>&1 &
  state() {
    python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=2).read().decode())' \
      "http://127.0.0.1:$KORVANE_SHELL_TEST_PORT/api/state" >"$work/state.json" 2>/dev/null &&
      grep -q '"state": "running"' "$work/state.json"
  }
  wait_for 40 state || fail "the studio did not come up with a running agent: $(cat "$work/shell.log")"
  grep -qF "$HOME/Pictures/Korvane_Inbox" "$work/state.json" || fail "the agent is not on the default inbox"

  shell_pid=$(running_exe "$app/bin/studio-shell")
  [ -n "$shell_pid" ] || fail "no installed studio-shell runs"
  # Process ids wrap around: the children are told apart by what they run, not by order.
  server_pid=""
  for pid in $(pgrep -P "$shell_pid"); do
    mapfile -d '' argv <"/proc/$pid/cmdline" || continue
    if [ "${argv[1]:-}" = "$app/bin/../Resources/server.py" ]; then server_pid=$pid; fi
  done
  [ -n "$server_pid" ] || fail "the shell started no server at its first location"
  agent_pid=""
  for pid in $(pgrep -P "$server_pid"); do
    if [ "$(readlink "/proc/$pid/exe")" = "$app/bin/camera-agent" ]; then agent_pid=$pid; fi
  done
  [ -n "$agent_pid" ] || fail "the server started no agent from beside the shell"

  kill -TERM "$shell_pid"
  wait_for 10 gone "$shell_pid" || fail "the shell did not quit on SIGTERM"
  wait_for 10 gone "$server_pid" || fail "the server outlived the shell"
  wait_for 10 gone "$agent_pid" || fail "the agent outlived the server"
  exit 0
fi

build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/studio-install-test.XXXXXX)
prefix=$work/prefix
app=$prefix/lib/korvane-studio
home=$work/home
inbox=$home/Pictures/Korvane_Inbox
pids=()
# Every process this test starts carries its home folder in its environment.
leftovers() {
  local environ
  for environ in /proc/[0-9]*/environ; do
    if grep -qsaF "HOME=$home" "$environ"; then
      environ=${environ#/proc/}
      echo -n "${environ%/environ} "
    fi
  done
}
cleanup() {
  local status=$?
  for pid in "${pids[@]}" $(leftovers); do kill -TERM "$pid" 2>/dev/null || true; done
  # Our own children (the screen among them) are collected, so that none outlives the test.
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ $status -eq 0 ]; then rm -rf "$work"; else echo "kept $work"; fi
  exit $status
}
trap cleanup EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
# The shipped shell always uses port 8778; its test build, the same program except that it takes
# the port from KORVANE_SHELL_TEST_PORT, stands in for it so that the test has a port of its own.
cp "$build/bin/studio-shell-test" "$app/bin/studio-shell"
for file in bin/korvane-studio bin/studio-shell bin/camera-agent \
            share/applications/invalid.korvane.Studio.desktop \
            share/icons/hicolor/scalable/apps/invalid.korvane.Studio.svg; do
  [ -e "$prefix/$file" ] || fail "$file is not installed"
done
[ "$(readlink -f "$prefix/bin/studio-shell")" = "$app/bin/studio-shell" ] ||
  fail "bin/studio-shell does not lead to $app/bin/studio-shell"
[ -x "$app/bin/camera-agent" ] || fail "camera-agent is not beside the shell"
[ -f "$app/bin/../Resources/server.py" ] || fail "no server at the shell's first location"
grep -q '^Exec=korvane-studio$' "$prefix/share/applications/invalid.korvane.Studio.desktop" ||
  fail "the desktop entry does not start the launcher"
mkdir -p "$home" "$work/runtime"
chmod 700 "$work/runtime"

# Without a display: camera-agent alone, in the foreground, on the default inbox.
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" "$prefix/bin/korvane-studio" \
  >"$work/agent.out" 2>"$work/agent.err" &
pids+=($!)
wait_for 10 grep -q '"event":"ready"' "$work/agent.out" || fail "no ready line without a display"
grep -q 'no display' "$work/agent.err" || fail "the launcher did not say there is no display"
grep -qF "\"output_dir\":\"${inbox//\//\\/}\"" "$work/agent.out" ||
  fail "camera-agent is not on the default inbox: $(cat "$work/agent.out")"
kill -TERM "${pids[-1]}"
wait_for 10 gone "${pids[-1]}" || fail "camera-agent alone did not end on SIGTERM"

# With a display: the installed shell, through the launcher on PATH.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
pids+=($!)
wait_for 10 test -s "$work/display" || fail "Xvfb did not start"
KORVANE_SHELL_TEST_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export KORVANE_SHELL_TEST_PORT DISPLAY=":$(head -n 1 "$work/display")" HOME="$home"
export XDG_RUNTIME_DIR="$work/runtime" PATH="$prefix/bin:$PATH" GDK_BACKEND=x11
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
unset WAYLAND_DISPLAY KORVANE_CAMERA_AGENT KORVANE_INBOX
dbus-run-session -- "$0" --inside "$work"

# Once the session is over, nothing of the studio may be left.
no_leftovers() { [ -z "$(leftovers)" ]; }
wait_for 15 no_leftovers || fail "still running: $(leftovers)"
echo "PASS: installed layout found by the installed shell; nothing left running"
