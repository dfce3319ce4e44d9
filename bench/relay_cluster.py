"""Relay nodes in cluster mode under corvane-relay-load, on the lab of tests/cluster (network
namespaces, three NATS servers, HAProxy): requests/s through the load balancer with 1 and with
2 nodes (every node in cluster mode, so one node pays the NATS hop too), and what the hop to
another node adds at the 99th percentile at half of one node's maximum rate (devices on one
node, clients on the same node or on the other one).

Every process is pinned to CPUs of its own (taskset inside its namespace): node i on its own
pair, the NATS servers, HAProxy and the generator on theirs. Needs root. Prints "key value"
lines; scripts/bench (group relay-cluster) turns them into the table.

Usage: relay_cluster.py RELAY LOAD [--seconds S] [--reps N] [--cpus LIST]"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "cluster"))

from relaylab import HOST_NAME, PUBLIC_PORT, RELAY_PORT, RelayCluster, cpu_list  # noqa: E402


def plan(cpus: list[int]) -> dict:
    """Node 1 and node 2 get a pair each, the NATS servers two, HAProxy two, the generator
    the rest (at least two)."""
    if len(cpus) < 12:
        raise SystemExit(f"relay_cluster.py: needs 12 CPUs, given {len(cpus)}")
    pair = lambda i: f"{cpus[i]},{cpus[i + 1]}"
    return {"nodes": [pair(0), pair(2)], "nats": pair(4), "lb": pair(6),
            "gen": ",".join(str(c) for c in cpus[8:]), "gen_threads": min(4, len(cpus) - 8)}


# All from the one client host: the nodes' cap per client address is raised above it.
def generate(cluster: RelayCluster, load: str, layout: dict, seconds: float, *extra: str) -> dict:
    host = cluster.client
    argv = ["taskset", "-c", layout["gen"], load, "--host", HOST_NAME, "--ca", cluster.ca,
            "--threads", str(layout["gen_threads"]), "--devices", "100", "--clients", "1000",
            "--seconds", str(seconds), *extra]
    result = subprocess.run(
        host.cmd("sh", "-c", 'ulimit -n 20000; exec "$@"', "sh", *argv),
        capture_output=True, text=True, timeout=seconds + 120)
    values = {}
    for line in result.stdout.splitlines():
        key, _, value = line.partition(" ")
        values[key] = float(value) if value else 0.0
    if "rps" not in values:
        values["failure"] = (result.stderr or result.stdout)[-300:]
    return values


def through_lb(cluster: RelayCluster, load: str, layout: dict, seconds: float) -> dict:
    return generate(cluster, load, layout, seconds, "--address", cluster.lb.address,
                    "--port", str(PUBLIC_PORT))


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("relay")
    parser.add_argument("load")
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--cpus", default="2-14")
    parser.add_argument("--max-nodes", type=int, default=2)
    parser.add_argument("--hop-fraction", type=float, default=0.5,
                        help="the hop's rate as a share of one node's maximum")
    parser.add_argument("--one-node-rps", type=float, default=0,
                        help="one node's maximum, measured before: skips the 1-node runs")
    args = parser.parse_args()
    help_text = subprocess.run([args.relay, "--help"], capture_output=True, text=True).stdout
    cluster_mode = "--nats" in help_text
    print(f"mode {'cluster' if cluster_mode else 'standalone'}")
    layout = plan(cpu_list(args.cpus))
    common = {"cluster_mode": cluster_mode, "node_cpus": layout["nodes"], "lb_cpus": layout["lb"], "nats_cpus": layout["nats"],
              "extra_args": ["--threads", "2", "--request-timeout", "120",
                             "--max-connections-per-address", "5000"]}
    print(f"layout node1 {layout['nodes'][0]} node2 {layout['nodes'][1]} nats {layout['nats']} "
          f"haproxy {layout['lb']} generator {layout['gen']}")
    medians = {}
    if args.one_node_rps:
        medians[1] = args.one_node_rps
    for nodes in range(1, args.max_nodes + 1):
        if nodes in medians:
            continue
        with RelayCluster(args.relay, nodes=nodes, **common) as cluster:
            runs = [through_lb(cluster, args.load, layout, args.seconds) for _ in range(args.reps)]
            rps = [r.get("rps", 0) for r in runs]
            medians[nodes] = statistics.median(rps)
            errors = sum(r.get("errors", 0) for r in runs)
            print(f"cluster_rps_{nodes} {medians[nodes]:.0f}")
            print(f"cluster_rps_{nodes}_range {min(rps):.0f}-{max(rps):.0f}")
            print(f"cluster_errors_{nodes} {errors:.0f}")
            for r in runs:
                if "failure" in r:
                    print(f"cluster_failure_{nodes} {r['failure']!r}")
            if nodes != 2:
                continue
            # Devices on node 1; clients on node 1 or on node 2, paced at a share (half) of what
            # one node carried at most: the difference of the two p99s is the hop's (medians of the
            # pairs).
            rate = max(1, int(medians[1] * args.hop_fraction))
            one, two = cluster.relays
            p99: dict[str, list[float]] = {"local": [], "cross": []}
            p50: dict[str, list[float]] = {"local": [], "cross": []}
            errors = 0
            # Interleaved, so that the machine's other load falls on both alike.
            for _ in range(args.reps):
                for name, client_node in (("local", one), ("cross", two)):
                    r = generate(cluster, args.load, layout, args.seconds,
                                 "--address", client_node.address,
                                 "--device-address", one.address,
                                 "--port", str(RELAY_PORT), "--rate", str(rate))
                    p99[name].append(r.get("p99_ms", float("nan")))
                    p50[name].append(r.get("p50_ms", float("nan")))
                    errors += int(r.get("errors", 0))
            for name in ("local", "cross"):
                print(f"hop_{name}_p99_ms {statistics.median(p99[name]):.2f}")
                print(f"hop_{name}_p99_range {min(p99[name]):.2f}-{max(p99[name]):.2f}")
                print(f"hop_{name}_p50_ms {statistics.median(p50[name]):.2f}")
            print(f"hop_errors {errors}")
            print(f"hop_rate {rate}")
            added = [c - l for c, l in zip(p99["cross"], p99["local"])]
            print(f"hop_added_p99_ms {statistics.median(added):.2f}")
            print(f"hop_added_p99_range {min(added):.2f}-{max(added):.2f}")
    if medians.get(1) and 2 in medians:
        print(f"cluster_scaling {medians[2] / medians[1]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
