#!/bin/sh
# Makes an initial RAM file system: a gzip'd "newc" cpio archive of a staging
# directory filled from the arguments.
#   mkinitramfs.sh OUTPUT STAGING [DEST=SOURCE ...]
# Each SOURCE (a file, or a directory whose contents are copied) goes to
# DEST inside the archive; a DEST ending in "/" is a directory that receives
# it under its own name. The staging directory is made afresh; names go in
# sorted, every member owned by root.
set -e
out=$1
stage=$2
shift 2
rm -rf "$stage"
mkdir -p "$stage"
for arg in "$@"; do
	dest=${arg%%=*}
	src=${arg#*=}
	case $dest in
	*/)
		mkdir -p "$stage/$dest"
		cp -R "$src" "$stage/$dest"
		;;
	*)
		mkdir -p "$(dirname "$stage/$dest")"
		if [ -d "$src" ]; then
			mkdir -p "$stage/$dest"
			cp -R "$src/." "$stage/$dest"
		else
			cp "$src" "$stage/$dest"
		fi
		;;
	esac
done
(cd "$stage" && find . -mindepth 1 | LC_ALL=C sort |
	cpio -o -H newc --quiet --owner=0:0 --reproducible) | gzip -9n > "$out.tmp"
mv "$out.tmp" "$out"
