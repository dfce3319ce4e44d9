"""Memory footprint of a running corvane: the proportional set size (PSS) of the program and
all its processes (UI, WebKitWebProcess, WebKitNetworkProcess), with the window shown and
hidden. Uses the end-to-end harness (Xvfb, private bus, watcher); not a test.

    CORVANE_BIN=build/release/src/shell/corvane /usr/bin/python3 bench/footprint.py
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from harness import Corvane, Desktop, wait_for  # noqa: E402


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return "?"


def report(label, app):
    rows = [(process_name(pid), pss_kib(pid)) for pid in app.pids()]
    total = sum(kib for _, kib in rows)
    print(f"{label}: total {total / 1024:.1f} MiB PSS")
    for name, kib in rows:
        print(f"  {name:<24} {kib / 1024:7.1f} MiB")


def main():
    settle = float(os.environ.get("CORVANE_SETTLE_SECONDS", "5"))
    desktop = Desktop(watcher=True)
    try:
        app = Corvane(desktop, wait_ready=False)
        line = desktop.watcher_lines.wait_line(lambda l: l.startswith("REGISTERED"), timeout=60)
        app.item_service = line.split()[1]
        wait_for(app.window_mapped, what="window shown")
        time.sleep(settle)
        report("window shown", app)
        app.item().Activate(0, 0, dbus_interface="org.kde.StatusNotifierItem")
        wait_for(lambda: not app.window_mapped(), what="window hidden")
        time.sleep(settle)
        report("window hidden", app)
        app.click_menu("Quit")
        print("exit status", app.wait_exit())
        app.stop()
    finally:
        desktop.close()


if __name__ == "__main__":
    main()
