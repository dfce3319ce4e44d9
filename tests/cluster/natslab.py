"""A NATS cluster with JetStream on lab hosts: every server needs credentials, the relay nodes'
user alone may use the device subjects and the key-value buckets, and the routes between the
servers are authenticated too."""

from __future__ import annotations

import json
import os
import secrets
import subprocess

from netlab import Host, wait_for

CLIENT_PORT = 4222
ROUTE_PORT = 6222
MONITOR_PORT = 8222
HERE = os.path.dirname(os.path.abspath(__file__))
BUCKETS = ("corvane_registrations", "corvane_account_sessions",
           "corvane_relay_keys", "corvane_revoked_mcp_sessions", "corvane_login_codes",
           "corvane_oauth_records", "corvane_oauth_access", "corvane_oauth_codes")


def _subject_list(subjects) -> str:
    return "[" + ", ".join(f'"{s}"' for s in subjects) + "]"


# What a relay node may use: its device and heartbeat subjects and its reply inboxes
# (all under corvane.), the JetStream API with its acknowledgements and flow control, and the
# relay's own key-value buckets (a subject token is matched literally, so each bucket is named).
RELAY_ALLOWED = ["corvane.>", "$JS.API.>", "$JS.ACK.>", "$JS.FC.>",
                 *(f"$KV.{b}.>" for b in BUCKETS)]
# Any other user of the account: never a device subject, never a bucket, never JetStream.
OTHERS_DENIED = ["corvane.>", "$KV.>", "$JS.>"]
RELAY_SUBJECTS = _subject_list(RELAY_ALLOWED)
DENIED_TO_OTHERS = _subject_list(OTHERS_DENIED)


class NatsCluster:
    def __init__(self, hosts: list[Host], workdir: str) -> None:
        self.hosts = hosts
        self.workdir = workdir
        self.relay_password = secrets.token_hex(16)
        self.other_password = secrets.token_hex(16)
        self.route_password = secrets.token_hex(16)
        self.procs: dict[str, subprocess.Popen] = {}
        self.cpus: str | None = None  # a CPU list every server is pinned to (taskset)
        self.tls: tuple[str, str, str] | None = None  # (cert, key, CA): TLS on the client port

    def urls(self, user: str = "relay", credentials: bool = True) -> str:
        password = self.relay_password if user == "relay" else self.other_password
        scheme = "tls" if self.tls else "nats"
        who = f"{user}:{password}@" if credentials else ""
        return ",".join(f"{scheme}://{who}{h.address}:{CLIENT_PORT}" for h in self.hosts)

    def _config(self, host: Host, relay_password: str | None = None) -> str:
        routes = ", ".join(f'"nats://route:{self.route_password}@{h.address}:{ROUTE_PORT}"'
                           for h in self.hosts if h is not host)
        store = os.path.join(self.workdir, host.name, "js")
        tls = ""
        if self.tls:
            cert, key, ca = self.tls
            tls = f'tls {{ cert_file: "{cert}", key_file: "{key}", ca_file: "{ca}" }}'
        return f"""
server_name: {host.name}
listen: "0.0.0.0:{CLIENT_PORT}"
{tls}
http: "{host.address}:{MONITOR_PORT}"
jetstream {{ store_dir: "{store}", max_memory_store: 256MB, max_file_store: 2GB }}
cluster {{
  name: corvane
  listen: "0.0.0.0:{ROUTE_PORT}"
  authorization {{ user: route, password: "{self.route_password}" }}
  routes: [ {routes} ]
}}
max_payload: 1MB
accounts {{
  CORVANE {{
    jetstream: enabled
    users: [
      {{ user: relay, password: "{relay_password or self.relay_password}",
        permissions: {{ publish: {{ allow: {RELAY_SUBJECTS} }},
                        subscribe: {{ allow: {RELAY_SUBJECTS} }} }} }}
      {{ user: other, password: "{self.other_password}",
        permissions: {{ publish: {{ deny: {DENIED_TO_OTHERS} }},
                        subscribe: {{ deny: {DENIED_TO_OTHERS} }} }} }}
    ]
  }}
}}
"""

    def start_server(self, host: Host) -> None:
        path = os.path.join(self.workdir, host.name)
        os.makedirs(path, exist_ok=True)
        conf = os.path.join(path, "nats.conf")
        with open(conf, "w") as f:
            f.write(self._config(host))
        argv = ["nats-server", "-c", conf]
        if self.cpus:
            argv = ["taskset", "-c", self.cpus, *argv]
        self.procs[host.name] = host.spawn(*argv, log=os.path.join(path, "nats.log"))

    def reload_relay_password(self, password: str) -> None:
        """Every running server takes `password` for the relay user (its file rewritten and
        reloaded, as an operator rotating it would); the nodes keep the one they were given,
        self.relay_password."""
        import signal
        for host in self.hosts:
            if host.name not in self.procs:
                continue
            with open(os.path.join(self.workdir, host.name, "nats.conf"), "w") as f:
                f.write(self._config(host, password))
            self.procs[host.name].send_signal(signal.SIGHUP)

    def start(self) -> None:
        for host in self.hosts:
            self.start_server(host)
        wait_for(self.jetstream_ready, 30, "the NATS cluster to elect a JetStream leader")

    def kill(self, host: Host) -> None:
        proc = self.procs.pop(host.name)
        proc.kill()
        proc.wait()

    def restart(self, host: Host) -> None:
        """Starts a killed server again on its own store; it rejoins the cluster."""
        self.start_server(host)

    def probe(self, source: Host, steps: list[list[str]], server: Host | None = None) -> list[dict]:
        """Runs natsprobe.py's steps from the source host against one server (the first
        running one by default) as the users "relay" and "other"; its results, step by step."""
        server = server or next(h for h in self.hosts if h.name in self.procs)
        program = {"address": server.address, "port": CLIENT_PORT,
                   "users": {"relay": ["relay", self.relay_password],
                             "other": ["other", self.other_password]},
                   "ca": self.tls[2] if self.tls else None,
                   "steps": steps}
        result = subprocess.run(source.cmd("python3", os.path.join(HERE, "natsprobe.py")),
                                input=json.dumps(program), capture_output=True, text=True,
                                timeout=60)
        if result.returncode != 0:
            raise RuntimeError(f"natsprobe failed: {result.stderr[-2000:]}")
        return json.loads(result.stdout)

    def stream_leader(self, stream: str) -> Host | None:
        """The server that leads the stream's replicas now (None when no server says)."""
        for host in self.hosts:
            if host.name not in self.procs:
                continue
            result = host.run("curl", "-sf", f"http://{host.address}:{MONITOR_PORT}/jsz?streams=1",
                              check=False, timeout=5)
            info = json.loads(result.stdout or "{}")
            for account in info.get("account_details") or []:
                for detail in account.get("stream_detail") or []:
                    leader = (detail.get("cluster") or {}).get("leader")
                    if detail.get("name") == stream and leader:
                        return next((h for h in self.hosts if h.name == leader), None)
        return None

    def jetstream_ready(self) -> bool:
        for host in self.hosts:
            if host.name not in self.procs:
                continue
            result = host.run("curl", "-sf", f"http://{host.address}:{MONITOR_PORT}/jsz",
                              check=False, timeout=5)
            if result.returncode != 0:
                return False
            info = json.loads(result.stdout or "{}")
            meta = info.get("meta_cluster") or {}
            if not meta.get("leader"):
                return False
        return True
