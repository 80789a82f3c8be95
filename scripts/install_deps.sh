#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (or the ones
# named on the command line), if any is missing.
set -euo pipefail
packages=(cmake g++ make pkg-config libtorch-dev libprotobuf-dev protobuf-compiler pybind11-dev
          libsodium-dev libgtest-dev libbenchmark-dev python3-pytest python3-protobuf python3-mypy)
(($#)) && packages=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
