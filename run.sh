#!/usr/bin/env bash
# Builds and starts a service with ./conf.json. Installs what is missing
# first (Debian 12, apt-get).
#
#   ./run.sh [--confFilePath FILE]                 the barcode scanner service
#                                                  (scanner_console)
#   ./run.sh --card-reader [--confFilePath FILE]   the card reader service
#                                                  (card_reader_console) over
#                                                  the system's pcscd
#   ./run.sh --demo                                the demo page with
#                                                  mix_console, a virtual card
#                                                  and a simulated scanner
#                                                  (demo/demo.mjs; root, asked
#                                                  through sudo)
# Further arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")"

program=scanner_console
targets=(scanner_console scanner_sim)
packages=()
if [[ ${1:-} == --card-reader ]]; then
  shift
  program=card_reader_console
  targets=(card_reader_console)
  packages=(pcscd)
elif [[ ${1:-} == --demo ]]; then
  shift
  program=demo
  targets=(mix_console scanner_sim virtual_card)
  # A pcscd of the demo's own with vpcd's virtual readers; Node.js runs the
  # demo's processes and serves the page (pkg-config finds vpcd's folder).
  packages=(pcscd vsmartcard-vpcd nodejs pkg-config)
fi

source tools/deps.sh
install_missing "${BUILD_PACKAGES[@]}" "${packages[@]}"
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# Only the programs: the tests need packages of their own.
cmake --preset default -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DTAVRO_BUILD_TESTS=OFF >/dev/null
cmake --build --preset default --target "${targets[@]}"

if [[ $program == demo ]]; then
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    echo "The demo runs a pcscd of its own in a private mount namespace, which needs root: asking sudo." >&2
    sudo=(sudo)
  fi
  exec "${sudo[@]}" node demo/demo.mjs --bin build/bin "$@"
fi

if [[ $program == card_reader_console && -z ${PCSCLITE_CSOCK_NAME:-} &&
      ! -S /run/pcscd/pcscd.comm ]]; then
  # systemd starts pcscd on demand; elsewhere it must be running already.
  echo "note: pcscd does not seem to run; start it (as root: pcscd) or the" \
       "service will answer with PC/SC errors until it does" >&2
fi
exec "build/bin/$program" "$@"
