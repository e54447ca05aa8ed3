#!/usr/bin/env bash
# studio-shell in a real window: a private Xvfb screen and D-Bus session, HOME and the XDG folders
# in a temporary folder, the fixture server where server.py belongs, on a port of the test's own.
# Usage: e2e_shell_window.sh <case> <studio-shell> <window_close_request>
# Exit status 77 (skipped) only when no X server can be started at all.
set -euo pipefail

inside=no
if [ "${1:-}" = --inside ]; then
  inside=yes
  shift
fi
case_name=$1
shell_binary=$(realpath "$2")
close_request=$(realpath "$3")
fixtures=$(cd "$(dirname "$0")/fixtures" && pwd)
self=$(realpath "$0")

# ---------------------------------------------------------------- helpers, inside the session

fail() {
  echo "FAIL ($case_name): $*" >&2
  import -window root "$WORK/failure.png" 2>/dev/null || true
  echo "--- server log" >&2
  cat "$WORK/server.log" >&2 2>/dev/null || true
  exit 1
}

# wait_for <seconds> <command...>: polls until the command succeeds.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

logged() { grep -q -- "$1" "$WORK/server.log"; }
count_logged() { grep -c -- "$1" "$WORK/server.log" || true; }
logged_at_least() { [ "$(count_logged "$2")" -ge "$1" ]; }

# The fixture server where the shell looks for server.py, next to a copy of the shell.
install_app() {
  mkdir -p "$WORK/app/bin" "$WORK/app/Resources"
  cp "$shell_binary" "$WORK/app/bin/studio-shell"
  cp "$fixtures/window_server.py" "$WORK/app/Resources/server.py"
}

start_shell() {
  "$WORK/app/bin/studio-shell" >"$WORK/shell.out" 2>"$WORK/shell.err" &
  SHELL_PID=$!
}

# The shell's visible windows, leaving out tooltips and popups (override-redirect on X11).
app_windows() {
  local window
  for window in $(xdotool search --onlyvisible --class "^invalid.korvane.Studio$" 2>/dev/null); do
    xwininfo -id "$window" | grep -q "Override Redirect State: no" && echo "$window"
  done
  return 0
}

main_window() { xdotool search --onlyvisible --name "^Korvane Studio" 2>/dev/null | head -n 1; }

window_or_end() { [ -n "$(main_window)" ] || shell_ended; }

wait_for_window() {
  wait_for "${1:-60}" window_or_end || true
  if [ -z "$(main_window)" ]; then
    if shell_ended; then
      local status=0
      wait "$SHELL_PID" || status=$?
      fail "the shell ended with status $status before it showed a window: $(cat "$WORK/shell.err")
--- the screen: $(kill -0 "$XVFB_PID" 2>/dev/null && echo running || echo gone)
$(cat "$WORK/xvfb.log")"
    fi
    fail "no window appeared; the shell's processes: $(ps -o pid,stat,wchan:20,args --ppid "$SHELL_PID" -p "$SHELL_PID")"
  fi
  WINDOW=$(main_window)
}

shell_ended() { ! kill -0 "$SHELL_PID" 2>/dev/null; }

# Closes the window as its close button does and expects the shell to end with status 0.
close_window() {
  "$close_request" "$WINDOW" || fail "could not send the close request"
  wait_for 30 shell_ended || fail "the shell still runs after its window was closed"
  local status=0
  wait "$SHELL_PID" || status=$?
  [ "$status" -eq 0 ] || fail "the shell ended with status $status"
}

pixel() { convert "$WORK/screen.png" -format "%[pixel:p{$1,$2}]" info:; }

# The page paints a blue box at its top left: once that shows, the page is on screen.
page_painted() {
  import -window root "$WORK/screen.png"
  read -r x y _ _ < <(window_geometry)
  [ "$(pixel $((x + 300)) $((y + 180)))" = "srgb(32,96,192)" ]
}

window_geometry() {
  xwininfo -id "$WINDOW" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF}
    /Width:/{w=$NF} /Height:/{h=$NF} END{print x, y, w, h}'
}

# Seconds between successive page requests, one a line.
request_gaps() {
  grep "GET /" "$WORK/server.log" | awk 'NR>1{printf "%.3f\n", $1-prev} {prev=$1}'
}

# ---------------------------------------------------------------- cases

case_appearance() {
  # A server that already answers: the shell starts none and stops none.
  python3 "$fixtures/window_server.py" &
  local server=$!
  wait_for 30 logged listening || fail "the fixture server did not start"
  start_shell
  wait_for_window
  wait_for 60 logged "POST /loaded" || fail "the page did not load"
  logged '"height": 880, "width": 1400' || fail "the page is not 1400 x 880: $(grep loaded "$WORK/server.log")"

  local title
  title=$(xprop -id "$WINDOW" _NET_WM_NAME)
  [ "$title" = '_NET_WM_NAME(UTF8_STRING) = "Korvane Studio — Camera FTP Receiver & Auto Uploader"' ] ||
    fail "title: $title"
  read -r x y width height < <(window_geometry)
  [ "$width $height" = "1400 880" ] || fail "content size ${width} x ${height}"
  # With no window manager the shell centres the window itself, where GTK still offers the X11
  # calls for it (before 4.18); from 4.18 on only a window manager places it.
  if ! pkg-config --atleast-version=4.18 gtk4; then
    [ "$x $y" = "260 100" ] || fail "not centred on the 1920 x 1080 screen: at $x, $y"
  fi
  xprop -id "$WINDOW" WM_NORMAL_HINTS | grep -q "program specified minimum size: 1120 by 680" ||
    fail "minimum size hint: $(xprop -id "$WINDOW" WM_NORMAL_HINTS)"

  # Beside its blue box the page paints nothing: the window's colour shows there.
  wait_for 60 page_painted || fail "the page was not painted"
  [ "$(pixel $((x + 1000)) $((y + 600)))" = "srgb(17,17,19)" ] ||
    fail "window colour where the page paints nothing: $(pixel $((x + 1000)) $((y + 600)))"

  # The web view follows the window's size.
  xdotool windowsize "$WINDOW" 1600 1000
  wait_for 30 logged '/resized {"height": 1000, "width": 1600}' || fail "the page did not follow the window"

  # GTK's inspector shortcuts open nothing in this window.
  xdotool windowfocus --sync "$WINDOW" 2>/dev/null || true
  xdotool key --window "$WINDOW" ctrl+shift+i
  xdotool key --window "$WINDOW" ctrl+shift+d
  sleep 3
  local windows
  windows=$(app_windows | wc -l)
  [ "$windows" -eq 1 ] || fail "$windows windows after the inspector shortcuts"

  close_window
  [ "$(count_logged started)" -eq 1 ] || fail "the shell started a server although one answered"
  sleep 0.5
  ! logged SIGTERM || fail "the shell signalled a server it did not start"
  kill "$server"
}

case_retries() {
  # The port answers but the first three page requests break off before any answer: each failed
  # load is retried 0.3 s later, without a new server.
  export WINDOW_FIXTURE_DROP=3
  start_shell
  wait_for_window
  wait_for 60 logged "POST /loaded" || fail "the page did not load after the retries"
  [ "$(count_logged "GET / dropped")" -eq 3 ] || fail "expected three failed loads"
  [ "$(count_logged "GET /$")" -eq 1 ] || fail "expected one load that succeeded"
  [ "$(count_logged started)" -eq 1 ] || fail "a retry started a server while the port answered"
  while read -r gap; do
    awk -v g="$gap" 'BEGIN{exit !(g >= 0.28)}' || fail "a retry came after only $gap s"
  done < <(request_gaps)
  close_window
  wait_for 30 logged SIGTERM || fail "the server child got no SIGTERM"
}

case_late_server() {
  # The server opens its port only once a retry has started a second child: the window comes
  # after the wait with no page, the load fails, and the page appears once the port answers.
  export WINDOW_FIXTURE_LISTEN_WHEN="$WORK/open-the-port"
  start_shell
  sleep 3
  [ -z "$(main_window)" ] || fail "a window was shown before the server's wait ended"
  wait_for_window 30
  wait_for 60 logged_at_least 2 started || fail "no retry started another child"
  touch "$WINDOW_FIXTURE_LISTEN_WHEN"
  wait_for 60 logged "POST /loaded" || fail "the page never appeared"
  wait_for 60 page_painted || fail "the page is not shown"
  local listening
  listening=$(awk '/listening/{print $2; exit}' "$WORK/server.log")
  close_window
  wait_for 30 logged "$listening SIGTERM" || fail "the listening server got no SIGTERM"
}

case_committed_failure() {
  # The page's body breaks off after it was committed: no retry follows.
  export WINDOW_FIXTURE_BREAK_AFTER_COMMIT=1
  start_shell
  wait_for_window
  wait_for 60 logged "GET / broken" || fail "the page was not requested"
  sleep 3
  [ "$(count_logged "GET /")" -eq 1 ] || fail "a failure after commit was retried"
  shell_ended && fail "the shell ended"

  # Asked to terminate (a logout, Ctrl+C in its terminal), it stops its server as on a close.
  kill -TERM "$SHELL_PID"
  wait_for 30 shell_ended || fail "the shell did not end on SIGTERM"
  local status=0
  wait "$SHELL_PID" || status=$?
  [ "$status" -eq 0 ] || fail "the shell ended with status $status on SIGTERM"
  wait_for 30 logged SIGTERM || fail "the server child got no SIGTERM"
}

case_left_page() {
  # The page leaves on its own, once by a navigation that supersedes a pending one and once for
  # a download: neither is a failure to reach the server, and the home page is not reloaded.
  for leave in superseded download; do
    : >"$WORK/server.log"
    export WINDOW_FIXTURE_LEAVE=$leave
    start_shell
    wait_for_window
    if [ $leave = superseded ]; then
      wait_for 60 logged "POST /arrived" || fail "$leave: the page's own navigation did not arrive"
    else
      wait_for 60 logged "GET /download" || fail "$leave: no download was asked for"
    fi
    sleep 3
    [ "$(count_logged "GET /$")" -eq 1 ] || fail "$leave: the home page was loaded again"
    close_window
    wait_for 30 logged SIGTERM || fail "$leave: the server child got no SIGTERM"
  done
}

file_dialog() { app_windows | grep -vx "$WINDOW"; }
no_file_dialog() { ! file_dialog; }

# Clicks a file input of the page at (x, y) in the window and waits for the dialog.
open_file_dialog() {
  xdotool mousemove --window "$WINDOW" "$1" "$2" click 1
  wait_for 60 file_dialog || fail "no file dialog at $1, $2"
  DIALOG=$(file_dialog | head -n 1)
  # Keys go to the focused window; without a window manager nobody else moves the focus.
  xdotool windowfocus --sync "$DIALOG"
  sleep 0.5
}

type_location() {
  xdotool key ctrl+l
  sleep 1
  xdotool type --delay 15 "$1"
  sleep 0.5
  # Whatever the location entry's completion offers after the typed text goes (GTK 4.18 leaves a
  # completed character behind the cursor).
  xdotool key shift+End Delete
  sleep 0.3
  xdotool key Return
}

case_file_chooser() {
  mkdir -p "$WORK/photos"
  echo alpha >"$WORK/photos/a.txt"
  echo "beta gamma" >"$WORK/photos/b c.txt"
  start_shell
  wait_for_window
  wait_for 60 logged "POST /loaded" || fail "the page did not load"
  sleep 0.5

  # One file.
  open_file_dialog 60 40
  type_location "$WORK/photos/a.txt"
  wait_for 30 logged 'POST /chosen {"files": \[{"name": "a.txt", "text": "alpha\\n"}\], "input": "one"}' ||
    fail "the chosen file did not reach the page"
  wait_for 30 no_file_dialog || fail "the dialog stayed open"

  # Several files, where the page allows several. The folder's listing may take its time.
  open_file_dialog 60 120
  type_location "$WORK/photos/"
  local attempt
  for attempt in 1 2 3; do
    sleep 2
    file_dialog >/dev/null || break
    xdotool key ctrl+a
    sleep 0.3
    # The Open button's mnemonic; GTK 4.18's dialog has none, and Return there opens the
    # selection.
    if pkg-config --atleast-version=4.18 gtk4; then xdotool key Return; else xdotool key alt+o; fi
  done
  wait_for 30 logged 'POST /chosen {"files": \[{"name": "a.txt", "text": "alpha\\n"}, {"name": "b c.txt", "text": "beta gamma\\n"}\], "input": "many"}' ||
    fail "both files did not reach the page"
  wait_for 30 no_file_dialog || fail "the dialog stayed open"

  # A folder typed into the dialog is opened, never chosen; cancel then hands the page nothing.
  open_file_dialog 60 40
  type_location "$WORK/photos/"
  sleep 3
  file_dialog >/dev/null || fail "choosing a folder ended the dialog"
  xdotool key Escape
  wait_for 30 logged 'POST /cancelled {"input": "one"}' || fail "the page did not learn of the cancel"
  wait_for 30 no_file_dialog || fail "the dialog stayed open"
  [ "$(count_logged "POST /chosen")" -eq 2 ] || fail "a folder or a cancel chose files"

  close_window
}

# A stacking window manager, as on a desktop: Openbox with Debian's default configuration.
wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"; }
start_window_manager() {
  command -v openbox >/dev/null || fail "openbox is not installed"
  openbox --sm-disable >"$WORK/openbox.log" 2>&1 &
  WM_PID=$!
  wait_for 30 wm_running || fail "openbox did not start: $(cat "$WORK/openbox.log")"
}
stop_window_manager() { kill "$WM_PID" 2>/dev/null || true; }

active_window() { printf '%d\n' "$(xprop -root _NET_ACTIVE_WINDOW | awk '{print $NF}')"; }
# The managed window above the others: the last of the window manager's stacking list.
top_window() {
  printf '%d\n' "$(xprop -root _NET_CLIENT_LIST_STACKING | tr -d , | awk '{print $NF}')"
}
studio_active() { [ "$(active_window)" = "$WINDOW" ]; }
studio_inactive() { [ "$(active_window)" != "$WINDOW" ]; }

case_second_launch() {
  start_window_manager
  start_shell
  wait_for_window
  wait_for 60 logged "POST /loaded" || fail "the page did not load"
  # Another program's window covers the studio and takes the focus.
  xmessage -geometry 1920x1080+0+0 "another program" &
  local cover=$!
  wait_for 30 studio_inactive || fail "the covering window did not take the focus"
  [ "$(top_window)" != "$WINDOW" ] || fail "the covering window is not on top"
  echo "covered: active window $(active_window), studio window $WINDOW"

  # The second launch, as from the desktop's menu: a launcher passes a startup id.
  DESKTOP_STARTUP_ID="second-launch_TIME$(date +%s)" "$WORK/app/bin/studio-shell" \
    >"$WORK/second.out" 2>"$WORK/second.err" &
  local second=$! launched=$EPOCHREALTIME
  local deadline=$((SECONDS + 30))
  while kill -0 "$second" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "the second launch still runs"
    sleep 0.1
  done
  local status=0
  wait "$second" || status=$?
  [ "$status" -eq 0 ] || fail "the second launch ended with status $status: $(cat "$WORK/second.err")"
  local launch_took
  launch_took=$(awk -v a="$launched" -v b="$EPOCHREALTIME" 'BEGIN{printf "%.2f", b - a}')
  wait_for 30 studio_active ||
    fail "the studio window was not raised: active $(active_window), studio $WINDOW"
  [ "$(top_window)" = "$WINDOW" ] || fail "the studio window is not on top: $(top_window)"
  echo "second launch ended after ${launch_took} s; active window $(active_window), on top $(top_window)"
  local windows
  windows=$(app_windows | wc -l)
  [ "$windows" -eq 1 ] || fail "$windows studio windows after the second launch"
  [ "$(count_logged started)" -eq 1 ] || fail "the second launch started a server"
  [ "$(count_logged "GET /$")" -eq 1 ] || fail "the page was loaded again"
  shell_ended && fail "the first shell ended"

  # Closing the window ends the first shell and its one server.
  kill "$cover"
  close_window
  wait_for 30 logged SIGTERM || fail "the server got no SIGTERM"
  [ "$(count_logged started)" -eq 1 ] || fail "a server was started after the first"
  stop_window_manager
}

case_window_manager() {
  # Under a stacking window manager the content area is 1400 x 880, the window manager places
  # the window in the middle of the empty screen, and the window cannot be made smaller than
  # 1120 x 680.
  start_window_manager
  start_shell
  wait_for_window
  wait_for 60 logged "POST /loaded" || fail "the page did not load"
  logged '"height": 880, "width": 1400' || fail "the page is not 1400 x 880: $(grep loaded "$WORK/server.log")"
  local x y width height left right top bottom
  read -r x y width height < <(window_geometry)
  [ "$width $height" = "1400 880" ] || fail "content size ${width} x ${height}"
  read -r left right top bottom < <(xprop -id "$WINDOW" _NET_FRAME_EXTENTS | tr -d , |
    awk '{print $3, $4, $5, $6}')
  [ -n "$bottom" ] || fail "the window manager set no frame extents"
  local frame_x=$((x - left)) frame_y=$((y - top))
  local frame_width=$((width + left + right)) frame_height=$((height + top + bottom))
  echo "frame ${frame_width} x ${frame_height} at ${frame_x}, ${frame_y}; content at $x, $y"
  local off_x=$((2 * frame_x + frame_width - 1920)) off_y=$((2 * frame_y + frame_height - 1080))
  ((${off_x#-} <= 2 && ${off_y#-} <= 2)) ||
    fail "the frame ${frame_width} x ${frame_height} at ${frame_x}, ${frame_y} is not centred on the 1920 x 1080 screen"
  xprop -id "$WINDOW" WM_NORMAL_HINTS | grep -q "program specified minimum size: 1120 by 680" ||
    fail "minimum size hint: $(xprop -id "$WINDOW" WM_NORMAL_HINTS)"

  xdotool windowsize "$WINDOW" 800 500
  sleep 2
  read -r _ _ width height < <(window_geometry)
  ((width >= 1120 && height >= 680)) || fail "the window manager made it ${width} x ${height}"
  xdotool windowsize "$WINDOW" 1600 1000
  wait_for 30 logged '/resized {"height": 1000, "width": 1600}' || fail "the page did not follow the window"
  close_window
  wait_for 30 logged SIGTERM || fail "the server got no SIGTERM"
  stop_window_manager
}

# A stand-in for the desktop's default browser: a desktop entry for web addresses, made the
# default in this HOME's mimeapps.list, that writes each address it is given to browser.log.
install_standin_browser() {
  mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
  cat >"$WORK/standin-browser" <<EOF
#!/bin/sh
printf '%s\n' "\$@" >>"$WORK/browser.log"
EOF
  chmod +x "$WORK/standin-browser"
  cat >"$XDG_DATA_HOME/applications/standin-browser.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Stand-in browser
Exec=$WORK/standin-browser %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
EOF
  cat >"$XDG_CONFIG_HOME/mimeapps.list" <<EOF
[Default Applications]
x-scheme-handler/http=standin-browser.desktop
x-scheme-handler/https=standin-browser.desktop
EOF
  : >"$WORK/browser.log"
}

browser_got() { grep -qxF -- "$1" "$WORK/browser.log"; }

# The studio page is still the one loaded at the start: never left, never loaded again, shown.
page_stayed() {
  ! logged "POST /left" || fail "$1: the studio page was left"
  [ "$(count_logged "GET /$")" -eq 1 ] || fail "$1: the studio page was loaded again"
  page_painted || fail "$1: the studio page is no longer shown"
}

case_links() {
  install_standin_browser
  start_shell
  wait_for_window
  wait_for 60 logged "POST /loaded" || fail "the page did not load"
  wait_for 60 page_painted || fail "the page was not painted"

  local link x y address
  # A link to another site, a link that asks for a new window, a script's window.open().
  for link in "120 235 https://example.invalid/away?from=studio" \
              "120 285 https://example.invalid/popup" \
              "120 335 https://example.invalid/opened"; do
    read -r x y address <<<"$link"
    xdotool mousemove --window "$WINDOW" "$x" "$y" click 1
    wait_for 30 browser_got "$address" ||
      fail "$address did not reach the browser: $(cat "$WORK/browser.log")"
  done
  sleep 2
  page_stayed "after the links"
  # The page's own a.click() and window.open() at its load, with no user behind them, open
  # nothing.
  [ "$(wc -l <"$WORK/browser.log")" -eq 3 ] || fail "the browser got: $(cat "$WORK/browser.log")"
  local windows
  windows=$(app_windows | wc -l)
  [ "$windows" -eq 1 ] || fail "$windows studio windows after the links"
  close_window
  wait_for 30 logged SIGTERM || fail "the server got no SIGTERM"
}

# drag_to <x> <y>: drags the drag source's files onto the studio window at (x, y) in it, in
# small steps as a hand would.
drag_to() {
  local source sx sy wx wy step
  source=$(xdotool search --onlyvisible --name "^drag source$" | head -n 1)
  [ -n "$source" ] || fail "no drag source window"
  read -r sx sy _ _ < <(WINDOW=$source window_geometry)
  read -r wx wy _ _ < <(window_geometry)
  local from_x=$((sx + 100)) from_y=$((sy + 100)) to_x=$((wx + $1)) to_y=$((wy + $2))
  xdotool mousemove "$from_x" "$from_y"
  sleep 0.2
  xdotool mousedown 1
  for step in $(seq 1 30); do
    xdotool mousemove $((from_x + (to_x - from_x) * step / 30)) $((from_y + (to_y - from_y) * step / 30))
    sleep 0.05
  done
  sleep 1
  xdotool mouseup 1
  sleep 0.5
}

case_drop() {
  mkdir -p "$WORK/photos/card/100NIKON"
  echo "first" >"$WORK/photos/loose.txt"
  echo "second" >"$WORK/photos/card/b.txt"
  echo "third" >"$WORK/photos/card/100NIKON/a.txt"
  start_shell
  wait_for_window
  wait_for 60 logged "POST /loaded" || fail "the page did not load"
  wait_for 60 page_painted || fail "the page was not painted"
  /usr/bin/python3 "$fixtures/window_drag_source.py" "$WORK/photos/loose.txt" "$WORK/photos/card" \
    >"$WORK/drag.log" 2>&1 &
  local source=$!
  wait_for 30 xdotool search --onlyvisible --name "^drag source$" ||
    fail "no drag source: $(cat "$WORK/drag.log")"

  # A file and a folder dropped anywhere on the view reach the page as if chosen with its import
  # control, every file inside the folder with them, readable; no dialog is shown.
  drag_to 1000 600
  wait_for 30 logged 'POST /chosen {"files": \[{"name": "loose.txt", "text": "first\\n"}, {"name": "a.txt", "text": "third\\n"}, {"name": "b.txt", "text": "second\\n"}\], "input": "import"}' ||
    fail "the dropped files did not reach the page: $(grep POST "$WORK/server.log" | tail -n 3)"
  ! file_dialog >/dev/null || fail "a file dialog was shown for a drop"
  page_stayed "after a drop"
  [ "$(count_logged "POST /dropped")" -eq 0 ] || fail "the page's own drop handler got the files"
  kill "$source"
  close_window
  wait_for 30 logged SIGTERM || fail "the server got no SIGTERM"
}

case_script_dialog() {
  # The page's confirm() is the studio's own dialog: titled with the studio's name (not
  # "JavaScript - <address>"), modal to the window; OK answers yes, Escape answers no.
  export WINDOW_FIXTURE_CONFIRM=1
  start_shell
  wait_for_window
  wait_for 60 logged "POST /loaded" || fail "the page did not load"
  local dialog
  wait_for 30 xdotool search --onlyvisible --name "^Korvane Studio$" ||
    fail "no dialog titled Korvane Studio: $(xdotool search --onlyvisible --name . getwindowname %@ 2>/dev/null)"
  dialog=$(xdotool search --onlyvisible --name "^Korvane Studio$" | head -n 1)
  xprop -id "$dialog" WM_TRANSIENT_FOR | grep -q "window id" || fail "the dialog belongs to no window"
  ! xdotool search --onlyvisible --name "JavaScript" >/dev/null 2>&1 || fail "WebKit's own dialog is shown"
  import -window root "$WORK/dialog.png"
  cp "$WORK/dialog.png" "${KORVANE_WINDOW_SCREENSHOTS:-$WORK}/shell-confirm-dialog.png" 2>/dev/null || true
  # Typed at the focused dialog (XTEST): a key sent to the window itself would outlive it.
  xdotool windowfocus --sync "$dialog" 2>/dev/null || true
  xdotool key Return
  wait_for 30 logged 'POST /confirmed {"answer": true}' || fail "OK did not answer yes"
  wait_for 30 xdotool search --onlyvisible --name "^Korvane Studio$" || fail "no second dialog"
  dialog=$(xdotool search --onlyvisible --name "^Korvane Studio$" | head -n 1)
  xdotool windowfocus --sync "$dialog" 2>/dev/null || true
  xdotool key Escape
  wait_for 30 logged 'POST /confirmed {"answer": false}' || fail "Escape did not answer no"
  # The main window by its full title: the first search may have found a dialog.
  WINDOW=$(xdotool search --onlyvisible --name "^Korvane Studio —" | head -n 1)
  close_window
}

# ---------------------------------------------------------------- set-up

if [ $inside = yes ]; then
  "case_$case_name"
  echo "PASS ($case_name)"
  exit 0
fi

command -v Xvfb >/dev/null || { echo "SKIP: no Xvfb"; exit 77; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/e2e_shell_window.XXXXXX")
export WORK
xvfb_pid=""
cleanup() {
  local status=$?
  # The shell, then what is left of the servers, then the screen; each by its own id.
  [ -n "${SHELL_PID:-}" ] && kill "$SHELL_PID" 2>/dev/null
  if [ -f "$WORK/server.log" ]; then
    for pid in $(awk '{print $2}' "$WORK/server.log" | sort -u); do
      if grep -qsa "WINDOW_FIXTURE_LOG=$WORK/server.log" "/proc/$pid/environ"; then
        kill "$pid" 2>/dev/null
      fi
    done
  fi
  # The next test's screen may take this display number once this one has fully gone.
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  # Helpers of the session (portals, the accessibility bus) may still be writing their caches.
  if [ $status -eq 0 ]; then rm -rf "$WORK" 2>/dev/null || true; else echo "kept $WORK"; fi
  exit $status
}
trap cleanup EXIT

# -noreset: by default the screen resets whenever its last client leaves (each xdotool call is
# one), and a client that comes during the reset is refused ("cannot open a display").
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$WORK/display" 2>"$WORK/xvfb.log" &
xvfb_pid=$!
deadline=$((SECONDS + 15))
until [ -s "$WORK/display" ]; do
  if ! kill -0 "$xvfb_pid" 2>/dev/null || ((SECONDS >= deadline)); then
    echo "SKIP: Xvfb cannot start"
    cat "$WORK/xvfb.log"
    xvfb_pid=""
    exit 77
  fi
  sleep 0.1
done

export DISPLAY=":$(head -n 1 "$WORK/display")" XVFB_PID=$xvfb_pid
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" XDG_DATA_HOME="$WORK/home/.local/share"
export XDG_CACHE_HOME="$WORK/home/.cache" XDG_STATE_HOME="$WORK/home/.local/state"
export XDG_RUNTIME_DIR="$WORK/runtime" LANG=C.UTF-8 LC_ALL=C.UTF-8
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY
export GDK_BACKEND=x11
# GTK, fontconfig and WebKit keep caches for the life of the process; leaks are checked by the
# unit tests, not here.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
export WINDOW_FIXTURE_LOG="$WORK/server.log"
: >"$WINDOW_FIXTURE_LOG"
KORVANE_SHELL_TEST_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export KORVANE_SHELL_TEST_PORT KORVANE_HTTP_PORT=$KORVANE_SHELL_TEST_PORT
install_app

dbus-run-session --config-file="$fixtures/window_session_bus.conf" -- "$self" --inside "$case_name" "$shell_binary" "$close_request"
