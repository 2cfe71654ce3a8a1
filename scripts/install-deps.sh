#!/usr/bin/env bash
# Installs the Debian packages the project needs, only when some are missing: a quick no-op on a
# machine that already has them, and enough on a bare Debian 12 to build, test and run.
set -euo pipefail

packages=(
  ca-certificates cmake ninja-build g++ make
  libboost1.81-dev libtomlplusplus-dev libssl-dev prometheus-cpp-dev libsystemd-dev pkg-config
  libgtest-dev libbenchmark-dev
  python3 python3-pytest python3-pytest-xdist nodejs
  memcached curl netbase logrotate
  haproxy nutcracker prometheus
  chromium chromium-driver python3-selenium
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
