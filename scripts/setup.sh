#!/usr/bin/env bash
# Installs what the project needs on a Debian machine (only what is missing).
set -euo pipefail

packages=(g++ cmake make pkg-config libgtest-dev libgmock-dev googletest libnewmat10-dev
          default-jdk-headless junit4 libstb-dev nlohmann-json3-dev python3
          libsqlite3-dev libcpp-httplib-dev libeigen3-dev
          pybind11-dev python3-dev python3-numpy python3-pytest python3-distributed)
# The benchmarks' photographs and the peer they are compared with (scripts/setup.sh --bench).
if [ "${1:-}" = "--bench" ]; then
  packages+=(libopencv-dev opencv-doc python3-opencv python3-skimage hyperfine)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# A JDK counts as present whatever package brought it.
if command -v javac >/dev/null 2>&1; then
  missing=("${missing[@]/default-jdk-headless}")
fi
missing=($(printf '%s\n' "${missing[@]}" | sed '/^$/d'))

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi
