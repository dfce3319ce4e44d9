"""cmake --install puts the binary, the launcher entry, the icons and the AppStream file in
place, all named after the application identifier."""
import os
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ.get("CORVANE_BUILD_DIR", "")
APP_ID = os.environ.get("CORVANE_APP_ID", "dev.corvane.Corvane")


@unittest.skipUnless(BUILD_DIR, "no build directory given")
class Install(unittest.TestCase):
    def test_install_layout(self):
        dest = tempfile.mkdtemp(prefix="corvane-install-")
        self.addCleanup(shutil.rmtree, dest, True)
        env = dict(os.environ, DESTDIR=dest)
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", "/usr"], env=env,
                       check=True, capture_output=True)
        root = os.path.join(dest, "usr")
        binary = os.path.join(root, "bin", "corvane")
        self.assertTrue(os.access(binary, os.X_OK))
        desktop = os.path.join(root, "share", "applications", f"{APP_ID}.desktop")
        with open(desktop) as entry:
            text = entry.read()
        for line in ("[Desktop Entry]", "Type=Application", "Name=Corvane", "Exec=corvane",
                     f"Icon={APP_ID}", "StartupWMClass=corvane"):
            self.assertIn(line + "\n", text)
        metainfo = os.path.join(root, "share", "metainfo", f"{APP_ID}.metainfo.xml")
        with open(metainfo) as meta:
            xml = meta.read()
        self.assertIn(f"<id>{APP_ID}</id>", xml)
        self.assertIn(f'<launchable type="desktop-id">{APP_ID}.desktop</launchable>', xml)
        for size in (32, 48, 64, 128, 256):
            icon = os.path.join(root, "share", "icons", "hicolor", f"{size}x{size}", "apps",
                                f"{APP_ID}.png")
            with open(icon, "rb") as png:
                header = png.read(24)
            self.assertEqual(header[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual(int.from_bytes(header[16:20], "big"), size)
        if shutil.which("appstreamcli"):
            result = subprocess.run(["appstreamcli", "validate", "--no-net", metainfo],
                                    capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
