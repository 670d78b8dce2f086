#!/bin/sh
# VXI-11 clients (liblxi, pyvisa-py) ask the portmapper on port 111 for the core channel's port.
# Start rpcbind when nothing answers there; it stays up for the rest of the run. When the one
# started here does not come up, it is stopped again, so that its lock does not block the next
# try, and the reason is printed.
if rpcinfo -p 127.0.0.1 >/dev/null 2>&1; then
    exit 0
fi
fail() {
    echo "ensure_rpcbind: $*" >&2
    exit 1
}
command -v rpcbind >/dev/null 2>&1 || fail "rpcbind is not installed (Debian package rpcbind)"
# rpcbind looks up "sunrpc" there and never listens without it.
[ -r /etc/services ] || fail "/etc/services is missing (Debian package netbase); rpcbind cannot find its port"
mkdir -p /run/rpcbind
if [ -e /run/rpcbind.lock ] && ! pidof rpcbind >/dev/null 2>&1; then
    rm -f /run/rpcbind.lock # left by one that died
fi
# Without -f rpcbind forks; -f keeps it in the foreground here so that its pid is ours.
log=$(mktemp)
setsid rpcbind -f -w </dev/null >"$log" 2>&1 &
pid=$!
i=0
while [ $i -lt 50 ]; do
    if rpcinfo -p 127.0.0.1 >/dev/null 2>&1; then
        rm -f "$log"
        exit 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
    i=$((i + 1))
done
kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
why=$(cat "$log")
rm -f "$log"
fail "rpcbind did not come up on 127.0.0.1:111${why:+: $why}"
