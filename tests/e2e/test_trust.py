"""What a careful user sees and can take back, in the real program: the "Always on"
confirmation as a GTK dialog (read through the accessibility tree, as a screen reader does),
the notification of a tool an AI opened and its "Turn off", the tray icon of each state, and a
window that quits when no tray could bring it back. Screenshots go to CORVANE_ARTIFACTS."""
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

from harness import HERE, E2ETestCase, LineReader, RelayTestCase, wait_for
from test_page import artifact, frame

SOURCE = os.path.dirname(os.path.dirname(HERE))
QUESTION = 'Set "Write files" to Always on?'
DETAIL = ("The tool will be available to your AI immediately \u2014 without a per-session "
          "prompt.\n\nOnly do this if you fully trust your AI assistant and the sessions you run.")
TURNED_OFF = "Error: 'write_file' is disabled. The user has turned it off in settings."


class Trust(RelayTestCase):
    def call_tool(self, name, arguments):
        return self.call_tool_result(name, arguments)["content"][0]["text"]

    def session_tools(self, app):
        return app.eval_js("return window.__CORVANE__.invoke('get_session_tools')")

    def wait_icon(self, app, name):
        wait_for(lambda: str(app.item_property("IconName")) == name, what=f"tray icon {name}")

    # A theme holding the state icons, as an installed package provides them.
    def icon_theme_env(self):
        data = os.path.join(self.desktop.root, "share")
        folder = os.path.join(data, "icons", "hicolor", "32x32", "status")
        os.makedirs(folder)
        for path in glob.glob(os.path.join(SOURCE, "icons", "status", "corvane-*-32.png")):
            shutil.copy(path, os.path.join(folder, os.path.basename(path)[:-len("-32.png")] + ".png"))
        return {"XDG_DATA_DIRS": f"{data}:/usr/local/share:/usr/share"}

    def start_notification_server(self):
        server = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "notification_server.py")],
                                  env=self.desktop.env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop_helper, server)
        lines = LineReader(server.stdout)
        lines.wait_line(lambda l: l.startswith("READY"))
        return server, lines

    def stop_helper(self, proc):
        if proc.poll() is None:
            proc.terminate()
            proc.wait(timeout=10)
        for stream in (proc.stdin, proc.stdout):
            if stream is not None:
                stream.close()

    def start_accessibility_bus(self):
        # Its own process group: the launcher starts the accessibility bus and the registry.
        launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                    env=self.desktop.env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True)

        def stop():
            try:
                os.killpg(launcher.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            launcher.wait(timeout=10)
        self.addCleanup(stop)
        wait_for(lambda: self.desktop.bus.name_has_owner("org.a11y.Bus"), what="accessibility bus")
        return {"NO_AT_BRIDGE": "0", "GTK_A11Y": "atk"}

    def dialogs(self):
        result = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "atspi_dialog.py"),
                                 "corvane"], env=self.desktop.env, capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def active_mode(self, app, tool):
        return app.eval_js(f"""
            const on = document.querySelector('#auth-{tool} button[class*="active-"]');
            return on ? on.dataset.mode : null;""")

    def test_always_on_asks_in_a_gtk_dialog_with_cancel_focused(self):
        self.write_config()
        app = self.start({**self.env, **self.start_accessibility_bus()})
        self.relay_lines.wait_line(lambda l: l.startswith("CONNECTED"))

        app.click('#auth-write_file button[data-mode="pre_authorized"]')
        wid = wait_for(app.dialog_id, what="the confirmation dialog")
        # A window manager gives a new dialog the keyboard; Xvfb alone leaves it where the
        # pointer is.
        self.desktop.x("xdotool", "windowfocus", "--sync", wid)
        dialog = wait_for(lambda: (lambda d: d[0] if d and d[0]["focused"] else None)(
            self.dialogs()), what="the dialog in the accessibility tree")
        self.assertEqual(self.desktop.x("xdotool", "getwindowname", wid).stdout.strip(), "Corvane")
        self.assertEqual(dialog["role"], "alert")
        self.assertEqual(dialog["name"], QUESTION)
        self.assertEqual(dialog["description"], DETAIL)
        self.assertEqual([l for l in dialog["labels"] if l], [QUESTION, DETAIL])
        self.assertEqual(sorted(dialog["buttons"]), ["Cancel", "OK"])
        self.assertEqual(dialog["focused"], "Cancel")
        # The whole dialog is on the screen (1280x800): none of its text is out of sight.
        geometry = self.desktop.x("xdotool", "getwindowgeometry", wid).stdout
        x, y = map(int, re.search(r"Position: (-?\d+),(-?\d+)", geometry).groups())
        width, height = map(int, re.search(r"Geometry: (\d+)x(\d+)", geometry).groups())
        self.assertTrue(0 <= x and x + width <= 1280 and 0 <= y and y + height <= 800, geometry)
        time.sleep(0.5)
        path = artifact("dialog-always-on.png")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.desktop.x("import", "-window", "root", path)
        # The focus ring on Cancel is drawn solid in the accent colour, not faintly.
        pixels = subprocess.run(["import", "-window", wid, "-depth", "8", "rgb:-"],
                                env=self.desktop.env, capture_output=True).stdout
        accent = sum(1 for i in range(0, len(pixels) - 2, 3)
                     if pixels[i:i + 3] == bytes((0x58, 0xA6, 0xFF)))
        self.assertGreater(accent, 100, "accent-coloured focus ring pixels")

        # Enter answers with the focused button: Cancel. Nothing changes.
        app.dialog_key("Return")
        self.assertEqual(self.active_mode(app, "write_file"), "require_enable")
        self.assertNotIn("write_file", self.read_config()["tool_auth_modes"])

        # OK (its mnemonic) grants it.
        app.click('#auth-write_file button[data-mode="pre_authorized"]')
        app.dialog_key("alt+o")
        wait_for(lambda: self.read_config()["tool_auth_modes"].get("write_file")
                 == "pre_authorized", what="Always on saved")
        self.assertEqual(self.active_mode(app, "write_file"), "pre_authorized")

    def test_a_notification_tells_of_an_opened_tool_and_turns_it_off(self):
        server, notes = self.start_notification_server()
        self.write_config()
        app = self.start({**self.env, **self.icon_theme_env()})
        self.relay_lines.wait_line(lambda l: l.startswith("CONNECTED"))
        self.wait_icon(app, "corvane-connected")
        app.eval_js("""
            window.__disabled = [];
            await window.__CORVANE__.listen('tool-disabled', (p) => window.__disabled.push(p));
            return null;""")

        # A name that opens nothing is not worth a notification; write_file is.
        self.assertEqual(self.call_tool("enable_tool", {"tool": "mouse_move"}),
                         "'mouse_move' has been enabled for this session.")
        self.assertEqual(self.call_tool("enable_tool", {"tool": "write_file"}),
                         "'write_file' has been enabled for this session.")
        shown = json.loads(notes.wait_line(lambda l: l.startswith("NOTIFY"))[len("NOTIFY "):])
        self.assertEqual(shown["app"], "Corvane")
        self.assertEqual(shown["summary"], "\u201cWrite files\u201d is on")
        self.assertEqual(shown["body"],
                         "Your AI assistant turned on Write files for this session: it can create "
                         "and change files on this computer until Corvane disconnects or you "
                         "turn it off.")
        self.assertEqual(shown["actions"], ["turn-off", "Turn off"])
        # Stays with its Turn off until answered: never expires, resident, normal urgency.
        self.assertEqual((shown["timeout"], shown["hints"].get("resident"),
                          shown["hints"].get("urgency")), (0, True, 1))
        self.wait_icon(app, "corvane-active")
        self.assertEqual(self.session_tools(app), ["write_file"])

        # The same signal from any other program on the bus is not the user's answer.
        impostor = subprocess.run(
            ["gdbus", "emit", "--session", "--object-path", "/org/freedesktop/Notifications",
             "--signal", "org.freedesktop.Notifications.ActionInvoked", str(shown["id"]),
             "'turn-off'"], env=self.desktop.env, capture_output=True, text=True)
        self.assertEqual(impostor.returncode, 0, impostor.stderr)
        self.assertEqual(self.session_tools(app), ["write_file"])
        self.assertEqual(app.eval_js("return window.__disabled"), [])

        self.server_command(server, notes, f"action {shown['id']} turn-off")
        wait_for(lambda: self.session_tools(app) == [], what="write_file off for the session")
        # Resident, so the program closes it once answered.
        notes.wait_line(lambda l: l == f"CLOSED {shown['id']}")
        self.assertEqual(app.eval_js("return window.__disabled"), [{"tool": "write_file"}])
        self.wait_icon(app, "corvane-connected")
        for _ in range(2):
            self.assertEqual(self.call_tool("enable_tool", {"tool": "write_file"}), TURNED_OFF)
        self.assertEqual(self.call_tool("write_file", {"path": "~/x", "content": "x"}), TURNED_OFF)
        self.assertEqual(sum(l.startswith("NOTIFY") for l in notes.drain()), 1)

        # The user's "Turn off" outlasts the connection, until the user turns the tool on again.
        self.relay_command("drop")
        self.relay_lines.wait_line(lambda l: l.startswith("CONNECTED"))
        self.assertEqual(self.call_tool("enable_tool", {"tool": "write_file"}), TURNED_OFF)
        self.assertEqual(self.call_tool("write_file", {"path": "~/x", "content": "x"}), TURNED_OFF)
        self.assertEqual(app.eval_js(
            "return window.__CORVANE__.invoke('get_turned_off_tools')"), ["write_file"])
        # The window says so where the tool is, and turns it back on from there.
        wait_for(lambda: app.eval_js("return !document.getElementById('off-write_file').hidden"),
                 what="the turned-off line")
        app.screenshot(artifact("window-turned-off.png"))
        app.click("#off-write_file .btn-allow")
        wait_for(lambda: app.eval_js(
            "return window.__CORVANE__.invoke('get_turned_off_tools')") == [], what="allowed again")
        self.assertTrue(app.eval_js("return document.getElementById('off-write_file').hidden"))
        self.assertEqual(self.call_tool("enable_tool", {"tool": "write_file"}),
                         "'write_file' has been enabled for this session.")

        self.relay_command("refuse 503")
        self.relay_command("drop")
        self.wait_icon(app, "corvane-disconnected")

    def test_a_notification_goes_when_its_consent_ends(self):
        server, notes = self.start_notification_server()
        self.write_config()
        app = self.start({**self.env, **self.icon_theme_env()})
        self.relay_lines.wait_line(lambda l: l.startswith("CONNECTED"))
        shown = {}
        for tool in ("write_file", "shell_exec"):
            self.call_tool("enable_tool", {"tool": tool})
            line = notes.wait_line(lambda l: l.startswith("NOTIFY"))
            shown[tool] = json.loads(line[len("NOTIFY "):])["id"]
        # Turned off in the window: that tool's notification goes, the other stays.
        app.click("#session-write_file .btn-session-off")
        notes.wait_line(lambda l: l == f"CLOSED {shown['write_file']}")
        # The connection ends: so does every consent, and its notification.
        self.relay_command("refuse 503")
        self.relay_command("drop")
        notes.wait_line(lambda l: l == f"CLOSED {shown['shell_exec']}")
        closed = [l for l in notes.drain() if l.startswith("CLOSED")]
        self.assertEqual(closed, [f"CLOSED {shown['write_file']}", f"CLOSED {shown['shell_exec']}"])

    def test_a_question_about_an_ai_client_is_also_a_notification_while_the_window_is_hidden(self):
        server, notes = self.start_notification_server()
        self.write_config()
        app = self.start(self.env)
        self.relay_lines.wait_line(lambda l: l.startswith("CONNECTED"))

        def ask(request_id):
            self.relay.send({"jsonrpc": "2.0", "id": request_id, "method": "corvane/approve_client",
                             "params": {"client_name": "Test <b>Client</b>",
                                        "client_site": "client.example", "code": "ABC-234",
                                        "timeout_seconds": 60}})
            wait_for(lambda: int(app.test_call("OpenApprovals")) == 1, what="the question shown")

        def answered(request_id):
            line = self.relay_lines.wait_line(
                lambda l: l.startswith("RECV ") and json.loads(l[5:]).get("id") == request_id)
            return json.loads(line[5:])["result"]["allowed"]

        # The window is on screen: the dialog alone asks.
        ask("corvane-relay-1")
        self.assertTrue(app.test_call("AnswerApproval", True, signature="b"))
        self.assertTrue(answered("corvane-relay-1"))
        self.assertEqual([l for l in notes.drain() if l.startswith("NOTIFY")], [])

        # Hidden: a notification tells of it too, and goes once the question is answered.
        app.send_close_request()
        wait_for(lambda: not app.window_mapped(), what="window hidden")
        ask("corvane-relay-2")
        shown = json.loads(notes.wait_line(lambda l: l.startswith("NOTIFY"))[len("NOTIFY "):])
        self.assertEqual(shown["app"], "Corvane")
        self.assertEqual(shown["summary"], "An AI client asks to use this computer")
        # Plain text whatever the server reads: no markup from the client's own name.
        self.assertEqual(shown["body"], "Test bClient/b (client.example) asks to use the tools "
                                        "you allowed in Corvane. Code: ABC-234. Answer in the "
                                        "Corvane dialog.")
        self.assertEqual((shown["actions"], shown["hints"].get("urgency")), ([], 2))
        self.assertTrue(app.test_call("AnswerApproval", False, signature="b"))
        self.assertFalse(answered("corvane-relay-2"))
        notes.wait_line(lambda l: l == f"CLOSED {shown['id']}")

    @staticmethod
    def server_command(server, notes, line):
        server.stdin.write(line + "\n")
        server.stdin.flush()
        notes.wait_line(lambda l: l == "DONE " + line)

    def test_without_a_notification_server_the_page_and_tray_still_tell(self):
        self.write_config()
        app = self.start({**self.env, **self.icon_theme_env()})
        self.relay_lines.wait_line(lambda l: l.startswith("CONNECTED"))
        self.assertEqual(self.call_tool("enable_tool", {"tool": "shell_exec"}),
                         "'shell_exec' has been enabled for this session.")
        self.wait_icon(app, "corvane-active")
        self.assertEqual(self.session_tools(app), ["shell_exec"])
        self.assertIsNone(app.eval_js(
            "return window.__CORVANE__.invoke('end_session_tool', {tool: 'shell_exec'})"))
        self.assertEqual(self.session_tools(app), [])
        self.wait_icon(app, "corvane-connected")
        self.assertEqual(self.call_tool("enable_tool", {"tool": "shell_exec"}),
                         "Error: 'shell_exec' is disabled. The user has turned it off in settings.")


XEMBED_TRAY = os.environ.get("CORVANE_XEMBED_TRAY", "")


@unittest.skipUnless(XEMBED_TRAY, "corvane-xembed-tray is not built")
class XEmbedTray(E2ETestCase):
    """No StatusNotifierWatcher, but an XEmbed tray in a corner of the 1280x800 screen."""
    watcher = False

    def start_tray(self, corner):
        tray = subprocess.Popen([XEMBED_TRAY, corner], env=self.desktop.env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

        def stop():
            if tray.poll() is None:
                tray.kill()
                tray.wait()
            tray.stdout.close()
        self.addCleanup(stop)
        lines = LineReader(tray.stdout)
        lines.wait_line(lambda l: l == "READY")
        return lines, stop

    def docked_icon(self, lines):
        """The icon's window once the tray holds it (GTK may dock more than once: the last)."""
        lines.wait_line(lambda l: l.startswith("DOCKED"))
        time.sleep(1)
        return [l for l in lines.drain() if l.startswith("DOCKED")][-1].split()[1]

    def geometry(self, wid):
        info = self.desktop.x("xwininfo", "-id", wid).stdout
        values = [int(re.search(pattern, info).group(1)) for pattern in (
            r"Absolute upper-left X:\s+(-?\d+)", r"Absolute upper-left Y:\s+(-?\d+)",
            r"Width: (\d+)", r"Height: (\d+)")]
        return values, "IsViewable" in info

    def tooltip_window(self, app):
        """A shown window of the program other than the main window and the group leader."""
        tree = self.desktop.x("xwininfo", "-root", "-children").stdout
        for wid in re.findall(r"^\s+(0x[0-9a-f]+) \"Corvane\": \(\"corvane\"", tree, re.M):
            (_, _, width, height), shown = self.geometry(wid)
            if shown and (width, height) not in ((380, 560), (10, 10)):
                return wid
        return None

    def test_the_tooltip_is_on_screen_and_closing_only_hides(self):
        for corner in ("bottom", "top"):
            with self.subTest(corner=corner):
                lines, stop_tray = self.start_tray(corner)
                app = self.start()
                icon = self.docked_icon(lines)
                app.test_call("SetTooltip", "Corvane \u2014 Connected", signature="s")
                (x, y, width, height), shown = self.geometry(icon)
                self.assertTrue(shown)
                # The pointer comes to rest on the icon, as a user's does.
                for dx in (0, 1):
                    self.desktop.x("xdotool", "mousemove", str(x + width // 2 + dx),
                                   str(y + height // 2))
                    time.sleep(0.3)
                tip = wait_for(lambda: self.tooltip_window(app), what="the tooltip")
                (tx, ty, tw, th), _ = self.geometry(tip)
                self.assertTrue(0 <= tx and tx + tw <= 1280 and 0 <= ty and ty + th <= 800,
                                (tx, ty, tw, th))
                path = artifact(f"tray-tooltip-xembed-{corner}.png")
                os.makedirs(os.path.dirname(path), exist_ok=True)
                self.desktop.x("import", "-window", "root", path)

                # The tray can bring the window back: closing it only hides it.
                app.send_close_request()
                wait_for(lambda: not app.window_mapped(), what="window hidden")
                self.assertIsNone(app.proc.poll())
                app.stop()
                stop_tray()


class NoTray(E2ETestCase):
    watcher = False

    def test_closing_the_window_quits_when_no_tray_could_show_it_again(self):
        app = self.start()
        app.send_close_request()
        self.assertEqual(app.wait_exit(timeout=30), 0)


if __name__ == "__main__":
    unittest.main()
