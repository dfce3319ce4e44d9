"""The window, the tray item, its menu and the page bridge of the real program."""
import os
import re
import subprocess
import time
import unittest

import dbus

from harness import APP_ID, CORVANE, E2ETestCase, artifact, wait_for

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class WindowAndTray(E2ETestCase):
    def test_window_is_titled_sized_centred_and_has_the_icon(self):
        app = self.start()
        info = app.window_info()
        self.assertIn("IsViewable", info)
        self.assertRegex(info, r"Width: 380\b")
        self.assertRegex(info, r"Height: 560\b")
        # Centred on the 1280 x 800 screen.
        self.assertRegex(info, r"Absolute upper-left X:\s+450\b")
        self.assertRegex(info, r"Absolute upper-left Y:\s+120\b")
        wid = app.window_id()
        self.assertIn('"corvane"', self.desktop.x("xprop", "-id", wid, "WM_CLASS").stdout)
        icons = self.desktop.x("xprop", "-id", wid, "_NET_WM_ICON").stdout
        sizes = re.findall(r"Icon \((\d+) x (\d+)\)", icons)
        # GTK passes on the sizes up to 128 px.
        self.assertEqual(sizes[:4], [("32", "32"), ("48", "48"), ("64", "64"), ("128", "128")])

    def test_window_is_dark_from_its_first_frame(self):
        # The window and the view paint the page's background until the page's first frame, so
        # no frame of the start shows the theme's light window colour.
        app = self.start(wait_ready=False)
        wait_for(lambda: app.window_id() and app.window_mapped(), what="window mapped")
        samples = []
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            out = self.desktop.x("import", "-window", "root", "-crop", "1x1+640+400",
                                 "-depth", "8", "txt:-").stdout
            match = re.search(r"\((\d+),(\d+),(\d+)", out)
            if match:
                samples.append(tuple(int(v) for v in match.groups()))
        self.assertTrue(samples)
        self.assertEqual([s for s in samples if max(s) > 64], [], "light frames at the start")

    def test_tray_item_properties_and_menu(self):
        app = self.start()
        self.assertTrue(app.item_service.startswith(":"))
        expected = {"Id": APP_ID, "Category": "ApplicationStatus", "Status": "Active",
                    "Title": "Corvane"}
        for name, value in expected.items():
            self.assertEqual(str(app.item_property(name)), value, name)
        self.assertEqual(bool(app.item_property("ItemIsMenu")), False)
        self.assertEqual(str(app.item_property("Menu")), "/MenuBar")
        # No status was ever given: no tooltip text.
        self.assertEqual(app.tooltip(), "")
        pixmaps = app.item_property("IconPixmap")
        self.assertEqual(len(pixmaps), 1)
        width, height, data = pixmaps[0]
        self.assertEqual((int(width), int(height), len(data)), (32, 32, 32 * 32 * 4))
        argb = bytes(int(b) for b in data)
        # Not registered, so never connected: the disconnected look, not the connected chain.
        rgba = subprocess.run(["convert", os.path.join(SOURCE, "icons", "status",
                                                       "corvane-disconnected-32.png"), "rgba:-"],
                              check=True, capture_output=True).stdout
        expected = b"".join(bytes((rgba[i + 3], *rgba[i:i + 3])) for i in range(0, len(rgba), 4))
        self.assertEqual(argb, expected)
        self.assertEqual(argb[0], 0, "corner pixel is transparent")
        accent = {tuple(argb[i + 1:i + 4]) for i in range(0, len(argb), 4) if argb[i] == 0xFF}
        self.assertNotIn((0x58, 0xA6, 0xFF), accent)
        self.assertEqual([label for _, label in app.menu_items()], ["Open Corvane", "Quit"])

    def test_a_high_contrast_gtk_theme_reaches_the_page(self):
        settings = os.path.join(self.desktop.xdg["XDG_CONFIG_HOME"], "gtk-3.0")
        os.makedirs(settings)
        with open(os.path.join(settings, "settings.ini"), "w") as ini:
            ini.write("[Settings]\ngtk-theme-name=HighContrast\n")
        app = self.start()
        self.assertEqual(app.eval_js(
            "return [window.CORVANE_DESKTOP.highContrast,"
            " document.documentElement.classList.contains('high-contrast'),"
            " getComputedStyle(document.body).backgroundColor]"),
            [True, True, "rgb(0, 0, 0)"])
        app.screenshot(artifact("window-high-contrast.png"))

    def test_tooltip_changes_are_signalled_and_read_back(self):
        app = self.start()
        for text in ("Corvane — Connecting…", "Corvane — Connected"):
            app.test_call("SetTooltip", text, signature="s")
            self.assertEqual(app.tooltip(), text)

    def test_close_request_hides_and_open_corvane_shows(self):
        app = self.start()
        self.assertTrue(app.window_mapped())
        app.send_close_request()
        wait_for(lambda: "IsUnMapped" in app.window_info(), what="window hidden")
        self.assertIsNone(app.proc.poll(), "closing the window must not end the program")
        # The page keeps its state while hidden.
        app.eval_js("window.__kept = 42; return null")
        app.click_menu("Open Corvane")
        wait_for(app.window_mapped, what="window shown")
        app.click_menu("Open Corvane")
        time.sleep(0.3)
        self.assertTrue(app.window_mapped(), "Open Corvane never hides the window")
        self.assertEqual(app.eval_js("return window.__kept"), 42)

    def test_activate_toggles_and_other_clicks_do_nothing(self):
        app = self.start()
        item = app.item()
        item.Activate(0, 0, dbus_interface="org.kde.StatusNotifierItem")
        wait_for(lambda: not app.window_mapped(), what="hidden by Activate")
        for method, args in (("SecondaryActivate", (0, 0)), ("ContextMenu", (0, 0)),
                             ("Scroll", (1, "vertical"))):
            item.get_dbus_method(method, "org.kde.StatusNotifierItem")(*args)
        time.sleep(0.3)
        self.assertFalse(app.window_mapped())
        item.Activate(0, 0, dbus_interface="org.kde.StatusNotifierItem")
        wait_for(app.window_mapped, what="shown by Activate")

    def test_second_launch_shows_the_window_and_exits_zero(self):
        app = self.start()
        app.send_close_request()
        wait_for(lambda: not app.window_mapped(), what="window hidden")
        second = subprocess.run([CORVANE, "--ignored-argument"], env=self.desktop.env,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_for(app.window_mapped, what="window shown by the second launch")
        self.assertIsNone(app.proc.poll())

    def test_quit_from_the_menu_exits_zero(self):
        app = self.start()
        app.click_menu("Quit")
        self.assertEqual(app.wait_exit(), 0, app.stderr())

    def test_registers_again_when_a_watcher_appears(self):
        app = self.start()
        first = app.item_service
        self.desktop.watcher.terminate()
        self.desktop.watcher.wait()
        self.desktop.watcher.stdout.close()
        self.desktop.start_watcher()
        line = self.desktop.watcher_lines.wait_line(lambda l: l.startswith("REGISTERED"))
        self.assertEqual(line.split()[1], first)


class WithoutWatcher(E2ETestCase):
    watcher = False

    def test_runs_without_watcher_and_registers_when_one_appears(self):
        app = self.start()
        self.assertTrue(app.window_mapped())
        self.desktop.start_watcher()
        line = self.desktop.watcher_lines.wait_line(lambda l: l.startswith("REGISTERED"))
        app.item_service = line.split()[1]
        self.assertEqual(str(app.item_property("Id")), APP_ID)
        app.item().Activate(0, 0, dbus_interface="org.kde.StatusNotifierItem")
        wait_for(lambda: not app.window_mapped(), what="hidden by Activate")


class PageBridge(E2ETestCase):
    def test_commands_answer_or_reject(self):
        app = self.start()
        self.assertIsNone(app.eval_js("return window.__CORVANE__.invoke('get_config')"))
        self.assertEqual(
            app.eval_js("return window.__CORVANE__.invoke('no_such_command', {})"
                        ".then(() => 'resolved', (e) => typeof e + ':' + e)"),
            "string:unknown command: no_such_command")
        self.assertEqual(
            app.eval_js("return window.__CORVANE__.invoke('get_config', 7)"
                        ".then(() => 'resolved', (e) => e)"),
            "invalid arguments for get_config")

    def test_events_reach_every_listener_in_order_as_data(self):
        app = self.start()
        app.eval_js("""
            window.__got = [];
            const bridge = window.__CORVANE__;
            await bridge.listen('tool-called', (p) => window.__got.push(['first', p]));
            await bridge.listen('tool-called', (p) => window.__got.push(['second', p]));
            window.__unlisten = await bridge.listen('tool-called', (p) => window.__got.push(['gone', p]));
            window.__unlisten();
            await bridge.listen('connection-status', (p) => window.__got.push(['status', p]));
            return null;""")
        hostile = {"tool": "read_file", "summary": "'); window.__pwned = 1; ('</script>\u2028",
                   "ok": False, "error": "x\"y", "ts": "2026-01-01T00:00:00+00:00"}
        app.emit_event("tool-called", hostile)
        app.emit_event("not-listened", {"a": 1})
        app.emit_event("connection-status", "connected")
        got = wait_for(lambda: (lambda g: g if len(g) == 3 else None)(app.eval_js("return window.__got")),
                       what="events")
        self.assertEqual(got, [["first", hostile], ["second", hostile], ["status", "connected"]])
        self.assertIsNone(app.eval_js("return window.__pwned === undefined ? null : 1"))

    def test_shim_cannot_be_replaced_by_the_page(self):
        app = self.start()
        self.assertEqual(app.eval_js("""
            try { window.__CORVANE__ = {}; } catch (e) {}
            try { window.__CORVANE__.invoke = null; } catch (e) {}
            return typeof window.__CORVANE__.invoke;"""), "function")


if __name__ == "__main__":
    unittest.main()
