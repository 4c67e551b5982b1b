#!/usr/bin/env bash
# Builds and starts the barcode scanner service (scanner_console) with
# ./conf.json. Installs what is missing first (Debian 12, apt-get).
#
#   ./run.sh [--confFilePath FILE]    further arguments go to scanner_console
set -euo pipefail
cd "$(dirname "$0")"
source tools/deps.sh
install_missing "${BUILD_PACKAGES[@]}"
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# Only the programs: the tests need packages of their own.
cmake --preset default -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DTAVRO_BUILD_TESTS=OFF >/dev/null
cmake --build --preset default --target scanner_console scanner_sim
exec build/bin/scanner_console "$@"
