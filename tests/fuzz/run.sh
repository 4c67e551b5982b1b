#!/usr/bin/env bash
# Fuzzes one target with libFuzzer (clang with GCC's libstdc++, ASan+UBSan):
#
#   tests/fuzz/run.sh TARGET [SECONDS] [libFuzzer options...]
#   TARGET: barcode, config, input_message, json_text, tlv, card_decode or
#   card_read; SECONDS: 60 by default
#
# New inputs go to build-fuzz/corpus/TARGET, the checked-in seeds stay as they
# are; a crash leaves its input in build-fuzz as crash-*. Worth copying into
# tests/fuzz/corpus/TARGET once the fault is mended, so every build tests it.
set -euo pipefail
cd "$(dirname "$0")/../.."
target=${1:?usage: tests/fuzz/run.sh TARGET [SECONDS] [libFuzzer options...]}
seconds=${2:-60}
shift $(($# < 2 ? $# : 2))
source tools/deps.sh
install_missing "${BUILD_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
cmake --preset fuzz -DTAVRO_BUILD_TESTS=ON >/dev/null
cmake --build --preset fuzz --target "${target}_fuzz"
mkdir -p "build-fuzz/corpus/$target"
cd build-fuzz
exec "tests/${target}_fuzz" -max_total_time="$seconds" "$@" "corpus/$target" \
  "../tests/fuzz/corpus/$target"
