"""The window page in the real program: the setup screen, registration with a real pointer
click, the connection, authorisation modes and the activity log, against the fixture relay.
Screenshots of the real window are kept in CORVANE_ARTIFACTS (the build's artifacts folder)."""
import json
import os
import stat
import time
import unittest

from harness import RelayTestCase, artifact, wait_for

UUID_V4 = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
ENDPOINT = "https://testuser.localhost:18443/mcp"

# What a person sees: an element counts as shown when it takes space on the screen.
SCREENS = """
    const shown = (id) => {
      const el = document.getElementById(id);
      return !!el && getComputedStyle(el).display !== "none" && el.getBoundingClientRect().height > 0;
    };
    return {setup: shown("setup-screen"), main: shown("main-screen")};"""

# Everything a user must be able to reach on the main screen: inside the window horizontally,
# the header and footer wholly inside it vertically, and the middle part scrolling on its own.
MAIN_LAYOUT = """
    const main = document.querySelector(".app-main");
    const footer = document.querySelector(".app-footer").getBoundingClientRect();
    const header = document.querySelector(".app-header").getBoundingClientRect();
    const wide = [...document.querySelectorAll("#main-screen *")]
      .filter((el) => el.getClientRects().length > 0)
      .filter((el) => { const r = el.getBoundingClientRect(); return r.left < -0.5 || r.right > innerWidth + 0.5; })
      .map((el) => el.id || el.className || el.tagName);
    return {
      width: innerWidth, height: innerHeight,
      pageScrolls: document.documentElement.scrollHeight > innerHeight ||
                   document.documentElement.scrollWidth > innerWidth,
      headerTop: header.top, footerBottom: footer.bottom, footerTop: footer.top,
      mainScrollsSideways: main.scrollWidth > main.clientWidth,
      mainOverflow: main.scrollHeight > main.clientHeight,
      outside: wide,
    };"""


def frame(line, request_id):
    """The JSON-RPC message of a RECV line answering request_id, or None."""
    if not line.startswith("RECV "):
        return None
    message = json.loads(line[len("RECV "):])
    return message if message.get("id") == request_id else None


class Page(RelayTestCase):
    def setUp(self):
        super().setUp()
        self.next_id = 100

    def request(self, method, params=None):
        """Sends one request from the relay and returns its response."""
        self.next_id += 1
        request_id = self.next_id
        message = {"jsonrpc": "2.0", "id": request_id, "method": method}
        if params is not None:
            message["params"] = params
        self.relay.send(message)
        line = self.relay_lines.wait_line(lambda l: frame(l, request_id) is not None)
        return frame(line, request_id)

    def call_tool(self, name, arguments):
        return self.request("tools/call", {"name": name, "arguments": arguments})["result"]

    def tool_names(self):
        return [tool["name"] for tool in self.request("tools/list")["result"]["tools"]]

    def screens(self, app):
        return app.eval_js(SCREENS)

    def active_mode(self, app, tool):
        return app.eval_js(f"""
            const on = document.querySelector('#auth-{tool} button[class*="active-"]');
            return on ? on.dataset.mode : null;""")

    def activity(self, app):
        return app.eval_js("""
            return [...document.querySelectorAll("#activity-log .activity-item")].map((row) => ({
              tool: row.querySelector(".activity-tool").textContent,
              summary: row.querySelector(".activity-summary").textContent,
              time: row.querySelector(".activity-time").textContent,
              failed: row.classList.contains("activity-error"),
            }));""")

    def wait_connected(self, app):
        # The page hears only the events sent after it subscribed, and a slow start can send the
        # first "connected" before that: a dropped connection brings a fresh sequence of them.
        def shows_connected():
            return app.eval_js("return document.getElementById('status-text').textContent") \
                == "Connected"
        for _ in range(2):
            try:
                wait_for(shows_connected, timeout=8, what="status Connected on the page")
                return
            except AssertionError:
                self.relay_command("drop")
        wait_for(shows_connected, what="status Connected on the page")

    def assert_window_size(self, app):
        info = app.window_info()
        self.assertRegex(info, r"Width: 380\b")
        self.assertRegex(info, r"Height: 560\b")
        self.assertEqual(app.eval_js("return [innerWidth, innerHeight]"), [380, 560])

    def test_get_started_registers_and_connects(self):
        app = self.start(self.env)
        wait_for(lambda: self.screens(app) == {"setup": True, "main": False},
                 what="setup screen only")
        self.assert_window_size(app)
        # Nothing on the setup screen needs scrolling.
        self.assertEqual(app.eval_js("""
            const s = document.getElementById("setup-screen");
            return [s.scrollHeight <= s.clientHeight, s.scrollWidth <= s.clientWidth,
                    document.documentElement.scrollHeight <= innerHeight];"""), [True, True, True])
        # Let the webview paint before the pixels are taken.
        time.sleep(0.5)
        app.screenshot(artifact("page-setup.png"))

        app.click("#register-btn")
        line = self.relay_lines.wait_line(lambda l: l.startswith("REGISTER"))
        body = line[len("REGISTER "):]
        self.assertRegex(body, r'^\{"deviceId":"' + UUID_V4 + r'"\}$')
        device_id = json.loads(body)["deviceId"]
        connected = self.relay_lines.wait_line(lambda l: l.startswith("CONNECTED"))
        self.assertEqual(connected, "CONNECTED /ws?token=tok%2B%2F%3Den")

        config = wait_for(lambda: os.path.exists(self.config_path()) and self.read_config(),
                          what="configuration file")
        self.assertEqual(stat.S_IMODE(os.stat(self.config_path()).st_mode), 0o600)
        self.assertEqual((config["device_id"], config["username"], config["token"], config["plan"]),
                         (device_id, "testuser", "tok+/=en", "free"))

        wait_for(lambda: self.screens(app) == {"setup": False, "main": True},
                 what="main screen only")
        self.wait_connected(app)
        self.assertEqual(app.eval_js("return document.getElementById('endpoint-url').textContent"),
                         ENDPOINT)
        self.assertTrue(app.eval_js("return document.getElementById('register-btn').disabled"))

    def test_off_hides_shell_exec_from_the_open_session(self):
        self.write_config()
        app = self.start(self.env)
        self.relay_lines.wait_line(lambda l: l.startswith("CONNECTED"))
        self.wait_connected(app)
        self.assertEqual(self.active_mode(app, "shell_exec"), "require_enable")
        self.assertIn("shell_exec", self.tool_names())
        # wait_connected may have dropped a first connection; what counts is the session open now.
        before = len(self.relay_lines.drain())

        app.click('#auth-shell_exec button[data-mode="disabled"]')
        self.assertEqual(self.active_mode(app, "shell_exec"), "disabled")
        wait_for(lambda: self.read_config()["tool_auth_modes"].get("shell_exec") == "disabled",
                 what="shell_exec disabled in the file")
        self.assertEqual(stat.S_IMODE(os.stat(self.config_path()).st_mode), 0o600)

        self.relay.command('send {"jsonrpc":"2.0","id":5,"method":"tools/list"}')
        line = self.relay_lines.wait_line(lambda l: frame(l, 5) is not None)
        names = [tool["name"] for tool in frame(line, 5)["result"]["tools"]]
        self.assertNotIn("shell_exec", names)
        self.assertIn("read_file", names)
        seen = self.relay_lines.drain()[before:]
        self.assertEqual(sum(l.startswith("CONNECTED") for l in seen), 0, seen)
        self.assertNotIn("DISCONNECTED", seen)
        # Off is never confirmed, so the banner stays hidden.
        self.assertFalse(app.eval_js(
            "return document.getElementById('warning-banner').classList.contains('visible')"))

    def test_tool_calls_fill_the_activity_log(self):
        self.write_config()
        notes = os.path.join(self.desktop.home, "notes.txt")
        with open(notes, "w") as out:
            out.write("hello from the test\n")
        app = self.start(self.env)
        self.relay_lines.wait_line(lambda l: l.startswith("CONNECTED"))
        self.wait_connected(app)
        self.assert_window_size(app)
        self.assertTrue(app.eval_js(
            "return getComputedStyle(document.getElementById('activity-empty')).display !== 'none'"))

        result = self.call_tool("read_file", {"path": notes})
        self.assertFalse(result.get("isError", False), result)
        self.assertEqual(result["content"][0]["text"], "hello from the test\n")
        rows = wait_for(lambda: self.activity(app), what="an activity row")
        self.assertEqual(rows, [{"tool": "read_file", "summary": f"read {notes}", "time": "now",
                                 "failed": False}])
        self.assertEqual(app.eval_js(
            "return getComputedStyle(document.getElementById('activity-empty')).display"), "none")

        missing = os.path.join(self.desktop.home, "missing.txt")
        self.assertTrue(self.call_tool("read_file", {"path": missing})["isError"])
        # The screen the agent captures is the test's Xvfb, with this very window on it.
        shot = self.call_tool("screenshot", {})
        self.assertFalse(shot.get("isError", False), shot)
        self.assertTrue(shot["content"][0]["text"].startswith("data:image/png;base64,"),
                        shot["content"][0]["text"][:80])
        rows = wait_for(lambda: (lambda r: r if len(r) == 3 else None)(self.activity(app)),
                        what="three activity rows")
        self.assertEqual(rows[0], {"tool": "screenshot", "summary": "captured screen", "time": "now",
                                   "failed": False})
        self.assertEqual(rows[1], {"tool": "read_file", "summary": f"read {missing}", "time": "now",
                                   "failed": True})
        self.assertEqual(rows[2]["summary"], f"read {notes}")

        # "Always on" asks through window.confirm, which the shell shows as a GTK dialog with
        # Cancel focused (test_trust reads it); OK is reached through its mnemonic.
        app.click('#auth-write_file button[data-mode="pre_authorized"]')
        wait_for(app.dialog_id, what="the confirmation dialog")
        time.sleep(0.5)
        app.screenshot(artifact("page-confirm.png"))
        app.dialog_key("alt+o")
        wait_for(lambda: self.read_config()["tool_auth_modes"].get("write_file")
                 == "pre_authorized", what="write_file pre_authorized in the file")
        self.assertEqual(self.active_mode(app, "write_file"), "pre_authorized")
        self.assertTrue(app.eval_js(
            "return document.getElementById('warning-banner').classList.contains('visible')"))
        # Pre-authorised: the relay's next call writes without asking for consent first.
        written = os.path.join(self.desktop.home, "written.txt")
        result = self.call_tool("write_file", {"path": written, "content": "from the relay"})
        self.assertFalse(result.get("isError", False), result)
        with open(written) as back:
            self.assertEqual(back.read(), "from the relay")

        # The dialog's "Cancel" (Escape) changes nothing.
        app.click('#auth-desktop_control button[data-mode="pre_authorized"]')
        app.dialog_key("Escape")
        wait_for(lambda: app.eval_js("return true"), what="page responsive after the dialog")
        self.assertEqual(self.active_mode(app, "desktop_control"), "require_enable")
        self.assertNotIn("desktop_control", self.read_config()["tool_auth_modes"])

        time.sleep(0.5)
        self.check_main_layout(app)
        app.screenshot(artifact("page-main.png"))
        app.eval_js("document.getElementById('warning-banner').scrollIntoView(); return null")
        time.sleep(0.5)
        app.screenshot(artifact("page-main-activity.png"))

        # A full log: 20 rows, newest first, and the window still shows everything.
        for index in range(22):
            if index % 3:
                with open(os.path.join(self.desktop.home, f"file-{index}"), "w") as out:
                    out.write(str(index))
            self.call_tool("read_file", {"path": os.path.join(self.desktop.home, f"file-{index}")})
        rows = wait_for(lambda: (lambda r: r if r and r[0]["summary"].endswith("file-21") else None)(
            self.activity(app)), what="the last call on top")
        self.assertEqual(len(rows), 20)
        self.assertEqual([row["summary"] for row in rows],
                         [f"read {self.desktop.home}/file-{i}" for i in range(21, 1, -1)])
        layout = self.check_main_layout(app)
        self.assertTrue(layout["mainOverflow"], "20 rows should make the middle part scroll")
        time.sleep(0.5)
        app.screenshot(artifact("page-main-full.png"))
        app.eval_js("document.querySelector('.app-main').scrollTop = 1e6; return null")
        time.sleep(0.5)
        # The last row is reachable: inside the scrolled area, above the footer.
        self.assertTrue(app.eval_js("""
            const rows = document.querySelectorAll("#activity-log .activity-item");
            const last = rows[rows.length - 1].getBoundingClientRect();
            const area = document.querySelector(".app-main").getBoundingClientRect();
            return last.bottom <= area.bottom + 0.5 && last.top >= area.top - 0.5;"""))
        app.screenshot(artifact("page-main-full-scrolled.png"))

    def check_main_layout(self, app):
        layout = app.eval_js(MAIN_LAYOUT)
        self.assertEqual((layout["width"], layout["height"]), (380, 560), layout)
        self.assertFalse(layout["pageScrolls"], layout)
        self.assertFalse(layout["mainScrollsSideways"], layout)
        self.assertGreaterEqual(layout["headerTop"], 0, layout)
        self.assertLessEqual(layout["footerBottom"], 560.5, layout)
        self.assertEqual(layout["outside"], [], layout)
        return layout


if __name__ == "__main__":
    unittest.main()
