# Sourced by test.sh and run.sh: installs the Debian packages that are missing.
#   install_missing PACKAGE...
install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]} == 0)) && return 0
  echo "== installing: ${missing[*]}"
  local sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}

# What building the programs needs.
BUILD_PACKAGES=(cmake ninja-build g++ ccache libboost1.81-dev libssl-dev libspdlog-dev libfmt-dev
  libpcsclite-dev)

# What the libFuzzer builds need (the fuzz preset: clang with GCC's libstdc++,
# whose libFuzzer runtime is built against the same library).
FUZZ_PACKAGES=(clang-19 libclang-rt-19-dev libgtest-dev libgmock-dev)
