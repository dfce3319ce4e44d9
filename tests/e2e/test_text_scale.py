"""The real window at the desktop's text scales: GDK_DPI_SCALE 1, 1.5 and 2, which WebKitGTK
applies as a page zoom (the 380×560 window lays out 380/scale CSS pixels wide). With every state
the main screen can show, nothing overlaps, leaves the window or is cut (tests/page/layout_probe.js,
the probe the page tests run in Chromium). Screenshots are kept in CORVANE_ARTIFACTS."""
import os
import time
import unittest

from harness import RelayTestCase, wait_for

ARTIFACTS = os.environ.get("CORVANE_ARTIFACTS", "")
HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "..", "page", "layout_probe.js")) as probe:
    LAYOUT_PROBE = probe.read()

FAILED_CALL = {"tool": "shell_exec", "summary": "ls -la ~/Downloads", "ok": False,
               "error": "'shell_exec' is not enabled for this session. Ask the AI to call "
                        "enable_tool first.", "ts": "2026-06-01T12:00:00+00:00"}


class TextScale(RelayTestCase):
    def check_scale(self, scale):
        self.write_config(tool_auth_modes={"desktop_control": "pre_authorized"})
        app = self.start(dict(self.env, GDK_DPI_SCALE=scale))
        self.relay_lines.wait_line(lambda l: l.startswith("CONNECTED"))
        width = round(380 / float(scale))
        wait_for(lambda: app.eval_js("return innerWidth") == width, what=f"innerWidth {width}")
        name = f"window-scale-{scale}"

        app.emit_event("connection-status", "connected")
        app.emit_event("tool-enabled", {"tool": "write_file"})
        app.emit_event("tool-called", FAILED_CALL)
        wait_for(lambda: app.eval_js(
            "return !document.getElementById('session-write_file').hidden"), what="session line")
        time.sleep(0.3)  # let the view paint before the pixels are taken
        if ARTIFACTS:
            os.makedirs(ARTIFACTS, exist_ok=True)
            app.screenshot(os.path.join(ARTIFACTS, f"{name}-connected.png"))
        self.assertEqual(app.eval_js(f"return ({LAYOUT_PROBE})()"), [], "connected")
        app.eval_js("document.querySelector('.app-main').scrollTop = 1e6; return null")
        self.assertEqual(app.eval_js(f"return ({LAYOUT_PROBE})()"), [], "scrolled to the end")

        app.emit_event("connection-status", "disconnected")
        app.emit_event("connection-detail", {"error": "connect: Connection refused",
                                             "retry_in_ms": 16000})
        app.eval_js("document.querySelector('.app-main').scrollTop = 0; return null")
        time.sleep(0.3)
        if ARTIFACTS:
            app.screenshot(os.path.join(ARTIFACTS, f"{name}-disconnected.png"))
        self.assertEqual(app.eval_js(f"return ({LAYOUT_PROBE})()"), [], "disconnected")

    def test_scale_1(self):
        self.check_scale("1")

    def test_scale_1_5(self):
        self.check_scale("1.5")

    def test_scale_2(self):
        self.check_scale("2")


if __name__ == "__main__":
    unittest.main()
