#!/usr/bin/env bash
# The one test command: installs what is missing, builds, and runs every test.
#
#   ./test.sh            everything: format check, the Windows programs (cross
#                        built with mingw-w64, tested under Wine from the
#                        default build), the default build and the ASan+UBSan
#                        and TSan builds, each with all its tests, and every
#                        fuzz target under libFuzzer for 15 s
#   ./test.sh --quick    the default build and its tests only (for iterating)
set -euo pipefail
cd "$(dirname "$0")"

quick=false
for arg in "$@"; do
  case "$arg" in
    --quick) quick=true ;;
    *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
  esac
done

source tools/deps.sh
# Tests need more: GoogleTest, the format check, openssl to make test
# certificates, pcscd with vpcd's virtual readers and libpcsclite (found
# through pkg-config) for the PC/SC tests, systemd for systemd-analyze and
# systemd-sysusers, which check the installed units, dpkg-dev and file, with
# which cpack finds the Debian package's Depends, and chromium, firefox-esr, Node.js and
# certutil for the browser tests, and libfaketime, which moves a program's
# wall clock alone.
TEST_PACKAGES=(clang-format libgtest-dev libgmock-dev openssl
               pcscd vsmartcard-vpcd libpcsclite-dev pkg-config systemd dpkg-dev file
               chromium firefox-esr libnss3-tools nodejs libfaketime systemd-container debootstrap)
# Debian's nodejs comes without npm; a nodejs from elsewhere brings its own
# and conflicts with Debian's npm package.
command -v npm >/dev/null || TEST_PACKAGES+=(npm)

check_format() {
  echo "== format"
  git ls-files -- '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror
}

# Windows programs: OpenSSL for mingw (built once per machine, see the
# script), then the six .exe files and the zip clinic IT installs from.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 dpkg-dev make perl
                  wixl msitools)
build_windows() {
  echo "== windows: OpenSSL for mingw-w64"
  local openssl
  openssl=$(tools/windows/openssl.sh)
  echo "== windows: configure and build"
  cmake --preset windows -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "-DTAVRO_OPENSSL_MINGW=$openssl" >/dev/null
  cmake --build --preset windows
  (cd build-windows && cpack >/dev/null)
}

# build_and_test PRESET [CMAKE_ARGUMENT...]
build_and_test() {
  local preset=$1
  shift
  echo "== $preset: configure and build"
  cmake --preset "$preset" -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DTAVRO_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build --preset "$preset"
  wait_container_root
  echo "== $preset: test"
  ctest --preset "$preset" -j "$(nproc)"
}

# The root of the small Debian that the systemd tests boot in a container
# (tests/systemd/container_root.sh), made once per machine and kept beside
# OpenSSL for mingw. debootstrap mostly waits on the archive, so it runs
# beside the builds; the tests wait for it. Without root or systemd-nspawn
# the systemd tests skip and say why.
export TAVRO_CACHE_DIR=${TAVRO_CACHE_DIR:-$HOME/.cache/tavro}
container_root_pid=
start_container_root() {
  [[ $(id -u) -eq 0 ]] && command -v systemd-nspawn >/dev/null || return 0
  container_root_log=$(mktemp)
  (
    began=$SECONDS
    status=0
    tests/systemd/container_root.sh "$TAVRO_CACHE_DIR" || status=$?
    echo "$((SECONDS - began)) s"
    exit "$status"
  ) >"$container_root_log" 2>&1 &
  container_root_pid=$!
}
wait_container_root() {
  [[ -n $container_root_pid ]] || return 0
  echo "== systemd: the container's root"
  if ! wait "$container_root_pid"; then
    echo "cannot make the container's root:" >&2
    cat "$container_root_log" >&2
    exit 1
  fi
  # The root's path, and how long making (or finding) it took.
  tail -n 2 "$container_root_log" | paste -sd ' '
  rm -f "$container_root_log"
  container_root_pid=
}

install_missing "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
start_container_root
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Paths relative to the checkout, so that a fresh clone elsewhere hits the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}

if $quick; then
  build_and_test default -DTAVRO_WINDOWS_BIN=
  exit 0
fi

install_missing "${WINDOWS_PACKAGES[@]}"
check_format
build_windows
# The default build also runs the Windows programs under Wine.
build_and_test default "-DTAVRO_WINDOWS_BIN=$PWD/build-windows/bin"
build_and_test asan -DTAVRO_WINDOWS_BIN=
build_and_test tsan -DTAVRO_WINDOWS_BIN=
tests/fuzz/run_all.sh 15
echo "== all tests passed"
