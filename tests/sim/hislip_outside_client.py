"""The simulated meters' HiSLIP server answers a HiSLIP client no one here wrote: pyvisa-py 0.7
with pyvisa 1.14 from the next Debian release, fetched by scripts/deps into build-peers/.

Usage: hislip_outside_client.py <sim harness> <peers folder>
Exit 77 (skip) when the archive could not be reached; without scripts/deps having run at all,
a skip under CI=true is a failure.
"""
import os
import subprocess
import sys

VOLTS = 1.25
SKIP = 77
FAULTS = ("none", "fragmented", "small-max-message", "overlapped")


def peer_path(peers):
    here = os.path.join(peers, "pyvisa-trixie")
    if os.path.exists(os.path.join(here, ".complete")):
        return os.path.join(here, "usr", "lib", "python3", "dist-packages")
    reason_file = os.path.join(peers, "pyvisa-trixie.unavailable")
    if os.path.exists(reason_file):
        with open(reason_file) as f:
            print(f"SKIP: pyvisa-py 0.7 cannot be had on this machine: {f.read().strip()}")
        sys.exit(SKIP)
    message = f"pyvisa-py 0.7 is not in {here}: run scripts/deps"
    if os.environ.get("CI") == "true":
        sys.exit(message)
    print(f"SKIP: {message}")
    sys.exit(SKIP)


def start_harness(path, fault):
    harness = subprocess.Popen([path, "--volts", str(VOLTS), "--hislip-fault", fault],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    words = harness.stdout.readline().split()
    if len(words) < 6 or words[0] != "ready":
        harness.kill()
        sys.exit("harness did not start")
    return harness, int(words[5])


def check(condition, what):
    if not condition:
        sys.exit(what)


def talk(port, fault):
    import pyvisa
    check(pyvisa.__version__.startswith("1.14"), f"pyvisa {pyvisa.__version__} found, not 1.14")
    rm = pyvisa.ResourceManager("@py")
    name = f"TCPIP::127.0.0.1::hislip0,{port}::INSTR"
    meter = rm.open_resource(name, read_termination="\n", write_termination="\n", timeout=3000)
    where = f"{fault}: {name}"
    idn = meter.query("*IDN?")
    check(idn.startswith("SourceBench,") and "voltmeter" in idn, f"{where}: *IDN? gave {idn!r}")
    reading = float(meter.query("MEAS:VOLT:DC? 10,0.001"))
    check(abs(reading - VOLTS) < 1e-3, f"{where}: reading {reading}, expected about {VOLTS}")
    # Longer than the small maximum message size: pyvisa-py splits it, the server joins it.
    error = meter.query("*CLS;" * 30 + "SYST:ERR?")
    check(error.startswith("+0,"), f"{where}: long command gave {error!r}")
    meter.write("MEAS:VOLT:DC? 10,1e-9")
    error = meter.query("SYST:ERR?")
    check(error.startswith("-222,"), f"{where}: SYST:ERR? after a bad resolution gave {error!r}")
    # AsyncDeviceClear ... DeviceClearAcknowledge. pyvisa-py 0.7 takes the next message on the
    # synchronous channel for the acknowledgement, so it clears with no answer pending (our own
    # client passes over such an answer; see test_hislip.cpp).
    meter.clear()
    idn = meter.query("*IDN?")
    check("voltmeter" in idn, f"{where}: after device clear *IDN? gave {idn!r}")
    meter.close()
    ammeter = rm.open_resource(f"TCPIP::127.0.0.1::hislip1,{port}::INSTR",
                               read_termination="\n", write_termination="\n", timeout=3000)
    check("ammeter" in ammeter.query("*IDN?"), f"{fault}: hislip1 is not the ammeter")
    ammeter.close()
    rm.close()


def main():
    harness_path = sys.argv[1]
    peers = os.environ.get("SOURCEBENCH_PEERS") or sys.argv[2]
    sys.path.insert(0, peer_path(peers))
    for fault in FAULTS:
        harness, port = start_harness(harness_path, fault)
        try:
            talk(port, fault)
        finally:
            harness.stdin.close()
            harness.wait(timeout=10)
        print(f"pyvisa-py HiSLIP against the simulator ({fault}): ok")


if __name__ == "__main__":
    main()
