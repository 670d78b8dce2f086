#!/bin/sh
# VXI-11 clients (liblxi, pyvisa-py) ask the portmapper on port 111 for the core channel's port.
# Start rpcbind when nothing answers there; it stays up for the rest of the run.
if rpcinfo -p 127.0.0.1 >/dev/null 2>&1; then
    exit 0
fi
command -v rpcbind >/dev/null 2>&1 || { echo "rpcbind is not installed (Debian package rpcbind)" >&2; exit 1; }
mkdir -p /run/rpcbind
rpcbind -w || rpcbind || exit 1
i=0
while [ $i -lt 50 ]; do
    rpcinfo -p 127.0.0.1 >/dev/null 2>&1 && exit 0
    sleep 0.1
    i=$((i + 1))
done
echo "rpcbind did not come up on 127.0.0.1:111" >&2
exit 1
