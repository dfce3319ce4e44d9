"""Resident memory of a connected corvane over many tools/call requests: the UI process's RSS
after every 10,000 calls, and the growth per call fitted over the run. Each call names an unknown
tool, so the tool itself keeps nothing and what is measured is the request path (decoding, the
answer, the "tool-called" page event). Uses the end-to-end harness (Xvfb, private bus, watcher)
and the fixture relay; not a test.

    ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=0 CORVANE_BIN=build/asan/src/shell/corvane \\
    CORVANE_FIXTURE_RELAY=build/asan/tests/support/corvane-fixture-relay CORVANE_RELAY_PORT=18443 \\
    /usr/bin/python3 bench/tool_call_memory.py [calls]

The relay port is the one the binary was built for (CORVANE_RELAY_HOST). With an ASan build the
quarantine must be off, or freed memory that ASan holds back for its checks shows as growth.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from harness import DEVICE_ID, Corvane, Desktop, FixtureRelay  # noqa: E402

BATCH = 500
CHECKPOINT = 10_000


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def write_config(home):
    path = os.path.join(home, ".corvane", "app-config.json")
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    with open(path, "w") as out:
        out.write('{"device_id":"%s","username":"testuser","token":"tok+/=en","plan":"free",'
                  '"tool_auth_modes":{},"enabled_tools":[]}' % DEVICE_ID)
    os.chmod(path, 0o600)


def run_calls(relay, first, count):
    for start in range(first, first + count, BATCH):
        for i in range(start, start + BATCH):
            relay.command('send {"jsonrpc":"2.0","id":%d,"method":"tools/call",'
                          '"params":{"name":"no_such_tool","arguments":{"n":%d}}}' % (i, i))
        last = start + BATCH - 1
        relay.lines.wait_line(lambda line, last=last: line.startswith('RECV {"jsonrpc":"2.0","id":%d,'
                                                                      % last), timeout=120)


def slope(points):
    n = len(points)
    mean_x = sum(x for x, _ in points) / n
    mean_y = sum(y for _, y in points) / n
    cov = sum((x - mean_x) * (y - mean_y) for x, y in points)
    var = sum((x - mean_x) ** 2 for x, _ in points)
    return cov / var if var else 0.0


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    port = os.environ.get("CORVANE_RELAY_PORT", "18443")
    desktop = Desktop(watcher=True)
    relay = FixtureRelay(port)
    try:
        write_config(desktop.home)
        app = Corvane(desktop, relay.env, wait_ready=False)
        relay.lines.wait_line(lambda line: line.startswith("CONNECTED"), timeout=60)
        # Warm-up: allocator pools, the page's activity log at its 20 entries, caches.
        run_calls(relay, 0, CHECKPOINT)
        time.sleep(1)
        points = []
        for done in range(0, calls + 1, CHECKPOINT):
            if done:
                run_calls(relay, CHECKPOINT + done - CHECKPOINT, CHECKPOINT)
                time.sleep(0.5)
            kib = rss_kib(app.proc.pid)
            points.append((done, kib * 1024))
            print(f"{done:>7} calls: RSS {kib / 1024:8.1f} MiB", flush=True)
        growth = slope(points)
        total = points[-1][1] - points[0][1]
        print(f"growth: {growth:.1f} bytes per call (fitted), {total / 1024:.0f} KiB over "
              f"{calls} calls")
        app.stop()
    finally:
        relay.stop()
        desktop.close()


if __name__ == "__main__":
    main()
