#!/usr/bin/env python3
"""scripts/check-includes on the compiler's include graph: every way of reaching a header of a
higher layer that the text of an #include line hides must fail it, each shown to compile.

  check_includes_test.py SCRIPT [COMPILER]
"""
import json
import pathlib
import shlex
import subprocess
import sys
import tempfile

# One translation unit of src/common a case: the files it needs (path -> text), its own text.
UPWARD = {
    "angle brackets": ({}, "#include <app/up.h>\n"),
    "common/../app": ({}, '#include "common/../app/up.h"\n'),
    "a macro": ({}, '#define CORVANE_UP "app/up.h"\n#include CORVANE_UP\n'),
    "a line continuation": ({}, '#include \\\n  "app/up.h"\n'),
    "a .inc file": ({"src/common/parts.inc": '#include "app/up.h"\n'},
                    '#include "common/parts.inc"\n'),
}
# The same ways, reaching a header of the unit's own layer or one below: no fault.
DOWNWARD = {
    "a header of its own layer": ({}, '#include <common/own.h>\n#include "common/../common/own.h"\n'),
}
UNIT_END = "int unit_value() { return up_value + 0; }\n"


def run_case(script, compiler, name, files, text, expect_fault):
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        tree = {
            "src/app/up.h": "#pragma once\ninline constexpr int up_value = 1;\n",
            "src/common/own.h": "#pragma once\ninline constexpr int up_value = 2;\n",
            **files,
            "src/common/unit.cpp": text + UNIT_END,
        }
        for path, body in tree.items():
            (root / path).parent.mkdir(parents=True, exist_ok=True)
            (root / path).write_text(body)
        build = root / "build"
        build.mkdir()
        unit = root / "src/common/unit.cpp"
        command = [compiler, "-std=c++20", f"-I{root / 'src'}", "-c", str(unit), "-o", "unit.o"]
        (build / "compile_commands.json").write_text(json.dumps(
            [{"directory": str(build), "command": shlex.join(command), "file": str(unit)}]))
        compiled = subprocess.run(command, cwd=build, capture_output=True, text=True)
        if compiled.returncode != 0:
            return f"{name}: the case does not compile:\n{compiled.stderr}"
        checked = subprocess.run([sys.executable, script, "--root", str(root), "--build",
                                  str(build), "--graph-only", "--jobs", "1"],
                                 capture_output=True, text=True)
        fault = "src/common/unit.cpp: common depends on src/app/up.h (app), which is above it"
        if expect_fault and (checked.returncode != 1 or fault not in checked.stdout):
            return f"{name}: not refused (exit {checked.returncode}):\n{checked.stdout}{checked.stderr}"
        if not expect_fault and (checked.returncode != 0 or checked.stdout):
            return f"{name}: refused (exit {checked.returncode}):\n{checked.stdout}{checked.stderr}"
    return None


def main():
    script = sys.argv[1]
    compiler = sys.argv[2] if len(sys.argv) > 2 else "c++"
    failures = []
    for cases, expect_fault in ((UPWARD, True), (DOWNWARD, False)):
        for name, (files, text) in cases.items():
            failure = run_case(script, compiler, name, files, text, expect_fault)
            print(f"{'FAIL' if failure else 'ok  '} {name}")
            if failure:
                failures.append(failure)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
