#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when any is missing.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config clang-format clang libclang-rt-14-dev
  nlohmann-json3-dev libgtest-dev libgmock-dev
  # camera-agent
  libgphoto2-dev libudev-dev gphoto2 libltdl-dev make xz-utils
  # studio-shell
  libgtk-4-dev libwebkitgtk-6.0-dev python3
  # the studio's auto uploader (its tests serve WebDAV and SFTP with rclone itself)
  rclone
  # the studio server's thumbnails and RAW previews
  python3-pil python3-gi gir1.2-gexiv2-0.10
  # tests: a real window without a screen, and mount namespaces for plugging cameras
  xvfb xauth dbus dbus-x11 x11-utils xdotool imagemagick util-linux procps
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  # With recommends, as on the machines the tests were made on (fonts for Xvfb and WebKit,
  # bubblewrap for the web process sandbox).
  $sudo apt-get install -y -qq "${missing[@]}"
fi
