#!/bin/sh
# The application id that studio-shell runs under names its desktop entry and icons, and the
# entry's window class: the desktop then matches the running window to its entry and icon, and a
# second launch finds the first instance.
# Usage: check_desktop_identity.sh <packaging folder> <studio-shell>
set -eu
packaging=$1 shell=$2
id=invalid.korvane.Studio
fail() { echo "FAIL: $*" >&2; exit 1; }
strings "$shell" | grep -qx "$id" || fail "studio-shell does not run as $id"
entry=$packaging/$id.desktop
[ -f "$entry" ] || fail "no desktop entry $entry"
for icon in "$packaging/$id.svg" "$packaging/$id.png"; do
  [ -f "$icon" ] || fail "no icon $icon"
done
grep -qx "Icon=$id" "$entry" || fail "the entry's icon is not $id"
grep -qx "StartupWMClass=$id" "$entry" || fail "the entry's window class is not $id"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$entry"; fi
echo "PASS: $id names the entry, the icons and the window class"
