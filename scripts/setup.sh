#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when any is missing.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config clang-format clang libclang-rt-14-dev
  nlohmann-json3-dev libgtest-dev libgmock-dev
  # camera-agent
  libgphoto2-dev libudev-dev libmount-dev uuid-dev gphoto2 libltdl-dev make xz-utils
  # studio-shell
  libgtk-4-dev libwebkitgtk-6.0-dev python3
  # the studio's auto uploader (its tests serve WebDAV and SFTP with rclone itself)
  rclone
  # the studio server's thumbnails and RAW previews
  python3-pil python3-gi gir1.2-gexiv2-0.10
  # the picture desk's tests read captioned copies back with tools of their own
  libimage-exiftool-perl exiv2
  # tests: a real window without a screen, and mount namespaces for plugging cameras
  xvfb xauth dbus dbus-x11 x11-utils xdotool imagemagick util-linux procps
  # tests: inboxes on FAT, exFAT and NTFS drives (FUSE drivers and their mkfs), traced syncs
  fuse3 fusefat exfat-fuse ntfs-3g dosfstools exfatprogs strace
  # the FTP receiver, and the FTP clients and server its tests and benchmark run
  python3-pyftpdlib python3-openssl curl lftp vsftpd
  # window tests: a stacking window manager, and a GTK drag source for dropping files
  openbox
  # the page tests: Debian's Chromium, driven by playwright-core (tests/page)
  chromium
  # the Debian 13 build check (scripts/trixie-check.sh)
  mmdebstrap debian-archive-keyring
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
  if [[ " ${missing[*]} " == *" vsftpd "* ]] && command -v systemctl >/dev/null; then
    # Only the FTP benchmark runs vsftpd, from its own folder and configuration; left as
    # installed, Debian's service would serve every local account over plain FTP on port 21.
    $sudo systemctl disable --now vsftpd >/dev/null 2>&1 || true
  fi
fi

# The page tests' npm packages (playwright-core, axe-core), pinned by tests/page/package-lock.json,
# into tests/page/node_modules. Node.js and npm come with the machine; Debian's are taken where
# they are missing. No browser is downloaded: the tests drive /usr/bin/chromium.
if ! command -v npm >/dev/null; then
  echo "Installing: nodejs npm"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq nodejs npm
fi
page_tests="$(dirname "$0")/../tests/page"
if [ ! -f "$page_tests/node_modules/.package-lock.json" ] ||
   [ "$page_tests/package-lock.json" -nt "$page_tests/node_modules/.package-lock.json" ]; then
  echo "Installing the page tests' npm packages"
  (cd "$page_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
