#!/bin/bash
# Makes (once) the root of a small Debian 12 with systemd for the units'
# tests, and prints its path. The root is kept under CACHE_DIR, named after
# what it holds, and never changed afterwards: the tests boot it with a
# throw-away layer on top (systemd-nspawn --volatile=overlay).
#   tests/systemd/container_root.sh CACHE_DIR
# Needs root and debootstrap; takes one to three minutes the first time.
# ./test.sh runs it before the tests.
set -euo pipefail

cache=${1:?usage: container_root.sh CACHE_DIR}
suite=bookworm
# systemd as process 1, the tools the tests use inside, and pcscd with the
# virtual readers of vpcd for the card units.
packages=systemd,dbus,systemd-sysv,libpcsclite1,curl,pcscd,vsmartcard-vpcd

key=$(printf '%s %s\n' "$suite" "$packages" | sha256sum | cut -c1-16)
root=$cache/debian-$suite-$key
if [ -x "$root/usr/lib/systemd/systemd" ]; then
  echo "$root"
  exit 0
fi

# The archive the machine already uses, as its apt sources name it.
mirror=$( (grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources || true;
           grep -hs '^deb ' /etc/apt/sources.list | awk '{print "URIs: " $2}' || true) |
         awk '{print $2}' | grep -v security | head -n1)
mirror=${mirror:-http://deb.debian.org/debian}

mkdir -p "$cache"
# One maker at a time; whoever waited finds the root made.
exec 9>"$cache/.lock"
flock 9
if [ ! -x "$root/usr/lib/systemd/systemd" ]; then
  partial=$(mktemp -d "$cache/.partial.XXXXXX")
  chmod 755 "$partial"
  trap 'rm -rf "$partial"' EXIT
  # debootstrap dies with this script (a test that gave up on it, Ctrl+C),
  # and does not hold the lock for the next maker.
  if ! setpriv --pdeathsig KILL \
      debootstrap --variant=minbase --include="$packages" "$suite" "$partial" "$mirror" \
      >"$cache/debootstrap.log" 2>&1 9>&-; then
    echo "debootstrap failed; its log is $cache/debootstrap.log:" >&2
    tail -n 20 "$cache/debootstrap.log" >&2
    exit 1
  fi
  rm -rf "$root"
  mv "$partial" "$root"
  trap - EXIT
fi
echo "$root"
