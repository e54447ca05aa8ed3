#!/bin/sh
# Fails when a binary needs a shared library, or a static library needs a symbol, whose name
# starts with one of the given prefixes (gphoto2 -> libgphoto2*.so / gp_* symbols and so on).
target=$1
shift
status=0
case "$target" in
  *.a)
    symbols=$(nm -u -C "$target" 2>/dev/null) || { echo "nm failed on $target"; exit 1; }
    for prefix in "$@"; do
      if printf '%s\n' "$symbols" | grep -E -- "(^| )$prefix" | head -n 5 | grep .; then
        echo "$target needs symbols of $prefix"
        status=1
      fi
    done ;;
  *)
    libs=$(ldd "$target") || { echo "ldd failed on $target"; exit 1; }
    for prefix in "$@"; do
      if printf '%s\n' "$libs" | grep -E -- "lib$prefix"; then
        echo "$target links a $prefix library"
        status=1
      fi
    done ;;
esac
[ $status -eq 0 ] && echo "$target depends on none of: $*"
exit $status
