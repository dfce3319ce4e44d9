"""The relay cluster end to end: three NATS servers with JetStream (replicas 3) whose
permissions keep every user but the relay nodes' off the device subjects and the buckets,
relay nodes behind HAProxy (TCP, round robin, TLS passed through, PROXY protocol v2, /healthz
checks), kept-connected simulated devices and MCP client sessions whose every request opens a
new connection. While the sessions run, one fault after another: the relay user's NATS
password changed and put back, a relay node killed mid-request, one NATS server killed, a relay
node partitioned from NATS and healed, a relay node cut off from NATS.

Usage: cluster_test.py RELAY_BINARY [SESSIONS [PARALLEL [DEVICES]]]. Exits 77 (skipped, with
the reason) when not root or when a tool of the lab is missing. bench/ runs the larger form."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
BUCKET = "corvane_registrations"
STREAM = f"KV_{BUCKET}"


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


def denied(result: dict) -> bool:
    return any(e.startswith("Permissions Violation") for e in result["errors"])


def check_nats_permissions(cluster) -> None:
    """User "other" of the relay's own account can neither use a device subject nor reach a
    bucket, while "relay" can do both; runs before any relay node has made its buckets, on a
    bucket it then removes again."""
    inbox = "corvane.inbox.lab"
    config = json.dumps({"name": STREAM, "subjects": [f"$KV.{BUCKET}.>"], "storage": "file",
                         "max_msgs_per_subject": 1, "discard": "new", "num_replicas": 3,
                         "allow_rollup_hdrs": True, "deny_delete": True, "allow_direct": True})
    get = f"$JS.API.DIRECT.GET.{STREAM}.$KV.{BUCKET}.probe"
    steps = [
        ["relay", "req", f"$JS.API.STREAM.CREATE.{STREAM}", config, inbox],  # 0
        ["other", "sub", ">"],                                                # 1
        ["other", "sub", "corvane.dev.x"],                                    # 2
        ["relay", "sub", "corvane.dev.x"],                                    # 3
        ["other", "pub", "corvane.dev.x", "from other"],                      # 4
        ["other", "req", "corvane.dev.x", "from other"],                      # 5
        ["relay", "pub", "corvane.dev.x", "from relay"],                      # 6
        ["relay", "msgs", ""],                                                # 7
        ["relay", "req", f"$KV.{BUCKET}.probe", "secret", inbox],             # 8
        ["other", "pub", f"$KV.{BUCKET}.probe", "overwritten"],               # 9
        ["other", "req", get, ""],                                            # 10
        ["other", "req", f"$JS.API.STREAM.INFO.{STREAM}", ""],                # 11
        ["other", "sub", f"$KV.{BUCKET}.>"],                                  # 12
        ["other", "sub", "corvane.inbox.>"],                                  # 13
        ["other", "pub", "lab.open", "visible"],                              # 14
        ["other", "msgs", ""],                                                # 15
        ["relay", "req", get, "", inbox],                                     # 16
        ["relay", "req", f"$JS.API.STREAM.DELETE.{STREAM}", "", inbox],       # 17
    ]
    r = cluster.nats.probe(cluster.client, steps)
    check('"did_create":true' in (r[0]["reply"] or ""), f"relay could not make a bucket: {r[0]}")
    for i in (2, 4, 5, 9, 10, 11, 12, 13):
        check(denied(r[i]), f"user other was allowed {steps[i][1]} {steps[i][2]}: {r[i]}")
    check(r[5]["reply"] is None and r[10]["reply"] is None and r[11]["reply"] is None,
          "user other got an answer through a denied subject")
    check(not r[1]["errors"] and not r[3]["errors"] and not r[6]["errors"],
          f"allowed subscriptions or publications refused: {r[1]} {r[3]} {r[6]}")
    check(r[7]["msgs"] == [["corvane.dev.x", "from relay"]],
          f"the device subject carried something other than the relay's message: {r[7]}")
    check('"seq":1' in (r[8]["reply"] or "").replace(" ", ""), f"relay could not write: {r[8]}")
    # Other's wildcard subscription is live, yet saw none of the relay's subjects or replies.
    check(r[15]["msgs"] == [["lab.open", "visible"]],
          f"user other's wildcard subscription saw relay traffic: {r[15]}")
    check(r[16]["reply"] == "secret", f"the bucket's value changed or is unreadable: {r[16]}")
    check('"success":true' in (r[17]["reply"] or ""), f"relay could not remove the bucket: {r[17]}")
    print("NATS permissions: user other denied the device subjects and the buckets")


def check_examples(workdir: str) -> None:
    """The deployment examples of data/cluster load, and grant the relay nodes and deny the
    other users exactly what the lab's servers do."""
    import re
    import natslab
    root = os.path.dirname(os.path.dirname(HERE))
    with open(os.path.join(root, "data", "cluster", "nats-server.conf")) as f:
        text = f.read()
    relay_part = text[text.index("{ user: relay"):text.index("{ user: monitor")]
    other_part = text[text.index("{ user: monitor"):]
    for part, want in ((relay_part, natslab.RELAY_ALLOWED), (other_part, natslab.OTHERS_DENIED)):
        lists = re.findall(r"(?:allow|deny): \[([^\]]*)\]", part)
        check(len(lists) == 2 and all(set(re.findall(r'"([^"]+)"', l)) == set(want)
                                      for l in lists),
              f"data/cluster/nats-server.conf's permissions differ from the lab's: {lists}")
    # nats-server -t opens the TLS files and the store: point them into the work folder.
    from relaylab import make_certificate
    ca, cert, key = make_certificate(workdir, "nats1.lab.test")
    text = (text.replace("/etc/nats/tls/nats1.pem", cert).replace("/etc/nats/tls/nats1.key", key)
            .replace("/etc/nats/tls/ca.pem", ca)
            .replace("/var/lib/nats/jetstream", os.path.join(workdir, "js")))
    conf = os.path.join(workdir, "nats-server.conf")
    with open(conf, "w") as f:
        f.write(text)
    for argv in (["nats-server", "-t", "-c", conf],
                 ["haproxy", "-c", "-f", os.path.join(root, "data", "cluster", "haproxy.cfg")]):
        result = subprocess.run(argv, capture_output=True, text=True, timeout=30)
        check(result.returncode == 0, f"{' '.join(argv)}: {result.stdout}{result.stderr}")
    print("data/cluster examples load")


def stored_registrations(cluster) -> int:
    r = cluster.nats.probe(cluster.client, [
        ["relay", "req", f"$JS.API.STREAM.INFO.{STREAM}", "", "corvane.inbox.lab"]])
    info = json.loads(r[0]["reply"] or "{}")
    return info.get("state", {}).get("messages", -1)


def supports_cluster(binary: str) -> bool:
    result = subprocess.run([binary, "--help"], capture_output=True, text=True, timeout=30)
    return "--nats" in result.stdout + result.stderr


def run_node_script(cluster, script: str, *args: str) -> dict:
    result = cluster.run_client(script, *args)
    lines = [l for l in result.stdout.splitlines() if l.startswith("{")]
    check(bool(lines), f"{script} printed no summary:\n{result.stdout}\n{result.stderr}")
    summary = json.loads(lines[-1])
    check(result.returncode == 0 and summary["failed"] == 0,
          f"{script} failed: {summary}\n{result.stderr[-2000:]}")
    return summary


def node_holding_devices(cluster):
    """A live relay node that holds device sessions now (the one with the most)."""
    from netlab import wait_for
    def pick():
        counts = [(cluster.metric(h, "corvane_relay_devices_online") or 0, h)
                  for h in cluster.live_relays()]
        best = max(counts, key=lambda c: c[0])
        return best[1] if best[0] > 0 else None
    return wait_for(pick, 15, "a node with devices")


def check_sessions(summary: dict, count: int) -> None:
    check(summary["hung"] == 0, f"requests hung: {summary}")
    check(summary["wrong"] == 0, f"answers from the wrong device: {summary}")
    check(not summary["executed_twice"], f"tools/call executed twice: {summary}")
    # At least `count`: held sessions go on until the last fault has struck.
    check(summary["ok"] >= count and summary["failed"] == 0, f"sessions failed: {summary}")


def standalone(binary: str) -> None:
    """A node without --nats behind the load balancer: what every step but shared state needs."""
    from netlab import wait_for
    from relaylab import RelayCluster
    with RelayCluster(binary, nodes=1, cluster_mode=False,
                      on_nats_ready=check_nats_permissions) as cluster:
        check(cluster.backends_up() == 1, "the load balancer counts the relay node up")
        run = cluster.start_sessions(200, 16, 2)
        summary = run.finish(240)
        check_sessions(summary, 200)
        print(f"sessions through the load balancer: {summary['ok']} succeeded")
        cluster.kill_relay(cluster.relays[0])
        wait_for(lambda: cluster.backends_up() == 0, 15, "the dead node to be taken out")
        faults = cluster.faults_in_logs()
        check(not faults, "relay nodes reported faults:\n" + "\n".join(faults))


def kill_relay_node(cluster, run, devices: int, state: dict) -> None:
    """A relay node killed while calls wait at its devices and clients' requests are open on
    it: those fail (at the TCP level, or answered with an error by the node holding the
    client), the devices reconnect elsewhere and are served again."""
    from netlab import wait_for
    victim = node_holding_devices(cluster)
    print(f"{run.elapsed()}: killing {victim.name}")
    cluster.kill_relay(victim)
    wait_for(lambda: cluster.backend_states().get(victim.name, "").startswith("DOWN"), 15,
             f"{victim.name} to be taken out")
    run.wait_online(devices, 30)
    print(f"{run.elapsed()}: {victim.name} killed, its devices reconnected ({run.progress})")


def kill_nats_server(cluster, run, devices: int, state: dict) -> None:
    """One NATS server of three killed, the one leading the registrations' replicas:
    registrations made now are acknowledged by the quorum left and usable through any node
    within 60 s of their acknowledgement (the delay is printed); none is lost."""
    victim = cluster.nats.stream_leader(STREAM) or cluster.nats_hosts[0]
    print(f"{run.elapsed()}: killing {victim.name}")
    cluster.nats.kill(victim)
    state["late"] = os.path.join(cluster.workdir, "late.json")
    late = run_node_script(cluster, "register.mjs", "5", state["late"])
    print(f"{run.elapsed()}: {victim.name} killed; {late['ok']} new registrations served "
          f"({late['refused']} attempts refused first; usable through every node "
          f"{late['usable_after_ms']} ms after their acknowledgement)")


def restart_nats_server(cluster, run, devices: int, state: dict) -> None:
    """One NATS server killed and started again at once (not the registrations' stream leader:
    the bucket keeps taking writes), and new registrations made right after it, each used at
    once through the load balancer (its device, and one session whose requests land on every
    node): the nodes that were connected to it reconnect and their mirrors lag behind, so a
    node that does not know an endpoint's name yet reads it from the bucket: no client's first
    request is "Unknown endpoint". (A device's token is looked for once the mirror has caught
    up, for 3 s at most: its first sign-in may still be refused, and it signs in again.)"""
    leader = cluster.nats.stream_leader(STREAM)
    victim = next(h for h in cluster.nats_hosts if h.name != getattr(leader, "name", None))
    print(f"{run.elapsed()}: restarting {victim.name}")
    cluster.nats.kill(victim)
    cluster.nats.restart(victim)
    fresh = run_node_script(cluster, "register.mjs", "6",
                            os.path.join(cluster.workdir, "fresh.json"))
    unknown = [e for e in fresh["first_errors"] if "Unknown endpoint" in e]
    check(not unknown, f"a new endpoint was unknown after {victim.name} restarted: {fresh}")
    print(f"{run.elapsed()}: {victim.name} restarted; {fresh['ok']} new registrations served "
          f"({fresh['refused']} attempts refused first, {fresh['retried']} first uses failed: "
          f"{fresh['first_errors']})")


def cut_relay_node(cluster, run, devices: int, state: dict) -> None:
    """A relay node cut off from NATS: it closes its device sessions, says so in /healthz,
    the load balancer takes it out, and its devices are served by the other nodes."""
    from netlab import wait_for
    cut = node_holding_devices(cluster)
    print(f"{run.elapsed()}: cutting {cut.name} off NATS")
    cluster.cut_from_nats(cut)
    wait_for(lambda: cluster.health(cut)[0] == 503, 15, f"{cut.name}'s /healthz to fail")
    wait_for(lambda: cluster.backend_states().get(cut.name, "").startswith("DOWN"), 15,
             f"{cut.name} to be taken out")
    wait_for(lambda: cluster.metric(cut, "corvane_relay_devices_online") == 0, 15,
             f"{cut.name} to close its device sessions")
    run.wait_online(devices, 30)
    print(f"{run.elapsed()}: {cut.name} cut off, /healthz {cluster.health(cut)}; devices moved")


def rolling_restart(cluster, run, devices: int, state: dict) -> None:
    """Every node in turn stopped with SIGTERM while the sessions run, and started again once
    it has exited: each drains (no new connections, /healthz "draining", its requests finish,
    its devices are told to reconnect elsewhere, each between two requests), and no request of
    the sessions fails meanwhile."""
    from netlab import wait_for
    nodes = list(cluster.live_relays())
    before = run.progress["attempt_errors"]
    print(f"{run.elapsed()}: restarting {', '.join(h.name for h in nodes)} one by one")
    for host in nodes:
        log_before = len(cluster.relay_log(host))
        status = cluster.stop_relay(host)
        log = cluster.relay_log(host)[log_before:]
        check(status == 0 and "draining: " in log and "drained in " in log,
              f"{host.name} did not drain: exit {status}, its log:\n{log[-3000:]}")
        drained = next(l for l in log.splitlines() if "drained in " in l)
        cluster.start_relay(host)
        # Started again when it exits while starting, as its systemd unit does: the NATS
        # servers of a loaded machine answer "JetStream system temporarily unavailable" now
        # and then.
        wait_for(lambda h=host: cluster.healthy_or_restarted(h), 90,
                 f"{host.name} to be healthy again")
        wait_for(lambda h=host: cluster.backend_states().get(h.name) == "UP", 15,
                 f"{host.name} to be taken in again")
        run.wait_online(devices, 30)
        print(f"{run.elapsed()}: {host.name} {drained.split('corvane-relay: ')[-1]}, back "
              f"({run.progress})")
    # Checked once the sessions' summary, with its errors, is in.
    state["restart_failures"] = run.progress["attempt_errors"] - before


def partition_relay_node(cluster, run, devices: int, state: dict) -> None:
    """A relay node partitioned from NATS, then healed. The NATS servers keep the default ping
    settings, so they hold its connection and subscriptions for the whole partition; once its
    devices have moved to the other nodes and the requests that reached it meanwhile have
    ended, no request fails (each reaches the node that holds the device now). Healed, the node is healthy again by itself and back in the load
    balancer. CLUSTER_PARTITION_S (10 s unless set) is how long the partition lasts after the
    devices moved, and at least a tenth of the sessions run in it."""
    from netlab import wait_for
    victim = node_holding_devices(cluster)
    print(f"{run.elapsed()}: partitioning {victim.name} from NATS")
    cluster.cut_from_nats(victim)
    wait_for(lambda: cluster.health(victim)[0] == 503, 15, f"{victim.name}'s /healthz to fail")
    wait_for(lambda: cluster.backend_states().get(victim.name, "").startswith("DOWN"), 15,
             f"{victim.name} to be taken out")
    wait_for(lambda: cluster.metric(victim, "corvane_relay_devices_online") == 0, 15,
             f"{victim.name} to close its device sessions")
    run.wait_online(devices, 30)
    # Requests that reached the victim before the load balancer took it out still fail there
    # (those it sent on are given up after two missed heartbeats): counted from when it holds
    # no client connection any more, and a progress line later.
    wait_for(lambda: cluster.backend_sessions().get(victim.name, 0) == 0, 60,
             f"the clients' connections to {victim.name} to end")
    after = run.lines
    wait_for(lambda: run.lines > after, 10, "a progress line")
    errors, done = run.progress["attempt_errors"], run.progress["progress"]
    moved_at = time.monotonic()
    hold = float(os.environ.get("CLUSTER_PARTITION_S", "10"))
    wait_for(lambda: (time.monotonic() - moved_at >= hold
                      and run.progress["progress"] >= done + run.count // 10), hold + 120,
             "sessions to run through the partition")
    # A request sent to the stale node would end "disconnected before answering" (a device
    # error), or its session would be retried on another error: neither may happen.
    failed = run.progress["attempt_errors"] - errors
    ran = run.progress["progress"] - done
    check(failed == 0, f"{failed} session attempts failed while {victim.name} was partitioned "
                       f"and its devices had moved ({ran} sessions succeeded meanwhile; the last "
                       f"error at {run.progress['last_error']}; the last device error at "
                       f"{run.progress['last_device_error']})")
    print(f"{run.elapsed()}: {ran} sessions in {time.monotonic() - moved_at:.1f} s of the "
          f"partition after the devices moved, none failed; healing")
    victim.heal()
    wait_for(lambda: cluster.healthy(victim), 60, f"{victim.name} to be healthy again")
    wait_for(lambda: cluster.backend_states().get(victim.name, "").startswith("UP"), 30,
             f"{victim.name} to be back in the load balancer")
    print(f"{run.elapsed()}: {victim.name} healed and back ({run.progress})")


def change_nats_password(cluster, run, devices: int, state: dict) -> None:
    """The relay user's password changed on every NATS server, then put back: the servers drop
    the nodes and refuse them until the client library gives up on its connection; every node
    says why, makes a new connection by itself and is healthy again within 30 s of the
    reversal."""
    import secrets
    from netlab import wait_for
    # A node cut off by an earlier fault reaches no server to be refused by.
    nodes = [h for h in cluster.live_relays() if cluster.healthy(h)]
    check(bool(nodes), "no healthy node left for the password change")
    print(f"{run.elapsed()}: changing the relay user's NATS password")
    cluster.nats.reload_relay_password(secrets.token_hex(16))
    gave_up = "the NATS client gave up after: Authorization Violation"
    # The log keeps what /healthz says only while it lasts.
    try:
        wait_for(lambda: all(gave_up in cluster.relay_log(h) for h in nodes), 60,
                 "every node to log that its NATS client gave up")
    except TimeoutError as e:
        raise TimeoutError(f"{e}: " + "; ".join(f"{h.name} /healthz {cluster.health(h)}"
                                                for h in nodes)) from None
    for host in nodes:
        status, body = cluster.health(host)
        check(status == 503 and body.startswith(f"unhealthy: cut off from NATS: {gave_up}"),
              f"{host.name} /healthz after its NATS client gave up: {status} {body!r}")
    print(f"{run.elapsed()}: every node cut off ({cluster.health(nodes[0])[1].strip()}); "
          f"putting the password back")
    cluster.nats.reload_relay_password(cluster.nats.relay_password)
    for host in nodes:
        try:
            wait_for(lambda h=host: cluster.healthy(h), 30, f"{host.name} to be healthy again")
        except TimeoutError as e:
            raise TimeoutError(f"{e}: /healthz {cluster.health(host)}; its log ends:\n"
                               f"{cluster.relay_log(host)[-3000:]}") from None
    run.wait_online(devices, 30)
    print(f"{run.elapsed()}: every node healthy again by itself, devices back ({run.progress})")


# The password change first, while all three NATS servers run: with one of them dead, the
# servers took 20-30 s after the reload to make the nodes' watch consumers.
FAULTS = {"password": change_nats_password, "restart": rolling_restart, "relay": kill_relay_node,
          "nats": kill_nats_server, "natsrestart": restart_nats_server,
          "partition": partition_relay_node, "cut": cut_relay_node}


def clustered(binary: str, count: int, parallel: int, devices: int,
              faults: list[str]) -> None:
    """Three nodes; the sessions run while each fault of `faults` strikes once, in turn."""
    from relaylab import RelayCluster
    with RelayCluster(binary, nodes=3, nats_tls=True,
                      on_nats_ready=check_nats_permissions) as cluster:
        check(cluster.backends_up() == 3, "the load balancer counts every relay node up")
        # The sessions go on past `count` until every fault has struck: a fault can take longer
        # than the sessions left (a NATS server's loss took up to 49 s on a loaded machine).
        hold = os.path.join(cluster.workdir, "sessions-hold")
        open(hold, "w").close()
        run = cluster.start_sessions(count, parallel, devices, hold)
        state: dict = {}
        for i, fault in enumerate(faults):
            run.wait_progress((i + 1) * count // (2 * len(faults)), 120)
            check(run.proc.poll() is None, "the sessions ended before every fault struck")
            FAULTS[fault](cluster, run, devices, state)
        os.remove(hold)
        summary = run.finish(300)
        print(f"sessions: {json.dumps(summary, ensure_ascii=False)}")
        check(state.get("restart_failures", 0) == 0,
              f"{state.get('restart_failures')} session attempts failed during the rolling "
              f"restart: {summary['errors']}")
        check_sessions(summary, count)
        made = devices
        if "late" in state:
            # Every registration acknowledged during the NATS fault works after all faults.
            run_node_script(cluster, "register.mjs", "reuse", state["late"])
            made += 5
        stored = stored_registrations(cluster)
        check(stored >= made, f"{stored} registrations stored, {made} acknowledged")
        found = cluster.faults_in_logs()
        check(not found, "relay nodes reported faults:\n" + "\n".join(found))


def main() -> int:
    if len(sys.argv) < 2:
        print("usage: cluster_test.py RELAY_BINARY [SESSIONS [PARALLEL [DEVICES]]]",
              file=sys.stderr)
        return 2
    if not real_root():
        print("skipped: the cluster lab needs root for its network namespaces")
        return SKIP
    from relaylab import missing_tools
    missing = missing_tools()
    if missing:
        print(f"skipped: missing {', '.join(missing)}")
        return SKIP
    import tempfile
    with tempfile.TemporaryDirectory(prefix="corvane-examples-") as workdir:
        check_examples(workdir)
    binary = sys.argv[1]
    given = [int(a) for a in sys.argv[2:5]]
    count, parallel, devices = given + [1000, 24, 6][len(given):]
    # CLUSTER_FAULTS="password relay nats cut" (every fault of FAULTS by default): which faults
    # strike, in that order.
    faults = os.environ.get("CLUSTER_FAULTS", " ".join(FAULTS)).split()
    check(all(f in FAULTS for f in faults), f"CLUSTER_FAULTS: one of {list(FAULTS)}")
    if supports_cluster(binary):
        clustered(binary, count, parallel, devices, faults)
    else:
        standalone(binary)
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (AssertionError, TimeoutError) as e:
        print(f"FAILED: {e}", file=sys.stderr)
        sys.exit(1)
