#!/usr/bin/env bash
# Installs the Debian 12 packages that bolk needs, only those that are missing; safe to run again.
#
#   scripts/deps.sh [run|test|windows]...     (default: run)
#
#   run      building the program and running it (scripts/run.sh)
#   test     run, plus every tool the tests need (scripts/test.sh)
#   windows  the MinGW-w64 cross build and Wine (scripts/test-windows.sh)
#
# The lists were found by running the commands in a minimal Debian 12 (debootstrap, variant
# minbase): a bare machine lacks even `file`, `ip` and a C++ compiler.
set -euo pipefail

run_packages=(
  g++ cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev nlohmann-json3-dev zlib1g-dev
  # the subscription is fetched over HTTPS
  ca-certificates
  # WebKit's web process runs in a sandbox
  bubblewrap
  # the system proxy is set through gsettings
  libglib2.0-bin gsettings-desktop-schemas
  # the servers' flags are emoji; any text needs at least one font
  fonts-noto-color-emoji fonts-dejavu-core
)
test_packages=(
  # the .deb package: dpkg-shlibdeps and CPack's check of the binaries
  dpkg-dev file
  libgtest-dev libgmock-dev libbenchmark-dev python3 openssl
  # the end-to-end tests: a private X server and session bus, WebDriver, X tools
  xvfb xauth webkit2gtk-driver dbus dbus-bin x11-utils libx11-dev
  # a private network namespace with its own loopback for the tests that bind the core's ports,
  # and the bare-machine check
  iproute2 util-linux debootstrap
  clang-format git
)
windows_packages=(
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 libgnutls30 python3 cmake ninja-build
  googletest nlohmann-json3-dev
)

sets=("$@")
((${#sets[@]})) || sets=(run)
packages=()
for s in "${sets[@]}"; do
  case $s in
    run) packages+=("${run_packages[@]}") ;;
    test) packages+=("${run_packages[@]}" "${test_packages[@]}") ;;
    windows) packages+=("${windows_packages[@]}") ;;
    *)
      echo "deps.sh: unknown set '$s' (run, test or windows)" >&2
      exit 2
      ;;
  esac
done
# The model's and the page's tests need Node 18 or newer; Debian 12's own is 18.
if [[ " ${sets[*]} " == *" test "* ]] && ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs)
fi

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0

install=(apt-get install -y -q --no-install-recommends "${missing[@]}")
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "deps.sh: ${#missing[@]} packages are missing and sudo is not installed; as root, run: apt-get update && ${install[*]}" >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi
echo "installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive "${install[@]}"
