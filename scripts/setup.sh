#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# when any is missing: through apt-get, with sudo when not root.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libssl-dev zlib1g-dev liblzma-dev libexpat1-dev
  libewf-dev ewf-tools libdeflate-dev
  libfuse3-dev fuse3 nlohmann-json3-dev
  # the bad-device tests compare with a general data-recovery copier
  gddrescue
  libgtest-dev libgmock-dev libbenchmark-dev
  # the benchmarks' peers: qemu-img and parallel gzip beside ewfacquirestream
  qemu-utils pigz
  # the Python binding and its tests (pyewf reads the same EWF images)
  python3-dev pybind11-dev python3-pytest python3-libewf
  # the tests render the manual pages; CPack asks dpkg-shlibdeps for the
  # package's dependencies
  groff-base man-db dpkg-dev file
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "setup: need root or sudo to install: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
