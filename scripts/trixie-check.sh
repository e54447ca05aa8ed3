#!/usr/bin/env bash
# Builds the project on Debian 13 (trixie) and runs its tests that need no window: a trixie
# system is made in a folder with mmdebstrap from Debian's own packages, the source tree is bound
# into it, and it is configured as the dev preset is (warnings as errors) and tested there.
# Everything lives under build/trixie/ (the system, the build, the logs); nothing else is kept.
# Needs root (chroot, mounts) and the Debian mirror.
# Usage: scripts/trixie-check.sh [--fresh]   (--fresh makes the system and the build anew)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
top="$source_dir/build/trixie"
system="$top/system"
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

[ "$(id -u)" -eq 0 ] || exec sudo --preserve-env=DEBIAN_MIRROR "$0" "$@"
# An interrupted mmdebstrap may leave /dev or /proc mounted inside: never delete through them.
if grep -q " $system/" /proc/mounts; then
  echo "trixie-check: something is still mounted under $system; unmount it first" >&2
  exit 1
fi
if [ "${1:-}" = --fresh ]; then rm -rf "$system" "$top/build"; fi
mkdir -p "$top"
began=$SECONDS
stamp() { printf '[trixie-check %4ds] %s\n' $((SECONDS - began)) "$*"; }

# The packages scripts/setup.sh installs for building and for the tests, less those that only
# serve a window (the X server and its tools, the window manager) and the sanitizer and fuzz
# toolchain, which is tied to Debian 12's clang and is built by the other presets.
window_or_toolchain='^(xvfb|xauth|dbus-x11|x11-utils|xdotool|imagemagick|openbox|chromium.*|clang|clang-format|libclang-rt-.*)$'
mapfile -t packages < <(
  bash -c 'source <(sed -n "/^packages=(/,/^)/p" scripts/setup.sh); printf "%s\n" "${packages[@]}"' |
    grep -Ev "$window_or_toolchain")
# What the build and the tests use besides: python3 for ctest's test selection below,
# dpkg-architecture for the virtual camera's build, certificates for the mirror, mkfs.ext4 for the
# agent's unplug case (a Debian 12 machine has it from its base system).
packages+=(python3 dpkg-dev ca-certificates e2fsprogs)

if [ ! -x "$system/usr/bin/cmake" ]; then
  stamp "making a Debian 13 system in $system"
  rm -rf "$system"
  list=$(IFS=,; echo "${packages[*]}")
  mmdebstrap --variant=apt --include="$list" \
    --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
    trixie "$system" "$mirror" >"$top/mmdebstrap.log" 2>&1 ||
    { tail -n 40 "$top/mmdebstrap.log"; exit 1; }
  stamp "system made"
fi

# The build inside, as the dev preset configures it, into build/trixie/build.
inside=$(
  cat <<'EOF'
set -euo pipefail
. /etc/os-release
echo "inside: $PRETTY_NAME; gtk4 $(pkg-config --modversion gtk4), webkitgtk-6.0 $(pkg-config --modversion webkitgtk-6.0), glib $(pkg-config --modversion glib-2.0), g++ $(g++ -dumpversion)"
cmake -S /src -B /build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANE_WERROR=ON >/build-configure.log
cmake --build /build
# Every test but those that take the X screen: they need a window.
cd /build
excluded=$(ctest --show-only=json-v1 | python3 -c '
import json, re, sys
names = []
for test in json.load(sys.stdin)["tests"]:
    for prop in test.get("properties", []):
        if prop["name"] == "RESOURCE_LOCK" and "xvfb_screen" in prop["value"]:
            names.append(re.escape(test["name"]))
print("^(" + "|".join(names) + ")$" if names else "^$")')
ctest --output-on-failure -j2 --timeout 600 -E "$excluded"
EOF
)

cp /etc/resolv.conf "$system/etc/resolv.conf"
mkdir -p "$top/build" "$system/src" "$system/build"
stamp "building and testing inside"
unshare --mount --propagation private -- bash -euo pipefail -c '
  system=$1 source_dir=$2 top=$3 script=$4
  # The system its own mount, so that tests can make mount namespaces of their own inside.
  mount --bind "$system" "$system"
  mount -t proc proc "$system/proc"
  mount -t sysfs sys "$system/sys"
  mount --rbind /dev "$system/dev"
  mount -t tmpfs tmpfs "$system/tmp"
  mount --bind "$source_dir" "$system/src"
  mount --bind "$top/build" "$system/build"
  exec chroot "$system" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 TERM=dumb CI="${CI:-}" bash -c "$script"
' _ "$system" "$source_dir" "$top" "$inside"
stamp "Debian 13 build and tests passed"
