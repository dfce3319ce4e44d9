"""The real program under broken configuration files and a hostile AI: it keeps running and shows
the setup screen whatever lies at ~/.corvane/app-config.json, and an AI that may write files
cannot rewrite its consent or read its token."""
import json
import os
import stat
import subprocess
import threading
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

        def text(content):
            def make():
                with open(path, "w") as out:
                    out.write(content)
            return make

        def another_users():
            regular(0o644)()
            os.chown(path, 65534, 65534)

        # (name, how to make it, whether it holds a configuration that loads, what the setup
        # screen says is wrong with it after the path)
        cases = [
            ("directory", lambda: os.mkdir(path), False, " is a folder, not a regular file"),
            ("fifo", lambda: os.mkfifo(path), False, " is a named pipe, not a regular file"),
            ("link to /dev/zero", lambda: os.symlink("/dev/zero", path), False,
             " is a device, not a regular file"),
            ("dangling link", lambda: os.symlink(os.path.join(folder, "gone"), path), False,
             None),
            ("oversized", oversized, False, " is larger than 1 MiB"),
            ("unreadable", regular(0), None, None),
            ("invalid JSON", text("{\"token\": \"secret\""), False,
             ": parse error at line 1, column 19: syntax error while parsing object - "
             "unexpected end of input; expected '}'"),
            ("wrong type", text(valid.replace('"free"', "null")), False,
             ": field `plan` must be a string"),
            ("link to a regular file", link_to_regular, True, None),
            ("mode 0644", regular(0o644), True, None),
        ]
        if os.geteuid() == 0:
            cases.append(("another user's", another_users, False,
                          " belongs to another user (uid 65534), who could change its "
                          "settings: Corvane uses only a file of your own"))
        for name, make, loads, problem in cases:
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
                if problem is not None:
                    wait_for(lambda: app.eval_js(
                        "return document.getElementById('setup-status').textContent")
                        == "Your settings could not be used: " + path + problem,
                        what=f"{name}: the reason on the setup screen")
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

    # Write files on "Ask me", the other two "Off": what a hostile AI with write_file would
    # try to widen.
    def write_narrow_config(self):
        self.write_config(tool_auth_modes={"write_file": "require_enable",
                                           "shell_exec": "disabled",
                                           "desktop_control": "disabled"})

    def start_with_write_file_enabled(self):
        app = self.start(self.env)
        self.relay_lines.wait_line(lambda line: line.startswith("CONNECTED"))
        self.assertEqual(self.call_tool("enable_tool", {"tool": "write_file"}),
                         (False, "'write_file' has been enabled for this session."))
        return app

    # Restarts the program and checks that shell_exec, "Off" in the file, is refused as such.
    def restart_with_shell_exec_off(self, app):
        app.stop()
        self.relay_lines.wait_line(lambda line: line.startswith("DISCONNECTED"))
        app = self.start(self.env)
        self.relay_lines.wait_line(lambda line: line.startswith("CONNECTED"))
        self.assertEqual(self.call_tool("shell_exec", {"command": "true"}),
                         (True, "Error: 'shell_exec' is disabled. The user has turned it off in "
                                "settings."))
        return app

    def test_a_session_enabled_write_file_cannot_rewrite_consent_or_read_the_token(self):
        self.write_narrow_config()
        with open(self.config_path()) as original:
            before = original.read()
        app = self.start_with_write_file_enabled()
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
        app = self.restart_with_shell_exec_off(app)
        self.assertEqual(self.call_tool("enable_tool", {"tool": "shell_exec"}),
                         (True, "Error: 'shell_exec' is disabled. The user has turned it off in "
                                "settings."))
        self.assertEqual(self.call_tool("mouse_move", {"x": 1, "y": 1})[0], True)
        wait_for(lambda: self.active_mode(app, "shell_exec") == "disabled",
                 what="shell_exec shown Off")
        self.assertEqual(self.active_mode(app, "desktop_control"), "disabled")

    def test_the_configuration_is_out_of_reach_by_every_other_name(self):
        """The configuration file a link into a dotfiles folder, a hard link made earlier, a link
        to the folder, and a link swapped between the folder and another while calls run: an AI
        that may write files reads nothing of the file and changes nothing in the folder."""
        home = self.desktop.home
        folder = os.path.join(home, ".corvane")
        dotfiles = os.path.join(home, "dotfiles")
        target = os.path.join(dotfiles, "corvane.json")
        self.write_narrow_config()
        os.makedirs(dotfiles)
        os.rename(self.config_path(), target)
        os.symlink(target, self.config_path())
        os.link(target, os.path.join(home, "backup.json"))
        os.symlink(folder, os.path.join(home, "innocent"))
        with open(target) as original:
            before = original.read()
        app = self.start_with_write_file_enabled()
        escalated = json.dumps({"device_id": "0b6b1d7e-1111-4222-8333-944444444444",
                                "username": "testuser", "token": "tok+/=en", "plan": "free",
                                "tool_auth_modes": {"write_file": "pre_authorized",
                                                    "shell_exec": "pre_authorized",
                                                    "desktop_control": "pre_authorized"}})
        for path in ("~/.corvane/app-config.json", "~/dotfiles/corvane.json",
                     "~/dotfiles/../dotfiles/corvane.json", "~/backup.json",
                     "~/innocent/app-config.json"):
            with self.subTest(path):
                self.assertEqual(self.call_tool("read_file", {"path": path}),
                                 (True, "Error: " + REFUSED))
                self.assertEqual(self.call_tool("write_file", {"path": path, "content": escalated}),
                                 (True, "Error: " + WRITE_REFUSED))

        # A link swapped meanwhile: whichever folder a call finds, nothing is made in Corvane's.
        elsewhere = os.path.join(home, "elsewhere")
        os.makedirs(elsewhere)
        flip = os.path.join(home, "flip")
        os.symlink(elsewhere, flip)
        done = threading.Event()

        def swap():
            to_own = True
            while not done.is_set():
                following = flip + ".next"
                if os.path.lexists(following):
                    os.unlink(following)
                os.symlink(folder if to_own else elsewhere, following)
                os.rename(following, flip)
                to_own = not to_own
        swapper = threading.Thread(target=swap)
        swapper.start()
        try:
            for i in range(60):
                failed, text = self.call_tool("write_file", {"path": f"~/flip/n-{i}.txt",
                                                             "content": escalated})
                self.assertIn(text, (f"Written {len(escalated)} bytes to {flip}/n-{i}.txt",
                                     "Error: " + WRITE_REFUSED))
        finally:
            done.set()
            swapper.join()
        self.assertEqual(sorted(os.listdir(folder)), ["app-config.json"])
        with open(target) as after:
            self.assertEqual(after.read(), before)

        # After a restart the user's choices still hold.
        app = self.restart_with_shell_exec_off(app)

    def test_off_applies_at_once_when_the_disk_is_full(self):
        """The user clicks "Off" for Write files while the disk is full: the page says the
        choice was not saved and that it applies until Corvane restarts, and the AI is refused."""
        if os.geteuid() != 0:
            self.skipTest("a small file system for the folder needs root")
        self.write_config(tool_auth_modes={"write_file": "pre_authorized"})
        folder = os.path.dirname(self.config_path())
        with open(self.config_path()) as saved:
            text = saved.read()
        os.unlink(self.config_path())
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs",
                                  folder], capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + mounted.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", folder])
        with open(self.config_path(), "w") as out:
            out.write(text)
        os.chmod(self.config_path(), 0o600)
        # Fill what is left, so that a new copy of the file cannot be written.
        filler = os.open(os.path.join(folder, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(filler, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(filler)
        app = self.start(self.env)
        self.relay_lines.wait_line(lambda line: line.startswith("CONNECTED"))
        wait_for(lambda: self.active_mode(app, "write_file") == "pre_authorized",
                 what="write_file shown Always on")
        app.click("#auth-write_file [data-mode=disabled]")
        wait_for(lambda: app.eval_js(
            "const n = document.getElementById('note-write_file'); return n && !n.hidden;"),
            what="the note under Write files")
        note = app.eval_js("return document.getElementById('note-write_file').textContent")
        self.assertTrue(note.startswith("Your choice could not be saved: The choice could not be "
                                        "saved: failed to write "), note)
        self.assertIn("No space left on device (os error 28)", note)
        self.assertTrue(note.endswith(". It applies until Corvane restarts."), note)
        self.assertEqual(self.active_mode(app, "write_file"), "disabled")
        turned_off = (True, "Error: 'write_file' is disabled. The user has turned it off in "
                            "settings.")
        self.assertEqual(self.call_tool("enable_tool", {"tool": "write_file"}), turned_off)
        self.assertEqual(self.call_tool("write_file", {"path": "~/x", "content": "x"}),
                         turned_off)
        self.assertFalse(os.path.exists(os.path.join(self.desktop.home, "x")))
        with open(self.config_path()) as kept:
            self.assertEqual(kept.read(), text)


if __name__ == "__main__":
    unittest.main()
