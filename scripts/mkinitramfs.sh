#!/bin/sh
set -e
mkdir -p "$1"
(cd "$1" && find . | cpio -o -H newc --quiet) | gzip -9n > "$2"
