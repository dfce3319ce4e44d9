"""The page is drawn without OpenGL in the UI process: GDK leaves GLX alone and the page arrives
as shared-memory bitmaps; it still shows, its web process lives on, and the commands the tools
start get the user's environment rather than the settings given to GDK and WebKit."""
import json
import time
import unittest

from harness import RelayTestCase, artifact


def maps_glx(pid):
    with open(f"/proc/{pid}/maps") as maps:
        return any("libGLX_mesa" in line for line in maps)


def comm(pid):
    with open(f"/proc/{pid}/comm") as name:
        return name.read().strip()


class Rendering(RelayTestCase):
    def web_processes(self, app):
        return [pid for pid in app.pids() if comm(pid).startswith("WebKitWebProces")]

    def test_the_page_is_drawn_without_glx_and_its_process_lives_on(self):
        self.write_config()
        app = self.start(self.env)
        self.relay_lines.wait_line(lambda line: line.startswith("CONNECTED"))
        # Let the view paint the main screen before the pixels are taken.
        time.sleep(1)
        self.assertFalse(maps_glx(app.proc.pid), "GDK opened GLX")
        web = self.web_processes(app)
        self.assertEqual(len(web), 1)
        # Text and controls drawn: a page that failed to paint is one or two flat colours.
        shot = app.screenshot(artifact("rendering-main.png"))
        colours = int(self.desktop.x("identify", "-format", "%k", shot).stdout)
        self.assertGreater(colours, 50)
        # The web process neither died nor was started again meanwhile.
        time.sleep(2)
        self.assertEqual(self.web_processes(app), web)

    def test_commands_get_the_users_environment(self):
        self.write_config(tool_auth_modes={"shell_exec": "pre_authorized"})
        # The user's own (empty) choice wins over the program's, and stays theirs.
        self.start(dict(self.env, GDK_GL=""))
        self.relay_lines.wait_line(lambda line: line.startswith("CONNECTED"))
        result = self.call_tool_result("shell_exec", {"command": "env"})
        self.assertFalse(result["isError"])
        lines = json.loads(result["content"][0]["text"])["stdout"].splitlines()
        self.assertEqual([line for line in lines if line.startswith("GDK_GL=")], ["GDK_GL="])
        self.assertEqual(
            [line for line in lines if line.startswith("WEBKIT_DISABLE_DMABUF_RENDERER=")], [])


if __name__ == "__main__":
    unittest.main()
