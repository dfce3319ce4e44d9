"""The two fatal start-up errors."""
import os
import subprocess
import unittest

from harness import CORVANE, E2ETestCase


class FatalErrors(E2ETestCase):
    watcher = False

    def run_corvane(self, env):
        return subprocess.run([CORVANE], env=env, capture_output=True, text=True, timeout=60)

    def test_no_display(self):
        env = dict(self.desktop.env)
        env.pop("DISPLAY")
        env.pop("WAYLAND_DISPLAY", None)
        result = self.run_corvane(env)
        self.assertNotEqual(result.returncode, 0)
        self.assertTrue(result.stderr.startswith("error while running Corvane: cannot open display"),
                        result.stderr)
        for word in ("CRITICAL", "AddressSanitizer", "runtime error:"):
            self.assertNotIn(word, result.stderr)

    def test_tray_setup_failure(self):
        marker = os.path.join(self.desktop.xdg["XDG_RUNTIME_DIR"], "corvane-test-fail-tray-setup")
        open(marker, "w").close()
        result = self.run_corvane(self.desktop.env)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("Failed to setup app: the tray icon was refused by a test hook\n",
                      result.stderr)
        for word in ("CRITICAL", "AddressSanitizer", "runtime error:"):
            self.assertNotIn(word, result.stderr)


if __name__ == "__main__":
    unittest.main()
