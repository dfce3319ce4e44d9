"""The tray tooltip follows the relay connection (needs the fixture relay executable)."""
import json
import time
import unittest

from harness import RelayTestCase, wait_for


class Connection(RelayTestCase):
    def test_connected_then_disconnected_after_a_drop(self):
        self.write_config()
        app = self.start(self.env)
        self.relay_lines.wait_line(lambda line: line.startswith("CONNECTED"))
        wait_for(lambda: app.tooltip() == "Corvane — Connected", what="Connected tooltip")
        # Closing the window keeps the connection: a request sent once the window is hidden is
        # answered on it, and the relay saw no disconnection before the answer.
        app.send_close_request()
        wait_for(lambda: not app.window_mapped(), what="window hidden")
        self.relay.send({"jsonrpc": "2.0", "id": 7, "method": "tools/list"})
        self.relay_lines.wait_line(
            lambda l: l.startswith("RECV ") and json.loads(l[len("RECV "):]).get("id") == 7)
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
