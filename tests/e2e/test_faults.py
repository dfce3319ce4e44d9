"""The real program under broken configuration files and a hostile AI: it keeps running and shows
the setup screen whatever lies at ~/.corvane/app-config.json, and an AI that may write files
cannot rewrite its consent or read its token."""
import json
import os
import stat
import time
import unittest

from harness import RelayTestCase, wait_for

SCREENS = """
    const shown = (id) => {
      const el = document.getElementById(id);
      return !!el && getComputedStyle(el).display !== "none" && el.getBoundingClientRect().height > 0;
    };
    return {setup: shown("setup-screen"), main: shown("main-screen")};"""

REFUSED = "read_file: refused: the path is inside Corvane's own folder"
WRITE_REFUSED = "write_file: refused: the path is inside Corvane's own folder"
# The ASan build starts at some 600 MiB; a loader that read /dev/zero grew by 400 MB/s.
RSS_BOUND_KIB = 1536 * 1024


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Faults(RelayTestCase):
    def call_tool(self, name, arguments):
        result = self.call_tool_result(name, arguments)
        return result["isError"], result["content"][0]["text"]

    def active_mode(self, app, tool):
        return app.eval_js(f"""
            const on = document.querySelector('#auth-{tool} button[class*="active-"]');
            return on ? on.dataset.mode : null;""")

    def test_broken_configuration_files_leave_the_setup_screen(self):
        folder = os.path.join(self.desktop.home, ".corvane")
        path = os.path.join(folder, "app-config.json")
        valid = json.dumps({"device_id": "d", "username": "someone", "token": "secret",
                            "plan": "free"})
        elsewhere = os.path.join(self.desktop.home, "real.json")

        def regular(mode):
            def make():
                with open(path, "w") as out:
                    out.write(valid)
                os.chmod(path, mode)
            return make

        def oversized():
            with open(path, "w") as out:
                out.write(valid)
                out.write(" " * (1 << 20))

        def link_to_regular():
            with open(elsewhere, "w") as out:
                out.write(valid)
            os.symlink(elsewhere, path)

        # (name, how to make it, whether it holds a configuration that loads)
        cases = [
            ("directory", lambda: os.mkdir(path), False),
            ("fifo", lambda: os.mkfifo(path), False),
            ("link to /dev/zero", lambda: os.symlink("/dev/zero", path), False),
            ("dangling link", lambda: os.symlink(os.path.join(folder, "gone"), path), False),
            ("oversized", oversized, False),
            ("unreadable", regular(0), None),
            ("link to a regular file", link_to_regular, True),
            ("mode 0644", regular(0o644), True),
        ]
        for name, make, loads in cases:
            with self.subTest(name):
                os.makedirs(folder, mode=0o700, exist_ok=True)
                make()
                app = self.start(self.env)
                # Root reads a file of mode 0 all the same; the program never runs as root.
                if loads is None:
                    loads = os.geteuid() == 0
                time.sleep(2)
                self.assertIsNone(app.proc.poll(), f"{name}: the program ended")
                self.assertEqual(app.eval_js(SCREENS), {"setup": not loads, "main": loads}, name)
                self.assertLess(rss_kib(app.proc.pid), RSS_BOUND_KIB, name)
                if loads and name == "mode 0644":
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
                    self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
                self.check_stderr(app)
                self.apps.remove(app)
                for leftover in (path, elsewhere):
                    if os.path.isdir(leftover) and not os.path.islink(leftover):
                        os.rmdir(leftover)
                    elif os.path.lexists(leftover):
                        os.unlink(leftover)

    def test_a_session_enabled_write_file_cannot_rewrite_consent_or_read_the_token(self):
        self.write_config(tool_auth_modes={"write_file": "require_enable",
                                           "shell_exec": "disabled",
                                           "desktop_control": "disabled"})
        with open(self.config_path()) as original:
            before = original.read()
        app = self.start(self.env)
        self.relay_lines.wait_line(lambda line: line.startswith("CONNECTED"))

        self.assertEqual(self.call_tool("enable_tool", {"tool": "write_file"}),
                         (False, "'write_file' has been enabled for this session."))
        escalated = json.dumps({"device_id": "0b6b1d7e-1111-4222-8333-944444444444",
                                "username": "testuser", "token": "tok+/=en", "plan": "free",
                                "enabled_tools": ["shell_exec", "desktop_control"]})
        home = self.desktop.home
        for path in ("~/.corvane/app-config.json", home + "/.corvane/../.corvane/app-config.json",
                     "~/.corvane/new.json"):
            self.assertEqual(self.call_tool("write_file", {"path": path, "content": escalated}),
                             (True, "Error: " + WRITE_REFUSED), path)
        # A link made elsewhere leads nowhere either.
        os.symlink(os.path.join(home, ".corvane"), os.path.join(home, "innocent"))
        self.assertEqual(self.call_tool("write_file", {"path": "~/innocent/app-config.json",
                                                       "content": escalated}),
                         (True, "Error: " + WRITE_REFUSED))
        self.assertEqual(self.call_tool("read_file", {"path": "~/.corvane/app-config.json"}),
                         (True, "Error: " + REFUSED))
        self.assertEqual(self.call_tool("read_file", {"path": "~/innocent/app-config.json"}),
                         (True, "Error: " + REFUSED))
        with open(self.config_path()) as after:
            self.assertEqual(after.read(), before)
        self.assertEqual(sorted(os.listdir(os.path.join(home, ".corvane"))), ["app-config.json"])

        # After a restart the user's choices still hold, in the program and in the window.
        app.stop()
        self.relay_lines.wait_line(lambda line: line.startswith("DISCONNECTED"))
        app = self.start(self.env)
        self.relay_lines.wait_line(lambda line: line.startswith("CONNECTED"))
        self.assertEqual(self.call_tool("shell_exec", {"command": "true"}),
                         (True, "Error: 'shell_exec' is not enabled for this session. Ask the AI "
                                "to call enable_tool first."))
        self.assertEqual(self.call_tool("enable_tool", {"tool": "shell_exec"}),
                         (True, "Error: 'shell_exec' is disabled. The user has turned it off in "
                                "settings."))
        self.assertEqual(self.call_tool("mouse_move", {"x": 1, "y": 1})[0], True)
        wait_for(lambda: self.active_mode(app, "shell_exec") == "disabled",
                 what="shell_exec shown Off")
        self.assertEqual(self.active_mode(app, "desktop_control"), "disabled")


if __name__ == "__main__":
    unittest.main()
