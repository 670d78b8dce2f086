#!/usr/bin/env bash
# Lays out bin/ and libexec/sourcebench/ as cmake/install.cmake does and checks that a program
# in bin/ finds the LAN search helper there, and that without it the path is empty.
# Usage: helper_in_installed_layout.sh <discovery_probe> <sourcebench-lxi-discover>
set -euo pipefail
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
mkdir -p "$prefix/bin" "$prefix/libexec/sourcebench"
cp "$1" "$prefix/bin/probe"
[ -z "$("$prefix/bin/probe" --helper-path)" ] || { echo "found a helper that is not there" >&2; exit 1; }
cp "$2" "$prefix/libexec/sourcebench/sourcebench-lxi-discover"
found=$("$prefix/bin/probe" --helper-path)
[ "$found" = "$prefix/bin/../libexec/sourcebench/sourcebench-lxi-discover" ] ||
    [ "$found" = "$prefix/libexec/sourcebench/sourcebench-lxi-discover" ] ||
    { echo "helper path: '$found'" >&2; exit 1; }
