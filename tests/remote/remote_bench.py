"""The real program with --remote on the simulated bench, for the remote-control tests."""
import os
import re
import select
import socket
import subprocess
import tempfile
import time

START_LIMIT = 15


class LineReader:
    """Lines of a child's stdout, kept as they come."""

    def __init__(self, stream):
        self.stream = stream
        self.lines = []
        self.buffered = b""

    def wait_for(self, pattern, limit):
        """The first line so far or to come matching pattern, within limit seconds."""
        deadline = time.monotonic() + limit
        checked = 0
        while True:
            for line in self.lines[checked:]:
                match = re.search(pattern, line)
                if match:
                    return match
            checked = len(self.lines)
            if time.monotonic() >= deadline:
                return None
            ready, _, _ = select.select([self.stream], [], [], 0.1)
            if not ready:
                continue
            chunk = os.read(self.stream.fileno(), 4096)
            if not chunk:
                return None
            self.buffered += chunk
            while b"\n" in self.buffered:
                line, self.buffered = self.buffered.split(b"\n", 1)
                self.lines.append(line.decode(errors="replace"))


class Simulator:
    def __init__(self, com_port=3, extra=()):
        self.record = tempfile.NamedTemporaryFile(prefix="sourcebench-remote-record-",
                                                  delete=False).name
        self.process = subprocess.Popen(
            [os.environ["SOURCEBENCH_SIM"], "--com-port", str(com_port), "--volt-port", "0",
             "--amp-port", "0", "--seed", "7", "--record", self.record, *extra],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.values = {}
        reader = LineReader(self.process.stdout)
        for key in ("SOURCEBENCH_COM%d" % com_port, "SOURCEBENCH_VOLTMETER",
                    "SOURCEBENCH_AMMETER"):
            match = reader.wait_for("^%s=(.*)$" % key, START_LIMIT)
            if not match:
                self.stop()
                raise RuntimeError("the simulator did not say %s: %s" % (key, reader.lines))
            self.values[key] = match.group(1)
        self.com_variable = "SOURCEBENCH_COM%d" % com_port

    def exchanges(self):
        """(who, direction, payload) of every line recorded so far."""
        with open(self.record) as record:
            rows = []
            for line in record:
                parts = line.rstrip("\n").split(" ", 2)
                rows.append((parts[0], parts[1], parts[2] if len(parts) > 2 else ""))
            return rows

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        self.process.stdout.close()
        if os.path.exists(self.record):
            os.unlink(self.record)


class Program:
    """sourcebench under the offscreen platform; remote=None starts it without the option."""

    def __init__(self, simulator=None, remote="0", extra_env=None):
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        if simulator:
            env[simulator.com_variable] = simulator.values[simulator.com_variable]
        env.update(extra_env or {})
        args = [os.environ["SOURCEBENCH_PROGRAM"]]
        if remote is not None:
            args += ["--remote", remote]
        self.workdir = tempfile.mkdtemp(prefix="sourcebench-remote-")
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        env=env, cwd=os.environ["SOURCEBENCH_LAYOUT_DIR"])
        self.port = None
        if remote is not None:
            reader = LineReader(self.process.stdout)
            match = reader.wait_for(r"^remote control on 127\.0\.0\.1:(\d+)$", START_LIMIT)
            if not match:
                self.stop()
                raise RuntimeError("no remote port announced: %s" % reader.lines)
            self.port = int(match.group(1))

    def resource(self):
        return "TCPIP0::127.0.0.1::%d::SOCKET" % self.port

    def connect(self):
        client = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return LineClient(client)

    def wait(self, limit=15):
        return self.process.wait(limit)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()


class LineClient:
    """A plain socket speaking LF-ended lines."""

    def __init__(self, sock):
        self.sock = sock
        self.pending = b""

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode() + b"\n")

    def read_line(self):
        while b"\n" not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the port closed the connection")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()

    def query(self, command):
        self.send(command)
        return self.read_line()

    def close(self):
        self.sock.close()


def frame_setpoint(payload):
    """The set-point of a recorded board frame (hex of two little-endian words, CR LF)."""
    raw = bytes.fromhex(payload)
    return int.from_bytes(raw[0:4], "little", signed=True)
