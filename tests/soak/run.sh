#!/bin/bash
# The soak: mix_console through a sped-up clinic day, first in REST mode,
# then in WebSocket mode, half of SECONDS each (default 600: ten minutes in
# all). A card swapped every 12 s and every sixth pulled out mid-read, a scan
# between two cards, pcscd killed and started again twice per mode; four
# REST pollers, or fifty WebSocket pages and one that comes and goes. Each
# mode ends with its figures and "== passed", or the problems it found and
# "== FAILED" (and this script with status 1).
#   tests/soak/run.sh [SECONDS]
# Needs root (a private pcscd, as the pcsc tests) and the default build with
# its tests (./test.sh --quick makes it); builds what it runs.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-600}
if [ "$seconds" -lt 80 ]; then
  echo "soak: at least 80 seconds (40 per mode)" >&2
  exit 2
fi
if [ ! -f build/CMakeCache.txt ]; then
  cmake --preset default -DTAVRO_BUILD_TESTS=ON >/dev/null
fi
cmake --build build --target soak >/dev/null

status=0
for mode in rest ws; do
  build/tests/soak "$mode" $((seconds / 2)) || status=1
done
exit $status
