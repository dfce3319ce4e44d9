"""The real window read through the accessibility tree, as a screen reader reads it (AT-SPI):
the connection status, the activity log's rows and the footer are text with fitting roles, and
the status and the log are polite live regions. The accessibility bus runs inside the test's
private session bus (at-spi-bus-launcher, which starts its own bus and the registry)."""
import json
import os
import subprocess
import time
import unittest

from harness import RelayTestCase, wait_for

BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"

try:
    import gi

    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
except (ImportError, ValueError):
    Atspi = None


def frame(line, request_id):
    """The JSON-RPC message of a RECV line answering request_id, or None."""
    if not line.startswith("RECV "):
        return None
    message = json.loads(line[len("RECV "):])
    return message if message.get("id") == request_id else None


class Node:
    """A snapshot of one accessible: its role, name, own text, attributes and children."""

    def __init__(self, accessible, depth=0):
        self.role = accessible.get_role_name()
        self.name = accessible.get_name() or ""
        has_text = "Text" in (accessible.get_interfaces() or [])
        self.text = Atspi.Text.get_text(accessible, 0, -1) if has_text else ""
        self.attributes = dict(accessible.get_attributes() or {})
        self.children = [] if depth > 40 else [
            Node(accessible.get_child_at_index(i), depth + 1)
            for i in range(accessible.get_child_count())]

    def walk(self):
        yield self
        for child in self.children:
            yield from child.walk()

    def find(self, role, name=None):
        return [n for n in self.walk() if n.role == role and (name is None or n.name == name)]

    def all_text(self):
        """What a screen reader reads for this node: its own text (one space between words),
        else its children's."""
        own = " ".join(self.text.replace("\ufffc", " ").split())
        if own:
            return own
        return " ".join(t for t in (c.all_text() for c in self.children) if t)


@unittest.skipUnless(Atspi is not None and os.access(BUS_LAUNCHER, os.X_OK),
                     "AT-SPI (at-spi2-core, gir1.2-atspi-2.0) is not installed")
class Accessibility(RelayTestCase):
    def setUp(self):
        super().setUp()
        self.next_id = 100
        launcher = subprocess.Popen([BUS_LAUNCHER, "--launch-immediately"], env=self.desktop.env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.desktop.processes.append(launcher)
        bus = self.desktop.bus
        wait_for(lambda: bus.name_has_owner("org.a11y.Bus"), what="the accessibility bus")
        address = str(bus.get_object("org.a11y.Bus", "/org/a11y/bus").GetAddress(
            dbus_interface="org.a11y.Bus"))
        # libatspi reads these once, at its first use, and keeps that bus: each test of this
        # file runs in a process of its own (tests/e2e/CMakeLists.txt).
        os.environ["AT_SPI_BUS_ADDRESS"] = address
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.desktop.bus_address
        os.environ["DISPLAY"] = self.desktop.display
        Atspi.init()
        # The harness turns the bridge off for every other test.
        self.env = dict(self.env, NO_AT_BRIDGE="0", GTK_A11Y="atspi")

    def request(self, method, params=None):
        self.next_id += 1
        message = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            message["params"] = params
        self.relay.send(message)
        request_id = self.next_id
        line = self.relay_lines.wait_line(lambda l: frame(l, request_id) is not None)
        return frame(line, request_id)

    def document(self):
        """The page's accessible document in the corvane application, as a fresh snapshot."""
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_name() == "corvane":
                docs = Node(app).find("document web")
                if docs:
                    return docs[0]
        return None

    def wait_tree(self, predicate, what):
        def check():
            doc = self.document()
            return doc if doc is not None and predicate(doc) else None
        return wait_for(check, timeout=30, interval=0.2, what=what)

    def start_connected(self):
        self.write_config()
        app = self.start(self.env)
        self.relay_lines.wait_line(lambda l: l.startswith("CONNECTED"))
        # The first status can come before the page listens; the page shows what it is told.
        app.emit_event("connection-status", "connected")
        return app

    def test_status_rows_and_footer_are_text_with_roles(self):
        self.start_connected()
        doc = self.wait_tree(lambda d: any(s.all_text() == "Connected" for s in d.find("status bar")),
                             "the status read as Connected")
        status = [s for s in doc.find("status bar") if s.all_text() == "Connected"][0]
        self.assertEqual(status.attributes.get("live"), "polite", status.attributes)

        footer = doc.find("footer")
        self.assertEqual(len(footer), 1)
        self.assertIn("v0.1.0", footer[0].all_text())
        self.assertEqual([b.name for b in footer[0].find("push button")], ["Account & billing", "Help"])

        log = doc.find("log")
        self.assertEqual(len(log), 1)
        # Headings and names are read as written: not in capitals, the badge apart from the name.
        self.assertEqual(log[0].name, "Recent activity")
        self.assertEqual([h.all_text() for h in doc.find("heading")], ["Tools", "Recent activity"])
        texts = [n.all_text() for n in doc.walk()]
        for name in ("Screenshot safe", "Write files sensitive", "Your MCP endpoint"):
            self.assertIn(name, texts)
        self.assertFalse(any("Screenshotsafe" in t or "TOOLS" in t for t in texts))
        self.assertEqual(log[0].attributes.get("live"), "polite", log[0].attributes)
        self.assertIn("No activity yet this session.", log[0].all_text())

        # Calls through the relay: one row each in the tree, newest first, with its words.
        self.request("tools/call", {"name": "read_file", "arguments": {"path": "/etc/hostname"}})
        self.request("tools/call", {"name": "write_file", "arguments": {"path": "/tmp/x", "content": "y"}})

        def rows(d):
            items = [n for lg in d.find("log") for n in lg.find("list item")]
            return [i.all_text() for i in items] if len(items) == 2 else None
        doc = self.wait_tree(rows, "two activity rows in the tree")
        first, second = rows(doc)
        # Tool, summary, time and, for the refused call, why it failed.
        self.assertRegex(first, r"^write_file \S* ?/tmp/x now Failed: 'write_file' is not enabled "
                                r"for this session\.")
        self.assertRegex(second, r"^read_file \S* ?/etc/hostname now$")
        self.assertNotIn("No activity yet", doc.find("log")[0].all_text())

    def test_connection_detail_and_session_state_are_read(self):
        app = self.start_connected()
        app.emit_event("tool-enabled", {"tool": "shell_exec"})
        doc = self.wait_tree(lambda d: any(n.name == "Turn off Run commands for this session"
                                           for n in d.find("push button")),
                             "the Turn off button of the session tool")
        self.assertTrue(any("On for this session" in n.all_text() for n in doc.walk()))

        app.emit_event("connection-status", "disconnected")
        app.emit_event("connection-detail", {"error": "connect: Connection refused",
                                             "retry_in_ms": 30000})
        # What it means is read; the library's own words wait behind "Details".
        doc = self.wait_tree(lambda d: any("is not accepting connections" in s.all_text()
                                           for s in d.find("status bar")),
                             "the connection problem in a status region")
        texts = [s.all_text() for s in doc.find("status bar")]
        self.assertIn("Disconnected", texts)
        detail = [t for t in texts if "is not accepting connections" in t][0]
        self.assertRegex(detail, r"Next try in \d+ s\.")
        self.assertIn("Details", detail)
        self.assertNotIn("connect: Connection refused", detail)
        self.assertTrue(any(n.name == "Try now" for n in doc.find("push button")))
        self.assertFalse(any(n.name.startswith("Turn off") for n in doc.find("push button")),
                         "the session ended with the connection")


if __name__ == "__main__":
    unittest.main()
