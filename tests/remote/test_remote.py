#!/usr/bin/env python3
"""The remote-control port of the real program on the simulated bench: the command table
through pyvisa-py, bad input through a raw socket, loopback-only binding, one client at a
time, and the README's example as printed. Usage: test_remote.py TestCaseName"""
import os
import re
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import pyvisa

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from remote_bench import Program, Simulator, frame_setpoint  # noqa: E402

MEASUREMENT_REQUEST = 131072


class ClosedPort:
    """A loopback port that refuses connections: bound and never listening."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def resource(self):
        return "TCPIP0::127.0.0.1::%d::SOCKET" % self.port


def wait_until(predicate, limit, what):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise AssertionError("not within %s s: %s" % (limit, what))


class CommandTable(unittest.TestCase):
    """Open, a sweep with its points against what the board was sent, refusals, the queue."""

    def setUp(self):
        self.sim = Simulator()
        self.program = Program(self.sim)
        self.rm = pyvisa.ResourceManager("@py")
        self.bench = self.rm.open_resource(self.program.resource(), read_termination="\n",
                                           write_termination="\n", timeout=10000)
        self.log = tempfile.NamedTemporaryFile(prefix="sourcebench-remote-log-", suffix=".txt",
                                               delete=False).name

    def tearDown(self):
        self.bench.close()
        self.program.stop()
        self.sim.stop()
        os.unlink(self.log)

    def errors(self):
        """Every queued error, oldest first, until the queue says it is empty."""
        found = []
        while True:
            answer = self.bench.query("SYST:ERR?")
            if answer == '0,"No error"':
                return found
            found.append(answer)
            self.assertLess(len(found), 40, found)

    def assert_refused(self, command, code):
        self.bench.write(command)
        queued = self.errors()
        self.assertEqual(len(queued), 1, (command, queued))
        self.assertTrue(queued[0].startswith("%d," % code), (command, queued))

    def test_session(self):
        bench = self.bench
        self.assertRegex(bench.query("*IDN?"), r"^SourceBench,SourceBench,[^,]+,\d+\.\d+$")
        self.assertEqual(bench.query("syst:err?"), '0,"No error"')

        # A failed Open queues the box's own text, and the port goes on answering.
        closed = ClosedPort()
        bench.write('CONF:VMET "%s"' % closed.resource())
        bench.write('CONFigure:AMETer "%s"' % self.sim.values["SOURCEBENCH_AMMETER"])
        bench.write("CONN:OPEN")
        self.assertEqual(self.errors(), ['-200,"Cannot connect to voltmeter"'])
        self.assertEqual(bench.query("CONN:STAT?"), "0")

        # The queue keeps its order and each entry once.
        bench.write("SOUR:BOGUS 1")
        bench.write("SOUR:SETP 131072")
        bench.write("CONF:PORT 257")
        self.assertEqual([e.split(",")[0] for e in self.errors()], ["-113", "-222", "-222"])

        bench.write('CONF:VMET "%s"' % self.sim.values["SOURCEBENCH_VOLTMETER"])
        self.assertEqual(bench.query("CONF:VMET?"),
                         '"%s"' % self.sim.values["SOURCEBENCH_VOLTMETER"])
        self.assertEqual(bench.query("CONF:PORT?"), "3")
        bench.write("CONN:OPEN")
        self.assertEqual(self.errors(), [])
        self.assertEqual(bench.query("CONN:STAT?"), "1")
        self.assert_refused("CONN:OPEN", -221)

        # The write button: the board gets the set-point frame.
        bench.write("SOUR:SETP 1000")
        self.assertEqual(bench.query("SOUR:SETP?"), "1000")
        wait_until(lambda: 1000 in self.setpoints_sent(), 5, "set-point 1000 sent")
        dac, adc, voltage, current = bench.query("MEAS?").split(",")
        self.assertEqual(dac, "1000")
        self.assertRegex(adc, r"^-?\d+$")
        float(voltage)
        float(current)

        # A second LOG:OPEN closes the first log, as the Log button does.
        first_log = self.log + ".first.txt"
        bench.write('LOG:OPEN "%s"' % first_log)
        self.assertEqual(bench.query("LOG?"), '"%s"' % first_log)
        bench.write("LOG:OPEN '%s'" % self.log)
        self.assertEqual(self.errors(), [])
        self.assertEqual(bench.query("LOG?"), '"%s"' % self.log)

        frames_before = len(self.setpoints_sent())
        bench.write("SWE:STAR 0")
        bench.write("SWEep:STEP 5000")
        bench.write("SWE:FIN 10000")
        bench.write("SWE:AUTO ON")
        bench.write("SWE:RUN ON")
        self.assertEqual(self.errors(), [])
        self.assertRegex(bench.query("SWE:STAT?"), r"^RUNNING,\d,3$")
        # Dimmed controls and sweep settings: refused whole while the sweep runs.
        for command in ("SWE:STAR 1", "SWE:FIN 5", "SWE:AUTO OFF", "SOUR:SETP 5", "SYST:QUIT",
                        "CONN:OPEN", "CONN:CLOS", "SWE:RUN ON"):
            self.assert_refused(command, -221)
        self.assertEqual(bench.query("SWE:STAR?"), "0")
        self.assertEqual(bench.query("SWE:FIN?"), "10000")
        wait_until(lambda: bench.query("SWE:STAT?").startswith("IDLE"), 20, "the sweep ends")
        self.assertEqual(bench.query("SWE:STAT?"), "IDLE,3")
        self.assertEqual(bench.query("DATA:COUN?"), "3")

        points = [p.split(",") for p in bench.query("DATA? 0,3").split(";")]
        self.assertEqual([p[0] for p in points], ["0", "1", "2"])
        self.assertEqual(self.setpoints_sent()[frames_before:], [0, 5000, 10000])
        self.assertEqual([p[1:3] for p in points], self.board_reports()[-3:])
        volt, amp = self.meter_answers("volt")[-3:], self.meter_answers("amp")[-3:]
        self.assertEqual([p[3] for p in points], volt)
        self.assertEqual([p[4] for p in points], amp)
        # The log holds the same points.
        with open(self.log) as log:
            lines = [line.split(" ")[:4] for line in log.read().splitlines()]
        self.assertEqual(lines, [p[1:5] for p in points])
        with open(first_log) as log:
            self.assertEqual(log.read(), "")
        os.unlink(first_log)

        self.assertEqual(bench.query("DATA? 2,10"), ",".join(points[2]))
        self.assertEqual(bench.query("DATA? 3,1"), "")
        for command, code in (("DATA? 4,1", -222), ("DATA? 0,1001", -222), ("DATA? 1", -100),
                              ("DATA?", -100), ("DATA? a,1", -100)):
            bench.write(command)
            self.assertEqual([e.split(",")[0] for e in self.errors()], [str(code)], command)

        bench.write("LOG:CLOS")
        self.assertEqual(bench.query("LOG?"), '""')
        self.assert_refused("LOG:CLOS", -221)
        bench.write('LOG:OPEN "/nonexistent-folder/run.txt"')
        self.assertEqual(self.errors(),
                         ['-200,"file opening failed: No such file or directory"'])

        bench.write("CONN:CLOS")
        self.assertEqual(bench.query("CONN:STAT?"), "0")
        # A refused query answers nothing: its reason is in the queue.
        self.assert_refused("MEAS?", -221)
        bench.write("SYST:QUIT")
        self.assertEqual(self.program.wait(), 0)

    def test_open_that_waits_for_a_silent_host(self):
        # A HiSLIP host whose connection the kernel completes and nobody answers: the open
        # waits out its 2 s. CONN:OPEN is done when the Open ends, with its failure queued as
        # before; the panel's loop goes on meanwhile, so a second client is turned away at once.
        bench = self.bench
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)
        try:
            bench.write('CONF:VMET "TCPIP0::127.0.0.1::hislip0,%d::INSTR"'
                        % silent.getsockname()[1])
            bench.write('CONF:AMET "%s"' % self.sim.values["SOURCEBENCH_AMMETER"])
            started = time.monotonic()
            bench.write("CONN:OPEN")
            time.sleep(0.5)
            other = socket.create_connection(("127.0.0.1", self.program.port), timeout=1)
            self.assertEqual(other.recv(10), b"")
            other.close()
            self.assertEqual(self.errors(), ['-200,"Cannot connect to voltmeter"'])
            self.assertGreaterEqual(time.monotonic() - started, 1.9)
            self.assertEqual(bench.query("CONN:STAT?"), "0")
        finally:
            silent.close()
        bench.write('CONF:VMET "%s"' % self.sim.values["SOURCEBENCH_VOLTMETER"])
        bench.write("CONN:OPEN")
        self.assertEqual(bench.query("CONN:STAT?"), "1")
        self.assertEqual(self.errors(), [])

    def setpoints_sent(self):
        frames = [frame_setpoint(p) for who, direction, p in self.sim.exchanges()
                  if who == "board" and direction == "rx"]
        return [f for f in frames if f != MEASUREMENT_REQUEST]

    def board_reports(self):
        reports = []
        for who, direction, payload in self.sim.exchanges():
            if who == "board" and direction == "tx":
                match = re.match(r"A(-?\d+) D(-?\d+)", payload)
                reports.append([match.group(2), match.group(1)])
        return reports

    def meter_answers(self, meter):
        return [p.replace("\\n", "") for who, direction, p in self.sim.exchanges()
                if who == meter and direction == "tx" and not p.startswith("SourceBench")]


class BadInput(unittest.TestCase):
    """Each bad line gets one error in the queue; the connection stays and answers."""

    CASES = [
        # (what is sent, the error it queues, or None for none)
        (b"FOO:BAR?\n", -113),
        (b"*IDN\n", -113),
        (b"SWE:STAR:X 1\n", -113),
        (b"SWE:STAR abc\n", -100),
        (b"SWE:STAR\n", -100),
        (b"SWE:STAR 1.5\n", -100),
        (b"SWE:STAR 99999999999\n", -222),
        (b"SWE:AUTO MAYBE\n", -100),
        (b"*IDN? extra\n", -100),
        (b"SOUR:SETP 1;SOUR:SETP 2\n", -100),
        (b'CONF:VMET "unterminated\n', -100),
        (b"CONF:VMET unquoted\n", -100),
        (b'CONF:VMET "' + b"A" * 64 + b'"\n', -222),
        (b"SWE:\x00STAR 1\n", -100),
        (b"\xff\xfe\x01\x02\n", -100),
        (b"A" * 257 + b"\n", -100),
        (b"A" * 200000 + b"\n", -100),
        (b"\n", None),
        (b"   \r\n", None),
        (b"SWE:STAR 7\r\n", None),
    ]

    def setUp(self):
        self.program = Program()
        self.client = self.program.connect()

    def tearDown(self):
        self.client.close()
        self.program.stop()

    def test_each_bad_line_is_one_error(self):
        for sent, code in self.CASES:
            self.client.send(sent)
            answer = self.client.query("SYST:ERR?")
            if code is None:
                self.assertEqual(answer, '0,"No error"', sent[:40])
            else:
                self.assertTrue(answer.startswith("%d," % code), (sent[:40], answer))
                self.assertEqual(self.client.query("SYST:ERR?"), '0,"No error"', sent[:40])
        self.assertEqual(self.client.query("SWE:STAR?"), "7")
        # Exactly 256 bytes is a command.
        self.client.send("SWE:STAR " + " " * 243 + "8")
        self.assertEqual(self.client.query("SYST:ERR?"), '0,"No error"')
        self.assertEqual(self.client.query("SWE:STAR?"), "8")

    def test_client_that_leaves_mid_command(self):
        self.client.send(b"SWE:ST")
        self.client.close()
        flooder = self.program.connect()
        # Queries it never reads, then gone.
        flooder.send(b"*IDN?\n" * 20000)
        flooder.close()
        # The port may not have seen the last client go yet: until then a newcomer is closed.
        wait_until(self.reconnects, 10, "a new client is served")
        # The cut line was dropped, not run.
        self.assertEqual(self.last_error, '0,"No error"')
        self.assertIsNone(self.program.process.poll())

    def reconnects(self):
        try:
            client = self.program.connect()
        except OSError:
            return False
        try:
            client.sock.settimeout(1)
            if not client.query("*IDN?").startswith("SourceBench"):
                return False
            self.last_error = client.query("SYST:ERR?")
            return True
        except (ConnectionError, socket.timeout, OSError):
            return False
        finally:
            client.close()

    def test_client_that_stops_sending_still_gets_its_answers(self):
        # As `printf ... | nc -N` does: the commands, then the sending side shut; more answers
        # than the port keeps waiting at once, so some are still to come when it sees the end.
        queries = 5000
        self.client.send(b"SWE:STAR 5\nNO:SUCH\nSYST:ERR?\n" + b"*IDN?\n" * queries +
                         b"SWE:STAR?\nSWE:STAR 6")
        self.client.sock.shutdown(socket.SHUT_WR)
        received = b""
        while True:
            chunk = self.client.sock.recv(65536)
            if not chunk:
                break
            received += chunk
        lines = received.decode().split("\n")
        self.assertEqual(lines[0], '-113,"Undefined header"')
        self.assertEqual(sum(line.startswith("SourceBench,") for line in lines), queries)
        # Closed after the last answer; the cut last line was not run.
        self.assertEqual(lines[-2:], ["5", ""])

    def test_out_of_descriptors_the_port_rests_and_then_serves(self):
        # A newcomer the program cannot take for want of a descriptor must not wake its loop
        # again and again while it waits.
        self.assertTrue(self.client.query("*IDN?").startswith("SourceBench"))
        pid = self.program.process.pid
        with open("/proc/%d/maps" % pid) as maps:
            if "libubsan" in maps.read():
                self.skipTest("the undefined-behaviour checker needs descriptors of its own")
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (len(os.listdir("/proc/%d/fd" % pid)), hard))
        try:
            second = socket.create_connection(("127.0.0.1", self.program.port), timeout=5)
            time.sleep(0.3)
            busy = cpu_seconds(pid)
            time.sleep(1)
            busy = cpu_seconds(pid) - busy
            self.assertTrue(self.client.query("*IDN?").startswith("SourceBench"))
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
        self.assertLess(busy, 0.3)
        # With descriptors again it is taken, and turned away as a second client is.
        self.assertEqual(second.recv(100), b"")
        second.close()
        self.assertTrue(self.client.query("*IDN?").startswith("SourceBench"))

    def test_one_client_at_a_time(self):
        self.assertTrue(self.client.query("*IDN?").startswith("SourceBench"))
        second = socket.create_connection(("127.0.0.1", self.program.port), timeout=5)
        started = time.monotonic()
        self.assertEqual(second.recv(100), b"")  # closed at once, nothing said
        self.assertLess(time.monotonic() - started, 2)
        second.close()
        self.assertTrue(self.client.query("*IDN?").startswith("SourceBench"))


def cpu_seconds(pid):
    """User and system time of every thread of the process so far."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def listening_sockets():
    """{inode: (address, port)} of every listening TCP socket of this network namespace."""
    found = {}
    for table, width in (("/proc/net/tcp", 8), ("/proc/net/tcp6", 32)):
        if not os.path.exists(table):
            continue
        with open(table) as lines:
            next(lines)
            for line in lines:
                fields = line.split()
                local, state, inode = fields[1], fields[3], fields[9]
                if state != "0A":
                    continue
                address, port = local.split(":")
                raw = bytes.fromhex(address)
                if width == 8:
                    text = socket.inet_ntop(socket.AF_INET, raw[::-1])
                else:
                    words = b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4))
                    text = socket.inet_ntop(socket.AF_INET6, words)
                found[inode] = (text, int(port, 16))
    return found


def sockets_of(pid):
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        match = re.match(r"socket:\[(\d+)\]", target)
        if match:
            inodes.add(match.group(1))
    return inodes


class LoopbackOnly(unittest.TestCase):
    def test_listens_on_loopback_only_and_only_when_asked(self):
        program = Program()
        try:
            listening = listening_sockets()
            mine = [listening[i] for i in sockets_of(program.process.pid) if i in listening]
            addresses = sorted(address for address, port in mine)
            self.assertTrue(all(port == program.port for address, port in mine), mine)
            has_ipv6 = any(a == "::1" for a, _ in listening_sockets().values()) or \
                os.path.exists("/proc/net/if_inet6") and \
                any(line.split()[0] == "0" * 31 + "1" for line in open("/proc/net/if_inet6"))
            self.assertEqual(addresses, ["127.0.0.1", "::1"] if has_ipv6 else ["127.0.0.1"])
            if has_ipv6:
                six = socket.create_connection(("::1", program.port), timeout=5)
                six.sendall(b"*IDN?\n")
                self.assertTrue(six.recv(200).startswith(b"SourceBench"))
                six.close()
        finally:
            program.stop()

        quiet = Program(remote=None)
        try:
            time.sleep(1.5)  # up and running
            listening = listening_sockets()
            self.assertEqual([listening[i] for i in sockets_of(quiet.process.pid)
                              if i in listening], [])
        finally:
            quiet.stop()

    def test_a_taken_port_fails_the_start(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        result = subprocess.run([os.environ["SOURCEBENCH_PROGRAM"], "--remote",
                                 str(taken.getsockname()[1])],
                                env=dict(os.environ, QT_QPA_PLATFORM="offscreen"),
                                cwd=os.environ["SOURCEBENCH_LAYOUT_DIR"], capture_output=True,
                                timeout=20)
        taken.close()
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(b"no remote control on port", result.stderr)
        for bad in ("", "65536", "port", "-1"):
            result = subprocess.run([os.environ["SOURCEBENCH_PROGRAM"], "--remote", bad],
                                    env=dict(os.environ, QT_QPA_PLATFORM="offscreen"),
                                    capture_output=True, timeout=20)
            self.assertNotEqual(result.returncode, 0, bad)
            self.assertIn(b"--remote needs a TCP port", result.stderr, bad)


class MeasureWithoutBoardReport(unittest.TestCase):
    """MEAS? answers after the board's 5 s without its values, and the port is not held."""

    def test_board_that_never_reports(self):
        sim = Simulator(extra=("--drop-every", "1"))
        program = Program(sim)
        try:
            client = program.connect()
            client.send('CONF:VMET "%s"' % sim.values["SOURCEBENCH_VOLTMETER"])
            client.send('CONF:AMET "%s"' % sim.values["SOURCEBENCH_AMMETER"])
            client.send("CONN:OPEN")
            self.assertEqual(client.query("CONN:STAT?"), "1")
            started = time.monotonic()
            client.send("MEAS?")
            client.send("*IDN?")  # waits its turn behind MEAS?
            client.sock.settimeout(2)
            # The panel's loop goes on meanwhile: a second client is turned away at once.
            other = socket.create_connection(("127.0.0.1", program.port), timeout=2)
            self.assertEqual(other.recv(10), b"")
            other.close()
            client.sock.settimeout(10)
            dac, adc, voltage, current = client.read_line().split(",")
            waited = time.monotonic() - started
            self.assertEqual((dac, adc), ("", ""))
            float(voltage)
            float(current)
            self.assertGreaterEqual(waited, 4.9)
            self.assertLess(waited, 8)
            self.assertTrue(client.read_line().startswith("SourceBench,"))
            client.close()
        finally:
            program.stop()
            sim.stop()

    def test_sweep_after_a_given_up_measurement(self):
        # The loop must not go on waiting for the report MEAS? gave up on; and while the
        # stopped sweep's last pass waits out the board, Quit and Write are undimmed but
        # would do nothing, so they are refused rather than taken.
        sim = Simulator(extra=("--drop-every", "1"))
        program = Program(sim)
        try:
            client = program.connect()
            client.send('CONF:VMET "%s"' % sim.values["SOURCEBENCH_VOLTMETER"])
            client.send('CONF:AMET "%s"' % sim.values["SOURCEBENCH_AMMETER"])
            client.send("CONN:OPEN")
            self.assertEqual(client.query("CONN:STAT?"), "1")
            # A script that gave up on its MEAS? and asks again: the first one's give-up is
            # not the second's answer. Its connection is reset, so the port lets it go at once.
            client.send("MEAS?")
            time.sleep(1)
            client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            client.close()
            client = None

            def served():
                nonlocal client
                client = program.connect()
                client.sock.settimeout(2)
                try:
                    return client.query("*IDN?").startswith("SourceBench,")
                except (ConnectionError, socket.timeout, OSError):
                    client.close()
                    return False
            wait_until(served, 5, "a new client is served")
            client.sock.settimeout(10)
            asked = time.monotonic()
            self.assertEqual(client.query("MEAS?").split(",")[:2], ["", ""])
            self.assertGreaterEqual(time.monotonic() - asked, 4.9)
            requests = self.requests(sim)
            for command in ("SWE:STAR 0", "SWE:STEP 1", "SWE:FIN 0", "SWE:AUTO ON",
                            "SWE:RUN ON"):
                client.send(command)
            self.assertEqual(client.query("SYST:ERR?"), '0,"No error"')
            wait_until(lambda: self.requests(sim) > requests, 3, "the sweep's request sent")
            client.send("SWE:RUN OFF")
            client.send("SYST:QUIT")
            client.send("SOUR:SETP 5")
            self.assertEqual([client.query("SYST:ERR?") for _ in range(3)],
                             ['-221,"Settings conflict; a sweep is running"'] * 2 +
                             ['0,"No error"'])
            self.assertIsNone(program.process.poll())
            wait_until(lambda: client.query("SWE:STAT?") == "IDLE,1", 10, "the sweep ends")
            self.assertEqual(client.query("DATA? 0,1").split(",")[:3], ["0", "", ""])
            self.assertEqual(client.query("SOUR:SETP?"), "0")
            client.send("SYST:QUIT")
            self.assertEqual(program.wait(), 0)
        finally:
            program.stop()
            sim.stop()

    @staticmethod
    def requests(sim):
        return sum(1 for who, direction, payload in sim.exchanges()
                   if who == "board" and direction == "rx" and
                   frame_setpoint(payload) == MEASUREMENT_REQUEST)


class ReadmeExample(unittest.TestCase):
    """The README's script, extracted as printed, runs a sweep and saves its points."""

    def test_example_runs_as_printed(self):
        with open(os.environ["SOURCEBENCH_README"]) as text:
            readme = text.read()
        section = readme[readme.index("## Scripting the bench"):]
        script = re.search(r"```python\n(.*?)```", section, re.S).group(1)
        sim = Simulator()
        program = Program(sim)
        folder = tempfile.mkdtemp(prefix="sourcebench-readme-")
        try:
            path = os.path.join(folder, "sweep.py")
            with open(path, "w") as out:
                out.write(script)
            env = dict(os.environ, SOURCEBENCH_VOLTMETER=sim.values["SOURCEBENCH_VOLTMETER"],
                       SOURCEBENCH_AMMETER=sim.values["SOURCEBENCH_AMMETER"])
            result = subprocess.run(["/usr/bin/python3", path, str(program.port),
                                     os.path.join(folder, "points.csv")], env=env,
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr + result.stdout)
            self.assertIn("saved 3 points", result.stdout)
            rows = open(os.path.join(folder, "points.csv")).read().splitlines()
            self.assertEqual(rows[0], "index,dac,adc,voltage,current")
            self.assertEqual([r.split(",")[:2] for r in rows[1:]],
                             [["0", "0"], ["1", "20000"], ["2", "40000"]])
        finally:
            program.stop()
            sim.stop()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
