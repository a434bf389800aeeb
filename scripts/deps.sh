#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing bolk need.
# Installs only what is missing; safe to run again.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config git dpkg-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev nlohmann-json3-dev zlib1g-dev
  # tests
  libgtest-dev libgmock-dev libbenchmark-dev python3 openssl ca-certificates xvfb xauth webkit2gtk-driver
  dbus dbus-bin libglib2.0-bin gsettings-desktop-schemas x11-utils libx11-dev
  # the servers' flags are emoji
  fonts-noto-color-emoji fonts-dejavu-core
)
command -v node >/dev/null 2>&1 || packages+=(nodejs)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
