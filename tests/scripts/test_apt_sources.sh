#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# host_apt_sources turns deb822 and one-line apt sources into the one-line entries handed to
# mmdebstrap: every URI with every suite, deb-src, disabled and commented sources left out,
# continuation lines and bracketed options handled.
set -euo pipefail
source "$1"
etc=$(mktemp -d)
trap 'rm -rf "$etc"' EXIT
failures=0
check() { # name, expected output
    local got
    got=$(host_apt_sources "$etc")
    if [ "$got" != "$2" ]; then
        printf 'FAILED %s\n--- expected\n%s\n--- got\n%s\n' "$1" "$2" "$got"
        failures=$((failures + 1))
    else
        echo "passed $1"
    fi
}

mkdir -p "$etc/sources.list.d"
cat >"$etc/sources.list.d/debian.sources" <<'SOURCES'
Types: deb
# a mirror note
URIs: http://mirror.test/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb deb-src
URIs: http://mirror.test/debian-security
Suites: bookworm-security
Components: main contrib

Types: deb-src
URIs: http://mirror.test/debian
Suites: bookworm
Components: main

Types: deb
Enabled: no
URIs: http://disabled.test/debian
Suites: bookworm
Components: main

types:deb
uris: http://a.test/debian
 http://b.test/debian
suites: trixie
components: main
SOURCES
check "deb822" "deb http://mirror.test/debian bookworm main
deb http://mirror.test/debian bookworm-updates main
deb http://mirror.test/debian-security bookworm-security main contrib
deb http://a.test/debian trixie main
deb http://b.test/debian trixie main"

rm "$etc/sources.list.d/debian.sources"
cat >"$etc/sources.list" <<'LIST'
# deb http://commented.test/debian bookworm main
deb [signed-by=/usr/share/keyrings/x.gpg arch=amd64] http://mirror.test/debian bookworm main non-free-firmware
deb-src http://mirror.test/debian bookworm main
	deb   http://mirror.test/debian-security   bookworm-security main # with a note
LIST
check "one-line" "deb http://mirror.test/debian bookworm main non-free-firmware
deb http://mirror.test/debian-security bookworm-security main"

rm "$etc/sources.list"
check "none" ""
[ "$failures" = 0 ]
