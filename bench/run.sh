#!/usr/bin/env bash
# Builds the service and measures it against its budgets (see
# bench/service_bench.cpp). nginx, for the throughput comparison, is taken
# from Debian's package without installing it, so no web server is left
# running on the machine.
#
#   bench/run.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
install_missing "${BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev pcscd vsmartcard-vpcd pkg-config
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
cmake --preset default -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DTAVRO_BUILD_TESTS=ON >/dev/null
cmake --build --preset default --target service_bench

nginx_root=build/bench/nginx
if [[ -z ${TAVRO_BENCH_NGINX:-} && ! -x $nginx_root/usr/sbin/nginx ]]; then
  mkdir -p "$nginx_root"
  (cd "$nginx_root" && apt-get download nginx >/dev/null 2>&1 && dpkg-deb -x nginx_*.deb .) ||
    echo "could not fetch nginx: the throughput comparison is skipped"
fi
if [[ -x $nginx_root/usr/sbin/nginx ]]; then
  export TAVRO_BENCH_NGINX=${TAVRO_BENCH_NGINX:-$PWD/$nginx_root/usr/sbin/nginx}
fi
exec build/bench/service_bench "$@"
