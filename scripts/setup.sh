#!/usr/bin/env bash
# Installs every Debian package tavikdesk needs to build, test and run.
# This is the project's single list of dependencies. Quick when all is present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  protobuf-compiler libprotobuf-dev libprotoc-dev
  libssl-dev zlib1g-dev libjpeg-dev libpng-dev
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libgl-dev libxcb1-dev
  libusb-1.0-0-dev libasio-dev nlohmann-json3-dev libpugixml-dev libplist-dev libsqlite3-dev
  libarchive-dev libpoppler-qt6-dev libxxhash-dev adb android-sdk-platform-tools-common
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  xvfb xauth x11-utils xdotool imagemagick fonts-dejavu-core openssl shared-mime-info xdg-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
