# The panels as a screen reader or a UI test tool meets them: a real AT-SPI client (pyatspi)
# drives the real program on the simulated bench, under a private Xvfb and a private D-Bus
# session (run inside dbus-run-session). It checks that the panels are frames named by their
# titles, and that a switch toggled through AT-SPI runs its callback: switching a sweep off
# that way makes the sweep group, Quit included, usable again, and Quit then ends the program.
# Exit 77 (CTest's skip code) when something this needs is not installed; with CI=true that is
# a failure, since scripts/deps installs all of it.
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
APP_WAIT = 30
STEP_WAIT = 15


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def skip(reason):
    if os.environ.get("CI") == "true":
        fail(reason + " (CI=true: install it, see scripts/deps)")
    print("SKIP: " + reason)
    return SKIP


def wait_for(what, condition, limit=STEP_WAIT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            result = condition()
        except Exception:  # the tree changes under the client while the program starts
            result = None
        if result:
            return result
        time.sleep(0.05)
    fail("timed out waiting for " + what)


def start_xvfb():
    log = tempfile.TemporaryFile()
    read_end, write_end = os.pipe()
    # -noreset: without it the server resets when its last client leaves (the bus launcher
    # after it has set its root-window property), and a program connecting then is refused.
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
         "-noreset"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=log)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            fail("Xvfb gave no display number: " + xvfb_said(log))
        number += chunk
    os.close(read_end)
    display = number.decode().strip()

    def accepts():
        if xvfb.poll() is not None:
            fail("Xvfb :%s ended with %d: %s" % (display, xvfb.returncode, xvfb_said(log)))
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
            try:
                probe.connect("\0/tmp/.X11-unix/X" + display)
            except OSError:
                probe.connect("/tmp/.X11-unix/X" + display)
        return True

    wait_for("Xvfb :%s to accept connections" % display, accepts)
    return xvfb, log, ":" + display


def xvfb_said(log):
    log.seek(0)
    return log.read().decode(errors="replace").strip()[-2000:] or "nothing on stderr"


def start_sim(sim_path):
    sim = subprocess.Popen([sim_path, "--volt-port", "0", "--amp-port", "0", "--com-port", "3"],
                           stdout=subprocess.PIPE, text=True)
    said = {}
    while len(said) < 3:
        line = sim.stdout.readline()
        if not line:
            fail("the simulator stopped before naming its ports")
        key, _, value = line.strip().partition("=")
        if key.startswith("SOURCEBENCH_"):
            said[key] = value
    return sim, said



class Panels:
    """What a screen reader's client does with the program's tree."""

    def __init__(self, pyatspi, app, program):
        self.pyatspi, self.app, self.program = pyatspi, app, program

    def find(self, name, role, within=None):
        def search(node):
            if node.name == name and node.getRoleName() == role:
                return node
            for i in range(node.childCount):
                found = search(node.getChildAtIndex(i))
                if found is not None:
                    return found
            return None
        return wait_for("%s '%s'" % (role, name), lambda: search(within or self.app))

    def sensitive(self, node):
        return node.getState().contains(self.pyatspi.STATE_SENSITIVE)

    def checked(self, node):
        return node.getState().contains(self.pyatspi.STATE_CHECKED)

    def act(self, node, action):
        actions = node.queryAction()
        names = [actions.getName(i) for i in range(actions.nActions)]
        if action not in names:
            fail("'%s' has no action %s, only %s" % (node.name, action, names))
        actions.doAction(names.index(action))

    def set_text(self, name, text):
        field = self.find(name, "text")
        field.queryEditableText().setTextContents(text)
        wait_for(name + " to read " + text, lambda: field.queryText().getText(0, -1) == text)

    def read(self, node):
        """What a screen reader can say of a node besides its name: its text and description."""
        try:
            text = node.queryText().getText(0, -1)
        except NotImplementedError:
            text = ""
        return (text + " " + (node.description or "")).strip()

    def quit(self):
        quit_button = self.find("Quit", "push button")

        # The loop takes a switched-off sweep at its next pass; until then Quit is refused.
        def quit_accepted():
            if self.program.poll() is not None:
                return True
            self.act(quit_button, "Press")
            time.sleep(0.2)
            return self.program.poll() is not None

        wait_for("the program to quit", quit_accepted)
        if self.program.returncode != 0:
            fail("exit code %d" % self.program.returncode)


def switch_toggled_through_atspi_commits(panels, said):
    find, act, sensitive, checked = panels.find, panels.act, panels.sensitive, panels.checked
    panels.set_text("Voltmeter resource", said["SOURCEBENCH_VOLTMETER"])
    panels.set_text("Ammeter resource", said["SOURCEBENCH_AMMETER"])
    measure = find("Measure", "push button")
    quit_button = find("Quit", "push button")
    act(find("Open", "push button"), "Press")
    wait_for("the connection (Measure usable)", lambda: sensitive(measure))

    sweep = find("Sweep on", "check box")
    step = find("Step set-point", "check box")
    if checked(step):
        act(step, "Toggle")  # the same set-point every pass: the sweep never ends by itself
    wait_for("Step set-point off", lambda: not checked(step))
    if not checked(sweep):
        act(sweep, "Toggle")
    wait_for("Sweep on switched on", lambda: checked(sweep))
    act(measure, "Press")
    wait_for("the sweep to dim Quit", lambda: not sensitive(quit_button))

    act(sweep, "Toggle")
    wait_for("Sweep on switched off", lambda: not checked(sweep))
    wait_for("Quit usable after the sweep was switched off through AT-SPI",
             lambda: sensitive(quit_button))

    panels.quit()


def link_lines_read_through_atspi(panels, said):
    """The texts an operator reads under the fields reach a screen reader: the cause of a
    refused Open, then the board's device and each meter's answer to *IDN?."""
    volt_line = panels.find("Voltmeter link state", "label")
    # Nothing listens on port 1 of the loopback: the voltmeter's Open is refused.
    refused = "TCPIP0::127.0.0.1::1::SOCKET"
    panels.set_text("Voltmeter resource", refused)
    panels.set_text("Ammeter resource", said["SOURCEBENCH_AMMETER"])
    panels.act(panels.find("Open", "push button"), "Press")
    box = panels.find("Error", "alert")
    panels.find("Cannot connect to voltmeter", "label", within=box)
    wait_for("the refused Open's cause on the voltmeter's line",
             lambda: refused in panels.read(volt_line) and "not open" in panels.read(volt_line))
    cause = panels.read(volt_line)
    if "refused" not in cause.lower():
        fail("the voltmeter's line does not say why: " + cause)
    panels.act(panels.find("OK", "push button", within=box), "Press")

    panels.set_text("Voltmeter resource", said["SOURCEBENCH_VOLTMETER"])
    panels.act(panels.find("Open", "push button"), "Press")
    measure = panels.find("Measure", "push button")
    wait_for("the connection (Measure usable)", lambda: panels.sensitive(measure))
    expected = {
        "MCU link state": said["SOURCEBENCH_COM3"] + ": open",
        "Voltmeter link state": "SB-DMM65 voltmeter",
        "Ammeter link state": "SB-DMM65 ammeter",
    }
    for name, words in expected.items():
        line = panels.find(name, "label")
        wait_for("'%s' on the %s" % (words, name), lambda: words in panels.read(line))
    if "Connected" not in panels.read(panels.find("Last event", "status bar")):
        fail("the status bar reads '%s'" % panels.read(panels.find("Last event", "status bar")))

    # One measurement: the sweep state and progress read as they show.
    panels.act(measure, "Press")
    wait_for("a measurement counted",
             lambda: panels.find("Measurements", "text").queryText().getText(0, -1) == "1")
    state = panels.read(panels.find("Sweep state", "label"))
    if not state:
        fail("the sweep lamp's label reads nothing")
    panels.quit()


SCENARIOS = {"switch": switch_toggled_through_atspi_commits, "reads": link_lines_read_through_atspi}

def main():
    program_path, sim_path = sys.argv[1], sys.argv[2]
    launcher = "/usr/libexec/at-spi-bus-launcher"
    if not os.path.exists(launcher) or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        return skip("needs at-spi2-core and a D-Bus session (dbus-run-session)")
    if not shutil.which("Xvfb"):
        return skip("needs Xvfb (xvfb)")
    children = []
    try:
        xvfb, xvfb_log, display = start_xvfb()
        children.append(xvfb)
        os.environ["DISPLAY"] = display
        children.append(subprocess.Popen([launcher, "--launch-immediately"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        try:
            import pyatspi
        except ImportError:
            return skip("needs python3-pyatspi")
        sim, said = start_sim(sim_path)
        children.append(sim)
        env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   SOURCEBENCH_COM3=said["SOURCEBENCH_COM3"], QT_QPA_PLATFORM="xcb")
        workdir = tempfile.mkdtemp(prefix="sb-atspi-")
        program = subprocess.Popen([program_path], env=env, cwd=workdir)
        children.append(program)

        def application():
            if program.poll() is not None:
                fail("the program ended with %d before it was on the accessibility bus; Xvfb: %s"
                     % (program.returncode, xvfb_said(xvfb_log)))
            desktop = pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                if app is not None and app.get_process_id() == program.pid:
                    return app
            return None

        app = wait_for("the program on the accessibility bus", application, APP_WAIT)

        def frames():
            found = {}
            for i in range(app.childCount):
                child = app.getChildAtIndex(i)
                found[child.name] = child.getRoleName()
            return found if len(found) >= 2 else None

        windows = wait_for("both panels", frames)
        for title in ("SourceBench", "SourceBench charts"):
            if windows.get(title) != "frame":
                fail("panel '%s' is not a frame: %s" % (title, windows))

        scenario = SCENARIOS[sys.argv[3] if len(sys.argv) > 3 else "switch"]
        scenario(Panels(pyatspi, app, program), said)
        print("PASS")
        return 0
    finally:
        for child in reversed(children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(5)
                except subprocess.TimeoutExpired:
                    child.kill()


if __name__ == "__main__":
    sys.exit(main())
