#!/usr/bin/env bash
# OpenSSL for the Windows programs: static libraries built by mingw-w64 from
# the source of the machine's own Debian openssl package, so the Windows
# programs carry the same OpenSSL release as the Linux ones. The result is
# kept outside the clone, keyed by the version, and built only once:
#
#   tools/windows/openssl.sh    prints the folder holding include/ and lib/
set -euo pipefail

cache=${TAVRO_CACHE_DIR:-$HOME/.cache/tavro}
# Goes up whenever the build below changes, so that no older build is reused.
recipe=r3
# A build of any release already made by this recipe serves (the newest).
built=$(ls -d "$cache"/openssl-mingw64-$recipe-*/lib/libcrypto.a 2>/dev/null | sort -V | tail -n 1 || true)
if [[ -n $built && -z ${TAVRO_OPENSSL_REBUILD:-} ]]; then
  dirname "$(dirname "$built")"
  exit 0
fi

# The source package needs a deb-src entry for this Debian release.
if [[ -z $(apt-cache showsrc openssl 2>/dev/null | grep '^Version:') ]]; then
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  cat >/etc/apt/sources.list.d/tavro-deb-src.sources <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $codename-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  apt-get update >&2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The installed release first, then the newest of this Debian release, one
# after the other until a mirror has it. Each in a folder of its own: a
# release the mirror has only part of leaves files behind.
installed=$(dpkg-query -W -f '${Version}' openssl)
version=
for candidate in "$installed" $(apt-cache showsrc openssl | sed -n 's/^Version: //p' | sort -rV); do
  rm -rf "$work/get"
  mkdir "$work/get"
  if (cd "$work/get" && apt-get source --download-only "openssl=$candidate" >&2); then
    version=$candidate
    break
  fi
done
[[ -n $version ]] || { echo "no openssl source package could be downloaded" >&2; exit 1; }
prefix=$cache/openssl-mingw64-$recipe-$version
(cd "$work/get" && dpkg-source --skip-debianization -x openssl_*.dsc "$work/src" >&2)
(
  cd "$work/src"
  # Only what a TLS server with a PEM certificate and key uses: no engines
  # or legacy provider, no DTLS, SSLv3 or SRP, none of the ciphers and
  # hashes that TLS 1.2 and 1.3 do not offer, no CMS or time stamps: less
  # to compile on a cold machine, and less in the programs.
  ./Configure mingw64 no-shared no-tests no-legacy no-engine no-comp no-ssl3 no-dtls no-srp \
    no-idea no-rc2 no-rc4 no-rc5 no-md4 no-mdc2 no-seed no-camellia no-aria no-sm2 no-sm3 \
    no-sm4 no-whirlpool no-cast no-bf no-cms no-ts no-gost no-srtp no-ui-console \
    --cross-compile-prefix=x86_64-w64-mingw32- >&2
  # The folders compiled in are Windows's own defaults for OpenSSL, where
  # only administrators write: a folder of this machine would become a path
  # on the current drive that any user could make and fill with a
  # configuration file or a module the programs then load.
  make -j"$(nproc)" build_libs OPENSSLDIR="C:/Program Files/Common Files/SSL" \
    ENGINESDIR="C:/Program Files/OpenSSL/lib/engines-3" \
    MODULESDIR="C:/Program Files/OpenSSL/lib/ossl-modules" >&2
  # Checked before anything is kept: a wrong build would be reused.
  strings libcrypto.a | grep 'C:/Program Files/Common Files/SSL' >/dev/null ||
    { echo "OPENSSLDIR was not set to Windows's folder" >&2; exit 1; }
  mkdir -p "$prefix/lib" "$prefix/include"
  cp libssl.a libcrypto.a "$prefix/lib/"
  cp -r include/openssl "$prefix/include/"
)
echo "$prefix"
