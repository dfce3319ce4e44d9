"""The Debian packages CPack builds from this build folder: each one lintian-clean (no error or
warning), its binaries stripped with the debug information in the matching -dbgsym package, and
the files Debian requires (copyright, changelog, man page) in place."""
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ.get("CORVANE_BUILD_DIR", "")
# Package → its man pages; every package built here must be listed.
MAN_PAGES = {
    "corvane": ["usr/share/man/man1/corvane.1.gz"],
    "corvane-relay": ["usr/share/man/man8/corvane-relay.8.gz"],
}


def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs).stdout


def build_ids(path):
    """GNU build id of an ELF file, or None."""
    notes = run("readelf", "-n", path)
    match = re.search(r"Build ID: ([0-9a-f]+)", notes)
    return match.group(1) if match else None


def sections(path):
    out = run("readelf", "-SW", path)
    return set(re.findall(r"\]\s+(\.\S+)", out))


@unittest.skipUnless(BUILD_DIR and shutil.which("lintian"), "no build directory or no lintian")
class Packages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="corvane-packages-")
        # Packaging reads the build folder and writes only below -B.
        run("cpack", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", cls.out)
        cls.debs = sorted(glob.glob(os.path.join(cls.out, "*.deb")))
        cls.ddebs = sorted(glob.glob(os.path.join(cls.out, "*.ddeb")))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, True)

    def field(self, deb, name):
        return run("dpkg-deb", "-f", deb, name).rstrip("\n")

    def extract(self, deb):
        root = tempfile.mkdtemp(prefix="corvane-deb-", dir=self.out)
        run("dpkg-deb", "-x", deb, root)
        return root

    def test_the_agent_package_is_built(self):
        names = [self.field(deb, "Package") for deb in self.debs]
        self.assertIn("corvane", names)
        for name in names:
            self.assertIn(name, MAN_PAGES, "a package without a row in this test")

    def test_lintian_clean(self):
        result = subprocess.run(
            ["lintian", "--fail-on", "error,warning", "--display-level", ">=warning",
             "--tag-display-limit", "0", *self.debs, *self.ddebs],
            capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout.strip(), "", "lintian tags")

    def test_required_files_and_description(self):
        for deb in self.debs:
            name = self.field(deb, "Package")
            with self.subTest(package=name):
                files = {line.split()[-1].lstrip("./")
                         for line in run("dpkg-deb", "-c", deb).splitlines()}
                for path in [f"usr/share/doc/{name}/copyright",
                             f"usr/share/doc/{name}/changelog.gz", *MAN_PAGES[name]]:
                    self.assertIn(path, files)
                description = self.field(deb, "Description").splitlines()
                self.assertGreater(len(description), 2, "an extended description")
                self.assertEqual(self.field(deb, "Version"), run("dpkg-parsechangelog", "-l",
                                 os.path.join(os.path.dirname(__file__), "..", "..", "data",
                                              "debian", "changelog"), "-S", "Version").strip())

    def test_binaries_stripped_with_debug_information_split_off(self):
        debug_files = set()
        for ddeb in self.ddebs:
            for line in run("dpkg-deb", "-c", ddeb).splitlines():
                path = line.split()[-1]
                if path.endswith(".debug"):
                    debug_files.add(path.lstrip("./"))
        elves = 0
        for deb in self.debs:
            root = self.extract(deb)
            for folder, _, names in os.walk(root):
                for name in names:
                    path = os.path.join(folder, name)
                    with open(path, "rb") as file:
                        if file.read(4) != b"\x7fELF":
                            continue
                    elves += 1
                    with self.subTest(binary=os.path.relpath(path, root)):
                        present = sections(path)
                        self.assertNotIn(".symtab", present)
                        self.assertFalse({s for s in present if s.startswith(".debug_")})
                        build_id = build_ids(path)
                        self.assertIsNotNone(build_id)
                        self.assertIn(f"usr/lib/debug/.build-id/{build_id[:2]}/{build_id[2:]}.debug",
                                      debug_files)
        self.assertGreater(elves, 0)


if __name__ == "__main__":
    unittest.main()
