#!/bin/sh
# Puts Debian's static i386 busybox at OUTPUT, fetched with the package tools
# once per package version and kept in a cache outside the repository.
#   fetch-busybox.sh OUTPUT
#   OMVEK_CACHE   cache directory (default: $XDG_CACHE_HOME/omvek or ~/.cache/omvek)
# The cache lives outside the build directory so that a fresh clone (CI)
# reuses what an earlier build fetched. Without network the cached copy of
# any version serves.
set -e
out=$1
[ -n "$out" ] || { echo "usage: fetch-busybox.sh OUTPUT" >&2; exit 2; }
pkg=busybox-static:i386
cache=${OMVEK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/omvek}
mkdir -p "$cache"

candidate() {
	apt-cache policy "$pkg" 2>/dev/null | sed -n 's/^ *Candidate: *//p' | grep -v '^(none)$' || true
}

version=$(candidate)
if [ -z "$version" ] && [ "$(id -u)" = 0 ]; then
	# i386 package lists are missing until the architecture is added and
	# the lists are read again.
	dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
	apt-get update -qq >/dev/null 2>&1 || true
	version=$(candidate)
fi

if [ -n "$version" ]; then
	key=$(printf '%s' "$version" | tr ':+~' '_._')
	dir=$cache/busybox-static-$key
	if [ ! -x "$dir/busybox" ]; then
		tmp=$(mktemp -d "$cache/fetch.XXXXXX")
		trap 'rm -rf "$tmp"' EXIT
		# apt's sandbox user cannot write into a private directory.
		chmod 0777 "$tmp"
		if (cd "$tmp" && apt-get download -qq "$pkg=$version" >/dev/null 2>&1); then
			dpkg-deb -x "$tmp"/*.deb "$tmp/x"
			mkdir -p "$dir"
			cp "$tmp/x/bin/busybox" "$dir/busybox.tmp"
			chmod 0755 "$dir/busybox.tmp"
			mv "$dir/busybox.tmp" "$dir/busybox"
		fi
	fi
fi

# The wanted version, or else the newest one cached.
src=""
[ -n "$version" ] && [ -x "$cache/busybox-static-$key/busybox" ] && src=$cache/busybox-static-$key/busybox
if [ -z "$src" ]; then
	src=$(ls -d "$cache"/busybox-static-*/busybox 2>/dev/null | sort -V | tail -n 1)
fi
if [ -z "$src" ]; then
	echo "fetch-busybox.sh: could not fetch $pkg and none is cached in $cache" >&2
	exit 1
fi
mkdir -p "$(dirname "$out")"
cp "$src" "$out.tmp"
mv "$out.tmp" "$out"
