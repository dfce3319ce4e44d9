"""scripts/run as a new user starts it: a fresh copy of the repository's tracked files (no
node_modules, no build folder of its own), no registry reachable, the Debian packages there.
It must set up, start the bundled relay and the agent, register from the setup screen and
connect. The copy's build/release is this test build (hard links), so the test checks the script
and what it needs, and builds nothing that the test build has not built already.

As root the run happens in a network namespace of its own with only loopback, as the user
nobody (scripts/run refuses root); otherwise as the calling user in the current namespace
(scripts/test runs every test offline)."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from harness import CORVANE, Corvane, E2ETestCase, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
BUILD_DIR = os.environ.get("CORVANE_BUILD_DIR", "")
RELAY_BIN = os.path.join(BUILD_DIR, "relay", "corvane-relay")
NOBODY = 65534
INNER = "CORVANE_RUN_TEST_COPY"


def copy_tracked_files(dest):
    """The tracked files as they are in the working tree: what a clone holds, with any local
    edits, and none of the ignored or untracked ones."""
    names = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z"], check=True,
                           capture_output=True).stdout.split(b"\0")
    for name in filter(None, names):
        src = os.path.join(SOURCE, os.fsdecode(name))
        if not os.path.lexists(src):
            continue  # deleted in the working tree
        target = os.path.join(dest, os.fsdecode(name))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(src, target, follow_symlinks=False)


def link_build(dest, owner=None):
    """dest/build/release as the test build: its files hard-linked (no copy of gigabytes, and
    their times kept, so nothing is out of date), except ninja's own logs, which a build
    appends to and which are copied, like the folder itself, so that owner can write them."""
    release = os.path.join(dest, "build", "release")
    os.makedirs(os.path.dirname(release), exist_ok=True)
    subprocess.run(["cp", "-al", BUILD_DIR, release], check=True)
    for name in (".ninja_log", ".ninja_deps"):
        path = os.path.join(release, name)
        if os.path.exists(path):
            os.unlink(path)
            shutil.copy2(os.path.join(BUILD_DIR, name), path)
    if owner is not None:
        # Never chown -R here: the linked files are the test build's own.
        for path in (os.path.dirname(release), release, os.path.join(release, ".ninja_log"),
                     os.path.join(release, ".ninja_deps")):
            if os.path.exists(path):
                os.chown(path, owner, owner)


class ScriptRun(Corvane):
    """scripts/run of a copy, in place of the bare binary; the harness's hooks reach the agent
    it starts."""

    def __init__(self, desktop, copy):
        self.desktop = desktop
        self.output_path = os.path.join(desktop.root, "run.out")
        self.stderr_path = self.output_path
        self.stderr_file = open(self.output_path, "w")
        env = dict(desktop.env, CORVANE_JOBS="2")
        self.started = time.monotonic()
        self.proc = subprocess.Popen(["bash", os.path.join(copy, "scripts", "run")], env=env,
                                     stdin=subprocess.DEVNULL, stdout=self.stderr_file,
                                     stderr=subprocess.STDOUT, cwd=desktop.home)
        desktop.processes.append(self.proc)
        self.item_service = None

    def running(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"scripts/run ended with {self.proc.returncode}")
        return True


@unittest.skipUnless(BUILD_DIR and os.access(RELAY_BIN, os.X_OK) and CORVANE,
                     "the agent and corvane-relay are not built")
class Run(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.copy = os.environ.get(INNER)
        if not self.copy:
            self.copy = os.path.join(self.desktop.root, "corvane")
            copy_tracked_files(self.copy)
            link_build(self.copy)

    def test_fresh_copy_offline_registers_and_connects(self):
        run = ScriptRun(self.desktop, self.copy)
        self.addCleanup(self.check_output, run)
        try:
            wait_for(lambda: run.running() and run.eval_js(
                "return document.readyState === 'complete' && typeof window.__CORVANE__ === 'object'"
                " && !document.getElementById('setup-screen').hidden"),
                timeout=120, what="setup screen")
            run.wait_ready()
            run.eval_js("document.getElementById('register-btn').click(); return null")
            wait_for(lambda: run.tooltip() == "Corvane — Connected", timeout=60,
                     what="Connected tooltip")
        except AssertionError:
            print(run.stderr()[-6000:], file=sys.stderr)
            raise
        print(f"scripts/run: connected {time.monotonic() - run.started:.1f} s after its start",
              file=sys.stderr)
        self.assertEqual(
            run.eval_js("return document.getElementById('status-text').textContent"), "Connected")
        run.click_menu("Quit")
        self.assertEqual(run.wait_exit(timeout=60), 0, run.stderr()[-6000:])
        output = run.stderr()
        self.assertNotIn("npm", output)
        # Quitting the agent ends the relay that scripts/run started.
        state = os.path.join(self.desktop.xdg["XDG_DATA_HOME"], "corvane-relay")
        wait_for(lambda: not relay_running(state), what="relay stopped")

    def check_output(self, run):
        run.stop()
        text = run.stderr()
        for word in ("CRITICAL", "AddressSanitizer", "runtime error:"):
            if word in text:
                self.fail(f"{word!r} in scripts/run's output:\n{text[-6000:]}")


def relay_running(state):
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if state.encode() in f.read():
                    return True
        except OSError:
            continue
    return False


def main():
    if os.getuid() != 0 or os.environ.get(INNER):
        unittest.main()
        return
    # Root: scripts/run refuses it. The copy is made here and handed to nobody, who runs the
    # test again inside a namespace with only loopback.
    if not (BUILD_DIR and os.access(RELAY_BIN, os.X_OK) and CORVANE):
        unittest.main()
        return
    root = tempfile.mkdtemp(prefix="corvane-run-")
    try:
        copy = os.path.join(root, "corvane")
        copy_tracked_files(copy)
        subprocess.run(["chown", "-R", "-h", f"{NOBODY}:{NOBODY}", copy], check=True)
        link_build(copy, NOBODY)
        os.chown(root, NOBODY, NOBODY)
        os.chmod(root, 0o755)
        inner = [sys.executable, os.path.abspath(__file__), *sys.argv[1:]]
        result = subprocess.run(
            ["unshare", "--net", "--", "sh", "-c",
             'ip link set lo up && exec setpriv --reuid="$0" --regid="$0" --clear-groups -- "$@"',
             str(NOBODY), "env", f"{INNER}={copy}", "TMPDIR=" + root, *inner], cwd=HERE)
        sys.exit(result.returncode)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
