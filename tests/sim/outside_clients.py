"""The simulated meters answer clients we did not write: pyvisa-py and lxi-tools.

Usage: outside_clients.py pyvisa|lxi <sim harness>
"""
import subprocess
import sys

VOLTS = 1.25


def start_harness(path):
    harness = subprocess.Popen([path, "--vxi11", "--volts", str(VOLTS)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    words = harness.stdout.readline().split()
    if not words or words[0] != "ready":
        harness.kill()
        sys.exit("harness did not start")
    volt, amp, vxi11, registered = (int(w) for w in words[1:5])
    if not registered:
        harness.kill()
        sys.exit("VXI-11 server not registered with rpcbind")
    return harness, volt, amp


def check_reading(text, where):
    value = float(text.strip())
    if abs(value - VOLTS) > 1e-3:
        sys.exit(f"{where}: reading {text!r}, expected about {VOLTS}")


def with_pyvisa(volt, amp):
    import pyvisa
    rm = pyvisa.ResourceManager("@py")
    for name in (f"TCPIP::127.0.0.1::{volt}::SOCKET", "TCPIP::127.0.0.1::inst0::INSTR"):
        meter = rm.open_resource(name, read_termination="\n", write_termination="\n",
                                 timeout=3000)
        idn = meter.query("*IDN?")
        if not idn.startswith("SourceBench,"):
            sys.exit(f"{name}: *IDN? gave {idn!r}")
        check_reading(meter.query("MEAS:VOLT:DC? 10,0.001"), name)
        meter.write("MEAS:VOLT:DC? 10,1e-9")
        error = meter.query("SYST:ERR?")
        if not error.startswith("-222,"):
            sys.exit(f"{name}: SYST:ERR? after a bad resolution gave {error!r}")
        meter.close()
    ammeter = rm.open_resource(f"TCPIP::127.0.0.1::{amp}::SOCKET", read_termination="\n",
                               write_termination="\n", timeout=3000)
    if "ammeter" not in ammeter.query("*IDN?"):
        sys.exit("ammeter socket: wrong *IDN?")
    ammeter.close()
    rm.close()


def with_lxi(volt, _amp):
    def lxi(*args):
        done = subprocess.run(["lxi", "scpi", "-a", "127.0.0.1", *args], capture_output=True,
                              text=True, timeout=30)
        if done.returncode != 0:
            sys.exit(f"lxi {args}: exit {done.returncode}: {done.stderr}")
        return done.stdout
    for mode in (["-r", "-p", str(volt)], []):
        idn = lxi(*mode, "*IDN?")
        if not idn.startswith("SourceBench,"):
            sys.exit(f"lxi {mode}: *IDN? gave {idn!r}")
        check_reading(lxi(*mode, "MEAS:VOLT:DC? 10,0.001"), f"lxi {mode}")


def main():
    client, path = sys.argv[1], sys.argv[2]
    harness, volt, amp = start_harness(path)
    try:
        {"pyvisa": with_pyvisa, "lxi": with_lxi}[client](volt, amp)
    finally:
        harness.stdin.close()
        harness.wait(timeout=30)
    print(f"{client}: the simulated meters answered correctly")


if __name__ == "__main__":
    main()
