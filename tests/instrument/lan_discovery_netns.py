"""Finding instruments on a LAN that this test makes itself: VXI-11 broadcast through liblxi.

Usage: lan_discovery_netns.py <discovery probe> <lxi helper> <sim harness>

The test re-runs itself inside new network and mount namespaces (so rpcbind, the simulator and
a private /run never meet the host's), makes a second namespace for the client joined by a veth
pair with addresses of its own, and runs the probe there. Nothing reaches the host's interfaces.
Exit 77 (skip) when namespaces cannot be made here.
"""
import os
import socket
import subprocess
import sys
import threading
import time

SERVER_ADDRESS = "10.77.0.1"
CLIENT_ADDRESS = "10.77.0.2"
CLIENT_NS = "sbdiscover"


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(77)


def run(*args):
    subprocess.run(args, check=True)


def forward(listener, target_port):
    """Carries connections to the server's LAN address on to the simulator on loopback."""
    def pump(a, b):
        try:
            while data := a.recv(65536):
                b.sendall(data)
        except OSError:
            pass
        finally:
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    while True:
        client, _ = listener.accept()
        upstream = socket.create_connection(("127.0.0.1", target_port))
        threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
        threading.Thread(target=pump, args=(upstream, client), daemon=True).start()


def inside(probe, helper, harness):
    run("mount", "-t", "tmpfs", "tmpfs", "/run")
    os.makedirs("/run/rpcbind", exist_ok=True)
    os.makedirs("/run/netns", exist_ok=True)
    run("ip", "link", "set", "lo", "up")
    run("ip", "netns", "add", CLIENT_NS)
    run("ip", "link", "add", "sbv0", "type", "veth", "peer", "name", "sbv1", "netns", CLIENT_NS)
    run("ip", "addr", "add", f"{SERVER_ADDRESS}/24", "broadcast", "10.77.0.255", "dev", "sbv0")
    run("ip", "link", "set", "sbv0", "up")
    client = ["ip", "netns", "exec", CLIENT_NS]
    run(*client, "ip", "addr", "add", f"{CLIENT_ADDRESS}/24", "broadcast", "10.77.0.255", "dev",
        "sbv1")
    run(*client, "ip", "link", "set", "sbv1", "up")
    run(*client, "ip", "link", "set", "lo", "up")

    rpcbind = subprocess.Popen(["rpcbind", "-f"])
    try:
        for _ in range(50):
            if subprocess.run(["rpcinfo", "-p", "127.0.0.1"], capture_output=True).returncode == 0:
                break
            time.sleep(0.1)
        else:
            sys.exit("rpcbind did not come up inside the namespace")
        sim = subprocess.Popen([harness, "--vxi11"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
        try:
            words = sim.stdout.readline().split()
            if len(words) < 5 or words[0] != "ready" or words[4] != "1":
                sys.exit(f"simulator not ready and registered: {words}")
            vxi11_port = int(words[3])
            listener = socket.socket()
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((SERVER_ADDRESS, vxi11_port))
            listener.listen(8)
            threading.Thread(target=forward, args=(listener, vxi11_port), daemon=True).start()

            done = subprocess.run([*client, probe, helper, "6000"], capture_output=True,
                                  text=True, timeout=60)
            print(done.stdout, end="")
            found = [line.split("\t") for line in done.stdout.splitlines()]
            wanted = f"TCPIP::{SERVER_ADDRESS}::INSTR"
            hits = [f for f in found if f[0] == wanted]
            if len(hits) != 1:
                sys.exit(f"expected {wanted} once, found {found}")
            if "SourceBench" not in hits[0][1] or "voltmeter" not in hits[0][1]:
                sys.exit(f"{wanted}: description {hits[0][1]!r} is not the voltmeter's *IDN?")
            if any(CLIENT_ADDRESS in f[0] or "127.0.0.1" in f[0] for f in found):
                sys.exit(f"the client found itself: {found}")
        finally:
            sim.stdin.close()
            sim.wait(timeout=10)
    finally:
        rpcbind.terminate()
        rpcbind.wait(timeout=10)
        subprocess.run(["ip", "netns", "delete", CLIENT_NS])
    print("found the simulated voltmeter by VXI-11 broadcast")


def main():
    probe, helper, harness = sys.argv[1:4]
    if os.environ.get("SOURCEBENCH_IN_NAMESPACE") == "1":
        inside(probe, helper, harness)
        return
    if os.geteuid() != 0:
        skip("making network namespaces needs root")
    for tool in ("unshare", "ip", "rpcbind", "rpcinfo"):
        if subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True).returncode:
            print(f"{tool} is missing")
            sys.exit(1 if os.environ.get("CI") == "true" else 77)
    if subprocess.run(["unshare", "-n", "-m", "true"], capture_output=True).returncode != 0:
        skip("this machine does not allow new network namespaces")
    env = dict(os.environ, SOURCEBENCH_IN_NAMESPACE="1")
    done = subprocess.run(["unshare", "-n", "-m", "--propagation", "private", sys.executable,
                           *sys.argv], env=env, timeout=120)
    sys.exit(done.returncode)


main()
