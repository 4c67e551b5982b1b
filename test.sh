#!/usr/bin/env bash
# The one test command: installs what is missing, builds, and runs every test.
#
#   ./test.sh            everything: format check, the default build and the
#                        ASan+UBSan and TSan builds, each with all its tests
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

packages=(
  cmake ninja-build g++ ccache clang-format
  libboost1.81-dev libssl-dev libspdlog-dev libfmt-dev libgtest-dev libgmock-dev
  g++-mingw-w64-x86-64-posix
)

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]} == 0)) && return 0
  echo "== installing: ${missing[*]}"
  local sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}

check_format() {
  echo "== format"
  git ls-files -- '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror
}

build_and_test() {
  local preset=$1
  echo "== $preset: configure and build"
  cmake --preset "$preset" -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$(nproc)"
}

install_missing
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}

if $quick; then
  build_and_test default
  exit 0
fi

check_format
build_and_test default
build_and_test asan
build_and_test tsan
echo "== all tests passed"
