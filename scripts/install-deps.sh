#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need; does nothing for those
# already present. Safe to run again.
set -euo pipefail

build_pkgs=(
  build-essential cmake pkg-config ninja-build
  libboost1.81-dev libboost-url1.81-dev libssl-dev libcurl4-openssl-dev libfmt-dev
  libprotobuf-dev protobuf-compiler nlohmann-json3-dev zlib1g-dev libbrotli-dev brotli
  libgtk-3-dev libwebkit2gtk-4.1-dev libpulse-dev libsecret-1-dev
  libgtest-dev libgmock-dev
)
# The operator page is in Chinese: without a CJK font the window shows empty boxes.
run_pkgs=(pulseaudio pulseaudio-utils fonts-noto-cjk)
# clang builds the frame decoders' fuzz targets with libFuzzer.
test_pkgs=(clang xvfb xauth webkit2gtk-driver sox espeak-ng nodejs npm chromium dbus-x11 procps)

want=("${build_pkgs[@]}" "${run_pkgs[@]}")
if [[ "${1:-}" == "--test" ]]; then want+=("${test_pkgs[@]}"); fi

missing=()
for p in "${want[@]}"; do
  # nodejs may come from another repository; a working node binary is enough.
  if [[ "$p" == nodejs || "$p" == npm ]] && command -v "${p/nodejs/node}" >/dev/null 2>&1; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
