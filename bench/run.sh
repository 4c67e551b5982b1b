#!/usr/bin/env bash
# Builds the service and measures it against its budgets: service_bench
# (start-up, idle, memory, pages, REST, card reads, mix_console; see
# bench/service_bench.cpp) and events_bench (how soon a WebSocket page hears
# of a card, a scan or its own opening, and the idle cost of listening; see
# bench/events_bench.cpp). nginx, for the throughput comparison, is taken
# from Debian's package without installing it, so no web server is left
# running on the machine.
#
#   bench/run.sh [--quick] [--baseline REF] [FIGURES...]
#
# FIGURES: service_bench's (startup idle pages rest sessions allocations card mix check) and "events";
# all by default. --baseline REF also builds mix_console as it was at the
# git revision REF and measures it beside this one in events_bench.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
install_missing "${BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev pcscd vsmartcard-vpcd pkg-config
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}

quick=()
baseline_ref=
service_figures=()
events=0
while (($#)); do
  case $1 in
    --quick) quick=(--quick) ;;
    --baseline) baseline_ref=$2; shift ;;
    events) events=1 ;;
    *) service_figures+=("$1") ;;
  esac
  shift
done
if ((${#service_figures[@]} == 0 && events == 0)); then
  events=1
  service=1
else
  service=$((${#service_figures[@]} > 0))
fi

cmake --preset default -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DTAVRO_BUILD_TESTS=ON >/dev/null
cmake --build --preset default --target service_bench events_bench

status=0
if ((service)); then
  nginx_root=build/bench/nginx
  if [[ -z ${TAVRO_BENCH_NGINX:-} && ! -x $nginx_root/usr/sbin/nginx ]]; then
    mkdir -p "$nginx_root"
    (cd "$nginx_root" && apt-get download nginx >/dev/null 2>&1 && dpkg-deb -x nginx_*.deb .) ||
      echo "could not fetch nginx: the throughput comparison is skipped"
  fi
  if [[ -x $nginx_root/usr/sbin/nginx ]]; then
    export TAVRO_BENCH_NGINX=${TAVRO_BENCH_NGINX:-$PWD/$nginx_root/usr/sbin/nginx}
  fi
  build/bench/service_bench "${quick[@]}" "${service_figures[@]}" || status=$?
fi

if ((events)); then
  events_args=(--rounds "$([[ ${#quick[@]} -gt 0 ]] && echo 5 || echo 20)")
  if [[ -n $baseline_ref ]]; then
    # The earlier revision's own tree, built apart from ours.
    src=build/bench/baseline-src
    out=build/bench/baseline
    rm -rf "$src"
    mkdir -p "$src"
    git archive "$baseline_ref" | tar -x -C "$src"
    cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
    cmake --build "$out" --target mix_console
    events_args+=(--baseline "$PWD/$out/bin/mix_console")
  fi
  build/bench/events_bench "${events_args[@]}" || status=$?
fi
exit $status
