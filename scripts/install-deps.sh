#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Bramblecove need.
# Idempotent: asks dpkg first and touches apt only for what is missing.
# Usage: scripts/install-deps.sh [build|test|bench]   (each level includes the ones before)
set -euo pipefail

level=${1:-test}

build_pkgs=(
  g++ cmake ninja-build pkg-config make ca-certificates
  libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev
  libpcre2-dev libicu-dev libgumbo-dev libpoppler-cpp-dev libzip-dev libvips-dev libssl-dev
  ffmpeg chromium xdg-utils fonts-dejavu-core
)
# clang builds the libFuzzer targets; its fuzzer runtime is a package of its own.
test_pkgs=(libgtest-dev libgmock-dev nodejs poppler-utils imagemagick clang-14 libclang-rt-14-dev)
# Some images ship a nodejs build that bundles npm and conflicts with Debian's npm package.
command -v npm >/dev/null 2>&1 || test_pkgs+=(npm)
bench_pkgs=(libbenchmark-dev wrk nginx-light libvips-tools hyperfine)

pkgs=("${build_pkgs[@]}")
case "$level" in
  build) ;;
  test) pkgs+=("${test_pkgs[@]}") ;;
  bench) pkgs+=("${test_pkgs[@]}" "${bench_pkgs[@]}") ;;
  *) echo "usage: $0 [build|test|bench]" >&2; exit 2 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
