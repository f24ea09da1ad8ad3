#!/bin/sh
# Fetches Debian's i386 procps (ps, free, vmstat, pmap, uptime) with the
# shared libraries and dynamic loader they need, and unpacks the parts the
# guest runs into a cache outside git:
#   fetch-procps.sh BUILD_DIR
# leaves BUILD_DIR/procps-i386/root with bin/, lib/ and lib/i386-linux-gnu/.
# apt works on a private state directory, so the machine's own package
# lists and architectures are left alone. Exits non-zero when the packages
# cannot be had (no network); the boot case then reports itself skipped.
set -e
build=$1
top=$build/procps-i386
root=$top/root
[ -x "$root/bin/ps" ] && exit 0
state=$top/apt
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$top/debs"
apt_opts="-o Dir::State=$state -o Dir::State::Lists=$state/lists -o Dir::Cache=$state/cache
	-o Dir::State::status=/dev/null -o APT::Architecture=i386 -o APT::Architectures=i386
	-o Debug::NoLocking=1 -o APT::Sandbox::User=root"
# shellcheck disable=SC2086
apt-get -q $apt_opts update >/dev/null
packages="procps libproc2-0 libc6 libncursesw6 libtinfo6 libsystemd0 libcap2 libgcrypt20
	libgpg-error0 liblz4-1 liblzma5 libzstd1"
# shellcheck disable=SC2086
(cd "$top/debs" && apt-get -q $apt_opts download $packages >/dev/null)
unpack=$top/unpack
rm -rf "$unpack" "$root.tmp"
mkdir -p "$unpack" "$root.tmp/bin" "$root.tmp/lib/i386-linux-gnu"
for deb in "$top"/debs/*.deb; do
	dpkg-deb -x "$deb" "$unpack"
done
for tool in bin/ps usr/bin/free usr/bin/vmstat usr/bin/pmap usr/bin/uptime; do
	cp "$unpack/$tool" "$root.tmp/bin/"
done
# The libraries by their run-time names, links followed.
for lib in "$unpack"/lib/i386-linux-gnu/*.so.* "$unpack"/usr/lib/i386-linux-gnu/*.so.*; do
	case $lib in *.so.*.*) continue ;; esac
	cp -L "$lib" "$root.tmp/lib/i386-linux-gnu/"
done
cp -L "$unpack/lib/ld-linux.so.2" "$root.tmp/lib/ld-linux.so.2"
rm -rf "$root"
mv "$root.tmp" "$root"
rm -rf "$unpack"
