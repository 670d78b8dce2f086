"""Finding instruments on a LAN that this test makes itself: VXI-11 broadcast and mDNS through
liblxi, merged.

Usage: lan_discovery_netns.py <discovery probe> <lxi helper> <sim harness>

The test re-runs itself inside new network and mount namespaces (so rpcbind, the simulator and
a private /run never meet the host's), makes a second namespace for the client joined by a veth
pair with addresses of its own, and runs the probe there. mDNS: a private system D-Bus, an
avahi-daemon on each side (the meter's publishes the services, with D-Bus off; the client's
answers liblxi over the private bus), each with its own configuration and /run/avahi-daemon.
Nothing reaches the host's interfaces, bus or daemons. Exit 77 (skip) when namespaces cannot be
made here.
"""
import tempfile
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


SERVICE = """<?xml version="1.0" standalone='no'?>
<!DOCTYPE service-group SYSTEM "avahi-service.dtd">
<service-group>
  <name>SourceBench voltmeter</name>
  <service><type>_vxi-11._tcp</type><port>{vxi11}</port></service>
  <service><type>_lxi._tcp</type><port>80</port></service>
  <service><type>_scpi-raw._tcp</type><port>{socket}</port></service>
  <service><type>_hislip._tcp</type><port>4880</port></service>
</service-group>
"""

AVAHI_CONF = """[server]
host-name={host}
use-ipv4=yes
use-ipv6=no
allow-interfaces={interface}
enable-dbus={dbus}
[publish]
disable-publishing={quiet}
publish-workstation=no
publish-hinfo=no
"""


def avahi(prefix, work, name, interface, dbus, services=None):
    """An avahi-daemon in a mount namespace of its own: its own pid file and service files."""
    conf = os.path.join(work, f"{name}.conf")
    with open(conf, "w") as out:
        out.write(AVAHI_CONF.format(host=name, interface=interface, dbus="yes" if dbus else "no",
                                    quiet="no" if services else "yes"))
    services_dir = os.path.join(work, f"{name}-services")
    os.makedirs(services_dir, exist_ok=True)
    if services:
        with open(os.path.join(services_dir, "meter.service"), "w") as out:
            out.write(services)
    script = ("mount -t tmpfs tmpfs /run/avahi-daemon && "
              f"mount --bind {services_dir} /etc/avahi/services && "
              f"exec avahi-daemon -f {conf} --no-drop-root --no-chroot --no-rlimits")
    os.makedirs("/run/avahi-daemon", exist_ok=True)
    return subprocess.Popen([*prefix, "unshare", "-m", "--propagation", "private", "sh", "-c",
                             script], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wait_for_avahi_on_bus():
    for _ in range(100):
        state = subprocess.run(["dbus-send", "--system", "--print-reply",
                                "--dest=org.freedesktop.Avahi", "/",
                                "org.freedesktop.Avahi.Server.GetState"],
                               capture_output=True, text=True)
        if state.returncode == 0 and "int32 2" in state.stdout:
            return
        time.sleep(0.1)
    sys.exit("the client's avahi-daemon did not come up on the private bus")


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

            socket_port = int(words[1])
            daemons = []
            work = tempfile.mkdtemp(prefix="sourcebench-mdns-")
            os.makedirs("/run/dbus", exist_ok=True)
            daemons.append(subprocess.Popen(["dbus-daemon", "--system", "--nofork",
                                             "--nopidfile"], stderr=subprocess.DEVNULL))
            for _ in range(50):
                if os.path.exists("/run/dbus/system_bus_socket"):
                    break
                time.sleep(0.1)
            daemons.append(avahi([], work, "sbmeter", "sbv0", False,
                                 SERVICE.format(vxi11=vxi11_port, socket=socket_port)))
            daemons.append(avahi(client, work, "sbclient", "sbv1", True))
            try:
                wait_for_avahi_on_bus()
                # The meter's side announces its services once its host name is its own.
                time.sleep(2)
                done = subprocess.run([*client, probe, helper, "9000"], capture_output=True,
                                      text=True, timeout=60)
            finally:
                for daemon in reversed(daemons):
                    daemon.terminate()
                    daemon.wait(timeout=10)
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
            for announced in (f"TCPIP::{SERVER_ADDRESS}::{socket_port}::SOCKET",
                              f"TCPIP::{SERVER_ADDRESS}::hislip0::INSTR"):
                if [f[0] for f in found].count(announced) != 1:
                    sys.exit(f"expected {announced} once from mDNS, found {found}")
        finally:
            sim.stdin.close()
            sim.wait(timeout=10)
    finally:
        rpcbind.terminate()
        rpcbind.wait(timeout=10)
        subprocess.run(["ip", "netns", "delete", CLIENT_NS])
    print("found the simulated voltmeter by VXI-11 broadcast and by mDNS, once each")


def main():
    probe, helper, harness = sys.argv[1:4]
    if os.environ.get("SOURCEBENCH_IN_NAMESPACE") == "1":
        inside(probe, helper, harness)
        return
    if os.geteuid() != 0:
        skip("making network namespaces needs root")
    for tool in ("unshare", "ip", "rpcbind", "rpcinfo", "avahi-daemon", "dbus-daemon",
                 "dbus-send"):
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
