#!/bin/sh
# Installs what the build and the tests need from Debian's packages. A fast
# no-op when everything is there; without root it prints what to run.
set -e

packages="cmake ninja-build g++ g++-multilib qemu-system-x86 qemu-user xz-utils cpio gzip
	googletest python3 liblzma-dev:i386 zlib1g-dev:i386 libbz2-dev:i386
	ovmf-ia32 mtools dosfstools e2fsprogs fdisk gdisk"

missing=""
for p in $packages; do
	if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
		missing="$missing $p"
	fi
done
[ -z "$missing" ] && exit 0

need_i386=""
dpkg --print-foreign-architectures | grep -qx i386 || need_i386=yes

if [ "$(id -u)" != 0 ]; then
	echo "Missing packages:$missing" >&2
	echo "Run as root:" >&2
	[ -n "$need_i386" ] && echo "  dpkg --add-architecture i386" >&2
	echo "  apt-get update && apt-get install -y$missing" >&2
	exit 1
fi

echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
if [ -n "$need_i386" ]; then
	dpkg --add-architecture i386
	apt-get update -qq
fi
apt-get install -y -qq --no-install-recommends $missing >/dev/null
