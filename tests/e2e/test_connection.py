"""The tray tooltip follows the relay connection (needs the fixture relay executable)."""
import json
import os
import subprocess
import tempfile
import time
import unittest

from harness import FIXTURE_RELAY, RELAY_HOST, E2ETestCase, LineReader, wait_for

RELAY_PORT = os.environ.get("CORVANE_RELAY_PORT", "18443")
HAVE_RELAY = bool(FIXTURE_RELAY) and os.access(FIXTURE_RELAY, os.X_OK)


@unittest.skipUnless(HAVE_RELAY, "corvane-fixture-relay is not built")
@unittest.skipUnless(RELAY_HOST == f"localhost:{RELAY_PORT}",
                     "the build's relay host is not the fixture relay")
class Connection(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.cert_dir = tempfile.mkdtemp(prefix="corvane-relay-certs-")
        # The port is fixed by the build; another program on the machine may hold it for a
        # moment, so a relay that cannot listen is started again.
        for _ in range(40):
            self.relay = subprocess.Popen(
                [FIXTURE_RELAY, "--cert-dir", self.cert_dir, "--port", RELAY_PORT],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                text=True)
            self.relay_lines = LineReader(self.relay.stdout)
            try:
                self.relay_lines.wait_line(lambda line: line.startswith("READY"), timeout=10)
                break
            except AssertionError:
                self.relay.kill()
                self.relay.wait()
                self.relay.stdin.close()
                self.relay.stdout.close()
                time.sleep(0.5)
        else:
            self.fail(f"the fixture relay cannot listen on port {RELAY_PORT}")
        self.addCleanup(self.stop_relay)
        self.env = {"SSL_CERT_FILE": os.path.join(self.cert_dir, "ca.pem")}

    def stop_relay(self):
        if self.relay.poll() is None:
            try:
                self.relay_command("quit")
                self.relay.wait(timeout=5)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.relay.kill()
                self.relay.wait()
        self.relay.stdin.close()
        self.relay.stdout.close()
        subprocess.run(["rm", "-rf", self.cert_dir])

    def relay_command(self, line):
        self.relay.stdin.write(line + "\n")
        self.relay.stdin.flush()

    def write_config(self):
        folder = os.path.join(self.desktop.home, ".corvane")
        os.makedirs(folder, mode=0o700)
        path = os.path.join(folder, "app-config.json")
        config = {"device_id": "0b6b1d7e-1111-4222-8333-944444444444", "username": "testuser",
                  "token": "tok+/=en", "plan": "free", "tool_auth_modes": {}, "enabled_tools": []}
        with open(path, "w") as out:
            json.dump(config, out, indent=2)
        os.chmod(path, 0o600)

    def test_connected_then_disconnected_after_a_drop(self):
        self.write_config()
        app = self.start(self.env)
        self.relay_lines.wait_line(lambda line: line.startswith("CONNECTED"))
        wait_for(lambda: app.tooltip() == "Corvane — Connected", what="Connected tooltip")
        # Closing the window keeps the connection.
        app.send_close_request()
        wait_for(lambda: not app.window_mapped(), what="window hidden")
        time.sleep(1)
        self.assertNotIn("DISCONNECTED", self.relay_lines.drain())
        self.assertEqual(app.tooltip(), "Corvane — Connected")
        # Refuse reconnection so that the dropped state stays visible.
        self.relay_command("refuse 503")
        self.relay_command("drop")
        wait_for(lambda: app.tooltip() == "Corvane — Disconnected", interval=0.02,
                 what="Disconnected tooltip")

    def test_registration_from_the_page_connects_and_reports_status(self):
        app = self.start(self.env)
        app.eval_js("""
            window.__status = [];
            await window.__CORVANE__.listen('connection-status', (s) => window.__status.push(s));
            return null;""")
        config = app.eval_js("return window.__CORVANE__.invoke('register_device')")
        self.assertEqual((config["username"], config["token"], config["plan"]),
                         ("testuser", "tok+/=en", "free"))
        self.relay_lines.wait_line(lambda line: line.startswith("REGISTER"))
        self.relay_lines.wait_line(lambda line: line.startswith("CONNECTED"))
        wait_for(lambda: app.tooltip() == "Corvane — Connected", what="Connected tooltip")
        statuses = wait_for(lambda: (lambda s: s if "connected" in s else None)(
            app.eval_js("return window.__status")), what="connected event")
        self.assertEqual(statuses[-1], "connected")
        self.assertEqual(app.eval_js("return window.__CORVANE__.invoke('get_config')"), config)

    def test_no_configuration_no_connection_and_no_tooltip(self):
        app = self.start(self.env)
        time.sleep(2)
        self.assertFalse(any(l.startswith("CONNECTED") for l in self.relay_lines.drain()))
        self.assertEqual(app.tooltip(), "")


if __name__ == "__main__":
    unittest.main()
