"""The relay cluster harness end to end: three NATS servers with JetStream, relay nodes behind
HAProxy (TCP, round robin, TLS passed through, PROXY protocol v2, /healthz checks), and MCP
client sessions whose every request opens a new connection.

Usage: cluster_test.py RELAY_BINARY. Exits 77 (skipped, with the reason) when not root or
when a tool of the lab is missing."""

from __future__ import annotations

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

SKIP = 77


def check(condition: bool, what: str) -> None:
    if not condition:
        raise AssertionError(what)


def real_root() -> bool:
    """Root of the machine itself: a user namespace's root (unshare --map-root-user) cannot
    add named network namespaces."""
    if os.geteuid() != 0:
        return False
    try:
        with open("/proc/self/uid_map") as f:
            first, _, count = f.read().split()[:3]
    except (OSError, ValueError):
        return False
    return first == "0" and count == "4294967295"


def sessions(cluster, count: int, parallel: int) -> dict:
    result = cluster.run_client("sessions.mjs", str(count), str(parallel))
    lines = [l for l in result.stdout.splitlines() if l.startswith("{")]
    check(bool(lines), f"the client printed no summary:\n{result.stdout}\n{result.stderr}")
    summary = json.loads(lines[-1])
    check(result.returncode == 0 and summary["failed"] == 0,
          f"client sessions failed: {summary}\n{result.stderr[-2000:]}")
    return summary


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: cluster_test.py RELAY_BINARY", file=sys.stderr)
        return 2
    if not real_root():
        print("skipped: the cluster lab needs root for its network namespaces")
        return SKIP
    from relaylab import RelayCluster, missing_tools
    missing = missing_tools()
    if missing:
        print(f"skipped: missing {', '.join(missing)}")
        return SKIP

    # One node until the nodes share registrations and sessions: a standalone node behind
    # the load balancer is what every step but the shared state needs.
    with RelayCluster(sys.argv[1], nodes=1) as cluster:
        check(cluster.nats.jetstream_ready(), "the NATS cluster has a JetStream leader")
        check(cluster.backends_up() == 1, "the load balancer counts the relay node up")
        summary = sessions(cluster, 200, 16)
        print(f"sessions through the load balancer: {summary['ok']} succeeded")
        # The load balancer takes a node out once its health check fails.
        cluster.kill_relay(cluster.relays[0])
        from netlab import wait_for
        wait_for(lambda: cluster.backends_up() == 0, 15, "the dead node to be taken out")
        faults = cluster.faults_in_logs()
        check(not faults, "relay nodes reported faults:\n" + "\n".join(faults))
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (AssertionError, TimeoutError) as e:
        print(f"FAILED: {e}", file=sys.stderr)
        sys.exit(1)
