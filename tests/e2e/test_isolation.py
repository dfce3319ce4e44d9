"""What the page may reach: its own origin only, no listening sockets, nothing kept on disk."""
import os
import socket
import subprocess
import threading
import time
import unittest

from harness import E2ETestCase, wait_for


class CountingListener:
    """A loopback TCP listener that counts the connections it is offered."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.count = 0
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                conn, _ = self.sock.accept()
                self.count += 1
                conn.close()
            except OSError:
                continue

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Isolation(E2ETestCase):
    def test_no_listening_socket_even_with_inspector_variables(self):
        env = {"WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{free_port()}",
               "WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{free_port()}"}
        app = self.start(env)
        time.sleep(1)
        pids = app.pids()
        self.assertGreaterEqual(len(pids), 3, "expected the UI, web and network processes")
        for args in (["ss", "-ltnpH"], ["ss", "-lunpH"], ["ss", "-lxpH"]):
            out = subprocess.run(args, capture_output=True, text=True).stdout
            for line in out.splitlines():
                for pid in pids:
                    self.assertNotIn(f"pid={pid},", line, f"{args}: {line}")

    def test_navigation_elsewhere_stays_on_the_page(self):
        app = self.start()
        listener = CountingListener()
        self.addCleanup(listener.close)
        target = f"http://127.0.0.1:{listener.port}/"
        app.eval_js(f"location.href = '{target}'; return null")
        time.sleep(1)
        self.assertEqual(app.eval_js("return location.href"), "app://corvane/index.html")
        app.eval_js("location.href = 'app://corvane/index.html#x'; return null")
        self.assertEqual(app.eval_js("return window.open('" + target + "') === null"), True)
        time.sleep(0.5)
        self.assertTrue(app.eval_js("return location.href").startswith("app://corvane/index.html"))
        self.assertEqual(app.eval_js("return typeof window.__CORVANE__.invoke"), "function")

    def test_policy_blocks_network_requests_from_the_page(self):
        app = self.start()
        listener = CountingListener()
        self.addCleanup(listener.close)
        target = f"http://127.0.0.1:{listener.port}/"
        result = app.eval_js(f"""
            const img = new Image(); img.src = '{target}img';
            const frame = document.createElement('iframe'); frame.src = '{target}frame';
            document.body.appendChild(frame);
            const script = document.createElement('script'); script.textContent = 'window.__inline = 1';
            document.body.appendChild(script);
            try {{ await fetch('{target}fetch'); return 'fetched'; }}
            catch (e) {{ return 'blocked ' + (window.__inline === undefined); }}""")
        self.assertEqual(result, "blocked true")
        time.sleep(1)
        self.assertEqual(listener.count, 0)
        csp = app.eval_js("return fetch('style.css').then(r => r.headers.get('content-security-policy'))")
        self.assertEqual(csp, "default-src 'self'")
        self.assertEqual(app.eval_js("return fetch('no-such-file').then(r => r.status)"), 404)

    def test_context_menu_is_suppressed(self):
        app = self.start()
        wid = app.window_id()

        def viewable_windows():
            tree = self.desktop.x("xwininfo", "-root", "-children").stdout
            ids = [line.split()[0] for line in tree.splitlines() if line.strip().startswith("0x")]
            return sum("IsViewable" in self.desktop.x("xwininfo", "-id", i).stdout for i in ids)

        before = viewable_windows()
        self.desktop.x("xdotool", "mousemove", "--window", wid, "190", "400")
        self.desktop.x("xdotool", "click", "--window", wid, "3")
        time.sleep(1)
        self.assertEqual(viewable_windows(), before)

    def test_nothing_is_stored_under_home(self):
        app = self.start()
        app.eval_js("localStorage.setItem('k', 'v'); document.cookie = 'a=b'; return null")
        app.click_menu("Quit")
        self.assertEqual(app.wait_exit(), 0)
        leftovers = []
        for top in [self.desktop.home, *self.desktop.xdg.values()]:
            for dirpath, dirnames, filenames in os.walk(top):
                leftovers += [os.path.join(dirpath, n) for n in filenames + dirnames]
        # The runtime folder holds the bus and X sockets of the desktop itself, not ours.
        leftovers = [p for p in leftovers if not p.startswith(self.desktop.xdg["XDG_RUNTIME_DIR"])]
        self.assertEqual(leftovers, [])


if __name__ == "__main__":
    unittest.main()
