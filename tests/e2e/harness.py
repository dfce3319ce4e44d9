"""End-to-end harness: the real corvane binary under its own Xvfb, a private session bus, a
temporary HOME and XDG folders, and a stand-in StatusNotifierWatcher."""
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
CORVANE = os.environ.get("CORVANE_BIN", "")
ARTIFACTS = os.environ.get("CORVANE_ARTIFACTS", "")
WM_CLOSE = os.environ.get("CORVANE_WM_CLOSE", "")
FIXTURE_RELAY = os.environ.get("CORVANE_FIXTURE_RELAY", "")
RELAY_HOST = os.environ.get("CORVANE_RELAY_HOST", "")
LSAN_SUPP = os.environ.get("CORVANE_LSAN_SUPP", "")
APP_ID = os.environ.get("CORVANE_APP_ID", "dev.corvane.Corvane")
TEST_PATH = "/" + APP_ID.replace(".", "/").replace("-", "/") + "/Test"
TEST_IFACE = APP_ID + ".Test"
SNI_IFACE = "org.kde.StatusNotifierItem"
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={root}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""
BAD_WORDS = ("CRITICAL", "AddressSanitizer", "runtime error:")


def wait_for(predicate, timeout=20.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = predicate()
            if last:
                return last
        except dbus.exceptions.DBusException as error:
            last = error
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


def artifact(name):
    """Where a test keeps a screenshot: CORVANE_ARTIFACTS, or artifacts/ beside the tests."""
    return os.path.join(ARTIFACTS or os.path.join(HERE, "artifacts"), name)


class LineReader:
    """Collects a process's output lines in a background thread."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.seen = []
        self.closed = False
        self._thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self._thread.start()

    def _run(self, stream):
        try:
            for line in iter(stream.readline, ""):
                self.lines.put(line.rstrip("\n"))
        except (OSError, ValueError):
            pass  # the stream was closed under us
        self.closed = True

    def wait_line(self, predicate, timeout=20.0):
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or (self.closed and self.lines.empty()):
                raise AssertionError(f"no matching line; seen {self.seen!r}")
            try:
                line = self.lines.get(timeout=remaining)
            except queue.Empty:
                continue
            self.seen.append(line)
            if predicate(line):
                return line

    def drain(self):
        while True:
            try:
                self.seen.append(self.lines.get_nowait())
            except queue.Empty:
                return self.seen


class Desktop:
    """One private X server, session bus and set of folders."""

    def __init__(self, watcher=True):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.home = os.path.join(self.root, "home")
        self.xdg = {name: os.path.join(self.root, name.lower()) for name in
                    ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                     "XDG_RUNTIME_DIR")}
        for path in [self.home, *self.xdg.values()]:
            os.makedirs(path, mode=0o700)
        self.processes = []
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-noreset", "-nolisten", "tcp",
             "-screen", "0", "1280x800x24"], pass_fds=(write_fd,),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            self.display = ":" + pipe.readline().strip()
        # A session bus without service activation: nothing (such as the accessibility bus)
        # is started behind the test's back.
        bus_config = os.path.join(self.root, "bus.conf")
        with open(bus_config, "w") as conf:
            conf.write(BUS_CONFIG.format(root=self.root))
        self.dbus = subprocess.Popen(
            ["dbus-daemon", f"--config-file={bus_config}", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.bus_address = self.dbus.stdout.readline().strip()
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
            "LANG": "C.UTF-8",
            **self.xdg,
        }
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if key in os.environ:
                self.env[key] = os.environ[key]
        self.env["LSAN_OPTIONS"] = os.environ.get(
            "LSAN_OPTIONS", f"suppressions={LSAN_SUPP}:print_suppressions=0")
        self.bus = dbus.bus.BusConnection(self.bus_address)
        self.watcher = None
        if watcher:
            self.start_watcher()

    def start_watcher(self):
        self.watcher = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "sni_watcher.py")],
                                        env=self.env, stdout=subprocess.PIPE, text=True)
        self.watcher_lines = LineReader(self.watcher.stdout)
        self.watcher_lines.wait_line(lambda line: line == "READY")

    def close(self):
        for proc in reversed(self.processes):
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        for proc in (self.watcher, self.dbus, self.xvfb):
            if proc is not None and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if self.dbus.stdout:
            self.dbus.stdout.close()
        if self.watcher is not None and self.watcher.stdout:
            self.watcher.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def x(self, *args):
        return subprocess.run(list(args), env=self.env, capture_output=True, text=True)


class Corvane:
    """A running corvane process on a Desktop."""

    def __init__(self, desktop, extra_env=None, wait_ready=True):
        self.desktop = desktop
        env = dict(desktop.env)
        env.update(extra_env or {})
        self.stderr_path = os.path.join(desktop.root, f"corvane-{len(desktop.processes)}.err")
        self.stderr_file = open(self.stderr_path, "w")
        self.proc = subprocess.Popen([CORVANE], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.stderr_file)
        desktop.processes.append(self.proc)
        self.item_service = None
        if wait_ready:
            self.wait_ready()

    def wait_ready(self):
        # The view starts on an empty document that is also "complete": wait for the page.
        wait_for(lambda: self.eval_js(
            "return location.href.startsWith('app://corvane/') && document.readyState === 'complete'"
            " && typeof window.__CORVANE__ === 'object'"), timeout=60, what="page loaded")
        if self.desktop.watcher is not None:
            line = self.desktop.watcher_lines.wait_line(lambda l: l.startswith("REGISTERED"))
            self.item_service = line.split()[1]

    # Test hooks on the application's bus name.
    def test_call(self, method, *args, signature=None):
        obj = self.desktop.bus.get_object(APP_ID, TEST_PATH)
        return obj.get_dbus_method(method, TEST_IFACE)(*args, signature=signature, timeout=30)

    def eval_js(self, body):
        return json.loads(str(self.test_call("EvalJs", body, signature="s")))

    def emit_event(self, name, payload):
        self.test_call("EmitEvent", name, json.dumps(payload), signature="ss")

    # The tray item.
    def item(self):
        return self.desktop.bus.get_object(self.item_service, "/StatusNotifierItem")

    def item_property(self, name):
        return self.item().Get(SNI_IFACE, name, dbus_interface="org.freedesktop.DBus.Properties")

    def tooltip(self):
        return str(self.item_property("ToolTip")[2])

    def menu(self):
        path = str(self.item_property("Menu"))
        return self.desktop.bus.get_object(self.item_service, path)

    def menu_items(self):
        _, layout = self.menu().GetLayout(0, -1, ["label"], dbus_interface="com.canonical.dbusmenu")
        return [(int(child[0]), str(child[1].get("label", ""))) for child in layout[2]]

    def click_menu(self, label):
        ids = [item_id for item_id, text in self.menu_items() if text == label]
        assert ids, f"no menu item {label!r}"
        self.menu().Event(ids[0], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                          dbus_interface="com.canonical.dbusmenu")

    # The window.
    def window_id(self):
        result = self.desktop.x("xdotool", "search", "--name", "^Corvane$")
        for wid in result.stdout.split():
            info = self.desktop.x("xwininfo", "-id", wid).stdout
            if re.search(r"Width: 380\b", info):
                return wid
        return None

    def window_info(self):
        wid = wait_for(self.window_id, what="window")
        return self.desktop.x("xwininfo", "-id", wid).stdout

    def window_mapped(self):
        return "IsViewable" in self.window_info()

    def window_origin(self):
        """The absolute screen position of the window's top-left corner (no window manager
        under Xvfb, so the page's viewport starts there)."""
        info = self.window_info()
        x = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
        y = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
        return x, y

    def element_center(self, selector):
        """The screen position of the centre of the page element that selector names, after
        scrolling it into view."""
        rect = self.eval_js(f"""
            const el = document.querySelector({json.dumps(selector)});
            if (!el) return null;
            el.scrollIntoView({{block: "nearest"}});
            const r = el.getBoundingClientRect();
            return {{x: r.left + r.width / 2, y: r.top + r.height / 2, w: r.width, h: r.height,
                    ratio: window.devicePixelRatio}};""")
        assert rect is not None, f"no element {selector!r}"
        assert rect["w"] > 0 and rect["h"] > 0, f"{selector!r} is not laid out: {rect!r}"
        ox, oy = self.window_origin()
        return ox + round(rect["x"] * rect["ratio"]), oy + round(rect["y"] * rect["ratio"])

    def click(self, selector):
        """A real pointer click (XTEST) on the centre of a page element."""
        x, y = self.element_center(selector)
        for args in (["mousemove", "--sync", str(x), str(y)], ["click", "1"]):
            result = self.desktop.x("xdotool", *args)
            assert result.returncode == 0, f"xdotool {args}: {result.stderr}"

    def key(self, name):
        """A real key press (XTEST) into the window. Without a window manager the X server's
        focus follows the pointer, so the window is given the focus first."""
        wid = wait_for(self.window_id, what="window")
        for args in (["windowfocus", "--sync", wid], ["key", name]):
            result = self.desktop.x("xdotool", *args)
            assert result.returncode == 0, f"xdotool {args}: {result.stderr}"

    def dialog_id(self):
        """The program's open dialog: a visible window titled "Corvane" that is not the main
        window, or None."""
        main = self.window_id()
        found = self.desktop.x("xdotool", "search", "--onlyvisible", "--name", "^Corvane$")
        others = [wid for wid in found.stdout.split() if wid != main]
        return others[0] if others else None

    def dialog_key(self, name):
        """A real key press (XTEST) into the open dialog, once it is there."""
        wid = wait_for(self.dialog_id, what="dialog")
        for args in (["windowfocus", "--sync", wid], ["key", name]):
            result = self.desktop.x("xdotool", *args)
            assert result.returncode == 0, f"xdotool {args}: {result.stderr}"
        wait_for(lambda: self.dialog_id() is None, what="dialog closed")

    def screenshot(self, path):
        """The window's pixels as the X server holds them, written as PNG to path."""
        wid = wait_for(self.window_id, what="window")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        result = self.desktop.x("import", "-window", wid, path)
        assert result.returncode == 0, f"import: {result.stderr}"
        return path

    def send_close_request(self):
        wid = wait_for(self.window_id, what="window")
        subprocess.run([WM_CLOSE, wid], env=self.desktop.env, check=True)

    def pids(self):
        """The program and all its descendants (WebKit's processes included)."""
        children = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                children.setdefault(int(fields[1]), []).append(int(entry))
            except OSError:
                continue
        found, todo = [], [self.proc.pid]
        while todo:
            pid = todo.pop()
            found.append(pid)
            todo.extend(children.get(pid, []))
        return found

    def wait_exit(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def stderr(self):
        if not self.stderr_file.closed:
            self.stderr_file.flush()
        with open(self.stderr_path, errors="replace") as err:
            return err.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.stderr_file.close()


class FixtureRelay:
    """The fixture relay on the build's fixed relay port, with its own test CA."""

    def __init__(self, port):
        self.cert_dir = tempfile.mkdtemp(prefix="corvane-relay-certs-")
        # The port is fixed by the build; another program on the machine may hold it for a
        # moment, so a relay that cannot listen is started again.
        for _ in range(40):
            self.proc = subprocess.Popen(
                [FIXTURE_RELAY, "--cert-dir", self.cert_dir, "--port", str(port)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                text=True)
            self.lines = LineReader(self.proc.stdout)
            try:
                self.lines.wait_line(lambda line: line.startswith("READY"), timeout=10)
                break
            except AssertionError:
                self.proc.kill()
                self.proc.wait()
                self.proc.stdin.close()
                self.proc.stdout.close()
                time.sleep(0.5)
        else:
            shutil.rmtree(self.cert_dir, ignore_errors=True)
            raise AssertionError(f"the fixture relay cannot listen on port {port}")
        # What corvane needs in its environment to trust the relay.
        self.env = {"SSL_CERT_FILE": os.path.join(self.cert_dir, "ca.pem")}

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def send(self, message):
        """One text frame holding message as compact JSON."""
        self.command("send " + json.dumps(message, separators=(",", ":")))

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.command("quit")
                self.proc.wait(timeout=5)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()
        shutil.rmtree(self.cert_dir, ignore_errors=True)


class E2ETestCase(unittest.TestCase):
    watcher = True

    def setUp(self):
        if not CORVANE or not os.access(CORVANE, os.X_OK):
            self.skipTest("corvane binary not built")
        self.desktop = Desktop(watcher=self.watcher)
        self.addCleanup(self.desktop.close)
        self.apps = []

    def start(self, extra_env=None, wait_ready=True):
        app = Corvane(self.desktop, extra_env, wait_ready)
        self.apps.append(app)
        self.addCleanup(self.check_stderr, app)
        return app

    def check_stderr(self, app):
        app.stop()
        text = app.stderr()
        for word in BAD_WORDS:
            if word in text:
                self.fail(f"{word!r} in corvane's stderr:\n{text[-6000:]}")


RELAY_PORT = os.environ.get("CORVANE_RELAY_PORT", "18443")
HAVE_RELAY = bool(FIXTURE_RELAY) and os.access(FIXTURE_RELAY, os.X_OK)
DEVICE_ID = "0b6b1d7e-1111-4222-8333-944444444444"


@unittest.skipUnless(HAVE_RELAY, "corvane-fixture-relay is not built")
@unittest.skipUnless(RELAY_HOST == f"localhost:{RELAY_PORT}",
                     "the build's relay host is not the fixture relay")
class RelayTestCase(E2ETestCase):
    """A desktop plus the fixture relay that the build's relay host points at; corvane
    started through start() trusts the relay's CA."""

    def setUp(self):
        super().setUp()
        self.relay = FixtureRelay(RELAY_PORT)
        self.addCleanup(self.relay.stop)
        self.relay_lines = self.relay.lines
        self.env = dict(self.relay.env)

    def relay_command(self, line):
        self.relay.command(line)

    def call_tool_result(self, name, arguments):
        """Sends a tools/call through the fixture relay and returns its answer's "result"."""
        self.next_request_id = getattr(self, "next_request_id", 100) + 1
        request_id = self.next_request_id

        def answer(line):
            if not line.startswith("RECV "):
                return None
            message = json.loads(line[len("RECV "):])
            return message if message.get("id") == request_id else None

        self.relay.send({"jsonrpc": "2.0", "id": request_id, "method": "tools/call",
                         "params": {"name": name, "arguments": arguments}})
        return answer(self.relay_lines.wait_line(lambda l: answer(l) is not None))["result"]

    def config_path(self):
        return os.path.join(self.desktop.home, ".corvane", "app-config.json")

    def write_config(self, **changes):
        """Stores a registered configuration for the fixture relay's default account."""
        path = self.config_path()
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        config = {"device_id": DEVICE_ID, "username": "testuser", "token": "tok+/=en",
                  "plan": "free", "tool_auth_modes": {}, "enabled_tools": []}
        config.update(changes)
        with open(path, "w") as out:
            json.dump(config, out, indent=2)
        os.chmod(path, 0o600)

    def read_config(self):
        with open(self.config_path()) as conf:
            return json.load(conf)
