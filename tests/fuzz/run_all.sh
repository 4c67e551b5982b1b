#!/usr/bin/env bash
# Runs every libFuzzer target for a while over its checked-in corpus, two at
# a time, in the fuzz preset's build (clang, ASan+UBSan), so that no target
# stops building and shallow faults show at once; ./test.sh runs it. Long
# runs of one target are tests/fuzz/run.sh's.
#
#   tests/fuzz/run_all.sh [SECONDS]    each target's time, 15 s by default
#
# Fails when a target finds a crash, a leak, a timeout or an out-of-memory,
# and says where the input that did it was kept (build-fuzz/artifacts/).
# Every tests/fuzz/*_fuzz.cpp is a target.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-15}
source tools/deps.sh
install_missing "${BUILD_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"

targets=()
for source in tests/fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$source" _fuzz.cpp)")
done
echo "== fuzz: configure and build"
cmake --preset fuzz -DTAVRO_BUILD_TESTS=ON -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build --preset fuzz --target "${targets[@]/%/_fuzz}"

echo "== fuzz: ${#targets[@]} targets, ${seconds} s each"
out=build-fuzz/run-all
rm -rf "$out"
mkdir -p "$out" build-fuzz/artifacts
# One target: new inputs go to a scratch folder, the checked-in seeds stay as
# they are; its output to a log of its own.
fuzz() {
  local target=$1
  mkdir -p "$out/corpus/$target"
  if build-fuzz/tests/"${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$target-" \
      "$out/corpus/$target" "tests/fuzz/corpus/$target" >"$out/$target.log" 2>&1; then
    echo "$target: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/$target.log" |
      grep -o '[0-9]*$') runs"
    return 0
  fi
  echo "$target: FAILED"
  tail -n 40 "$out/$target.log"
  grep -o "Test unit written to .*" "$out/$target.log" || true
  return 1
}

failed=0
running=0
for target in "${targets[@]}"; do
  if ((running == 2)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz "$target" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
if ((failed)); then
  echo "== fuzz: a target found a fault (its input is in build-fuzz/artifacts/)"
  exit 1
fi
