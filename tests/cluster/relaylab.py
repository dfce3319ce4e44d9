"""A relay cluster on lab hosts: three NATS servers, relay nodes, an HAProxy in TCP mode in
front of them (round robin, TLS passed through, PROXY protocol v2 to the nodes, health checks
on /healthz), a certificate for the cluster's host name and its user names, and a client host
that runs the Node clients of the relay tests. Tests and benchmarks share it.

The relay nodes run as an unprivileged user inside their namespaces: only the lab needs root."""

from __future__ import annotations

import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from natslab import NatsCluster
from netlab import Host, Lab, wait_for

HOST_NAME = "relay.lab.test"
RELAY_PORT = 8443
HEALTH_PORT = 9464
PUBLIC_PORT = 443
HERE = os.path.dirname(os.path.abspath(__file__))
RELAY_TESTS = os.path.join(os.path.dirname(HERE), "relay")


def missing_tools() -> list[str]:
    return [t for t in ("nats-server", "haproxy", "openssl", "nft", "curl", "node", "setpriv")
            if shutil.which(t) is None]


def cpu_list(spec: str) -> list[int]:
    """The CPUs of a taskset list such as "2-3,8"."""
    cpus: list[int] = []
    for part in spec.split(","):
        first, _, last = part.partition("-")
        cpus.extend(range(int(first), int(last or first) + 1))
    return cpus


def _openssl(*args: str) -> None:
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_certificate(directory: str, host_name: str) -> tuple[str, str, str]:
    """A CA and a leaf for host_name and *.host_name; returns (ca, cert chain, key) paths."""
    ca_key, ca = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Corvane lab CA")
    cert, key = make_leaf(directory, "relay", f"DNS:{host_name},DNS:*.{host_name}")
    return ca, cert, key


def make_leaf(directory: str, stem: str, san: str) -> tuple[str, str]:
    """A server certificate of make_certificate's CA (in the same directory) for san, such as
    "IP:10.0.0.1,DNS:name"; returns (cert, key) paths."""
    ca_key, ca = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr = os.path.join(directory, f"{stem}.key"), os.path.join(directory, f"{stem}.csr")
    cert, ext = os.path.join(directory, f"{stem}.pem"), os.path.join(directory, f"{stem}.ext")
    with open(ext, "w") as f:
        f.write(f"subjectAltName={san}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", key, "-out", csr, "-subj", f"/CN={stem}")
    _openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
             "-out", cert, "-days", "2", "-extfile", ext)
    return cert, key


class RelayCluster:
    """Context manager; `nodes` relay nodes, each given extra_args (e.g. cluster options)."""

    def __init__(self, relay_binary: str, nodes: int = 3, extra_args: list[str] | None = None,
                 workdir: str | None = None, cluster_mode: bool = True,
                 on_nats_ready=None, node_cpus: list[str] | None = None,
                 lb_cpus: str | None = None, nats_cpus: str | None = None,
                 nats_tls: bool = False) -> None:
        """cluster_mode: the nodes get --nats (off: standalone nodes behind the same load
        balancer). on_nats_ready(cluster) runs once NATS is up, before any relay node starts.
        node_cpus[i]: the CPU list node i is pinned to (taskset), lb_cpus HAProxy's, nats_cpus
        the NATS servers'. nats_tls: the NATS servers' client port takes TLS only, with a
        certificate of the lab's CA, and the nodes connect with tls:// and --nats-ca."""
        self.relay_binary = os.path.abspath(relay_binary)
        self.node_count = nodes
        self.extra_args = extra_args or []
        self.cluster_mode = cluster_mode
        self.on_nats_ready = on_nats_ready
        self.node_cpus = node_cpus
        self.lb_cpus = lb_cpus
        self.nats_cpus = nats_cpus
        self.nats_tls = nats_tls
        self.workdir = workdir or tempfile.mkdtemp(prefix="corvane-cluster-")
        os.chmod(self.workdir, 0o755)
        self.lab = Lab()
        self.nats_hosts: list[Host] = []
        self.relays: list[Host] = []
        self.relay_procs: dict[str, subprocess.Popen] = {}
        self.nats: NatsCluster | None = None
        self.lb: Host | None = None
        self.client: Host | None = None
        self.start_restarts: dict[str, int] = {}

    # -- setup ------------------------------------------------------------------------------

    def __enter__(self) -> "RelayCluster":
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def start(self) -> None:
        self.nats_hosts = [self.lab.add_host(f"nats{i}") for i in range(1, 4)]
        self.relays = [self.lab.add_host(f"relay{i}") for i in range(1, self.node_count + 1)]
        self.lb = self.lab.add_host("lb")
        self.client = self.lab.add_host("client")
        self.ca, self.cert, self.key = make_certificate(self.workdir, HOST_NAME)
        os.chmod(self.key, 0o644)  # the unprivileged relay reads it; a throwaway lab key
        self.nats = NatsCluster(self.nats_hosts, os.path.join(self.workdir, "nats"))
        self.nats.cpus = self.nats_cpus
        if self.nats_tls:
            cert, key = make_leaf(self.workdir, "nats",
                                  ",".join(f"IP:{h.address}" for h in self.nats_hosts))
            self.nats.tls = (cert, key, self.ca)
        self.nats.start()
        if self.on_nats_ready:
            self.on_nats_ready(self)
        for host in self.relays:
            self.start_relay(host)
        self.start_haproxy()
        for host in self.relays:
            try:
                wait_for(lambda h=host: self.healthy_or_restarted(h), 90,
                         f"{host.name} to be healthy")
            except TimeoutError as e:
                status, body = self.health(host)
                raise TimeoutError(f"{e}: /healthz {status} {body!r}; its log ends:\n"
                                   f"{self.relay_log(host)[-3000:]}") from None
        wait_for(lambda: self.backends_up() == len(self.relays), 30,
                 "the load balancer to see every relay node up")

    def relay_args(self, host: Host) -> list[str]:
        data = os.path.join(self.workdir, host.name)
        return [
            self.relay_binary,
            "--listen", f"{host.address}:{RELAY_PORT}",
            "--host", HOST_NAME,
            "--public-port", str(PUBLIC_PORT),
            "--data", os.path.join(data, "devices.db"),
            "--cert", self.cert, "--key", self.key,
            "--metrics-listen", f"{host.address}:{HEALTH_PORT}",
            "--proxy-from", f"{self.lb.address}/32",
            "--register-burst", "100000", "--register-per-minute", "100000",
            "--register-global-per-minute", "100000",
            "--miss-burst", "100000", "--miss-per-minute", "100000",
            # The lab's clients reach endpoints by address alone.
            "--require-sign-in", "no",
            *(self.cluster_args() if self.cluster_mode else []),
            *self.extra_args,
        ]

    def cluster_args(self) -> list[str]:
        # The password in a file of its own, as the README recommends: a command line is
        # visible to every user of the machine.
        password_file = os.path.join(self.workdir, "nats-password")
        if not os.path.exists(password_file):
            with open(password_file, "w") as f:
                f.write(self.nats.relay_password + "\n")
            nobody = pwd.getpwnam("nobody")
            os.chown(password_file, nobody.pw_uid, nobody.pw_gid)
            os.chmod(password_file, 0o400)
        args = ["--nats", self.nats.urls("relay", credentials=False), "--nats-user", "relay",
                "--nats-password-file", password_file]
        if self.nats_tls:
            args += ["--nats-ca", self.ca]
        return args

    def start_relay(self, host: Host) -> None:
        data = os.path.join(self.workdir, host.name)
        os.makedirs(data, exist_ok=True)
        nobody = pwd.getpwnam("nobody")
        os.chown(data, nobody.pw_uid, nobody.pw_gid)
        env = dict(os.environ)
        env["HOME"] = data
        argv = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}",
                "--clear-groups", "--", *self.relay_args(host)]
        if self.node_cpus:
            argv = ["taskset", "-c", self.node_cpus[self.relays.index(host)], *argv]
        self.relay_procs[host.name] = host.spawn(*argv, log=os.path.join(data, "relay.log"),
                                                 env=env)

    def start_haproxy(self) -> None:
        path = os.path.join(self.workdir, "haproxy")
        os.makedirs(path, exist_ok=True)
        self.haproxy_socket = os.path.join(path, "admin.sock")
        servers = "\n".join(f"  server {h.name} {h.address}:{RELAY_PORT}" for h in self.relays)
        conf = os.path.join(path, "haproxy.cfg")
        with open(conf, "w") as f:
            threads = f"  nbthread {len(cpu_list(self.lb_cpus))}\n" if self.lb_cpus else ""
            f.write(f"""global
{threads}  maxconn 8000
  stats socket {self.haproxy_socket} mode 600 level admin
defaults
  mode tcp
  timeout connect 2s
  timeout client 330s
  timeout server 330s
  timeout tunnel 330s
  # A connection refused by a node that just died goes to another one.
  retries 3
  option redispatch 1
frontend relay
  bind {self.lb.address}:{PUBLIC_PORT}
  default_backend nodes
backend nodes
  balance roundrobin
  option httpchk GET /healthz
  default-server check port {HEALTH_PORT} inter 500ms fall 2 rise 1 send-proxy-v2
{servers}
""")
        argv = ["haproxy", "-db", "-f", conf]
        if self.lb_cpus:
            argv = ["taskset", "-c", self.lb_cpus, *argv]
        self.lb.spawn(*argv, log=os.path.join(path, "haproxy.log"))

    # -- state ------------------------------------------------------------------------------

    def healthy(self, host: Host) -> bool:
        return self.health(host)[0] == 200

    START_RESTARTS = 3

    def healthy_or_restarted(self, host: Host) -> bool:
        """healthy(), and while the nodes start, a node that exited with a failure is started
        again, as its systemd unit does (Restart=on-failure): on a loaded machine three nodes
        creating the same replicated buckets at once can pass the node's 10 s set-up limit, and
        the node then exits instead of serving without them. It is started once the NATS
        cluster has a JetStream leader again."""
        proc = self.relay_procs[host.name]
        if proc.poll() not in (None, 0):
            restarts = self.start_restarts.get(host.name, 0)
            if restarts >= self.START_RESTARTS:
                return False
            self.start_restarts[host.name] = restarts + 1
            print(f"lab: {host.name} exited with {proc.returncode} while starting; started again "
                  f"({restarts + 1} of {self.START_RESTARTS})", file=sys.stderr, flush=True)
            wait_for(self.nats.jetstream_ready, 30, "the NATS cluster to elect a JetStream leader")
            self.start_relay(host)
            return False
        return self.healthy(host)

    def health(self, host: Host) -> tuple[int, str]:
        """(status, body) of the node's /healthz, as the load balancer's check sees it; status
        0 when nothing answered."""
        result = self.lb.run("curl", "-s", "-m", "3", "-w", "\n%{http_code}",
                             f"http://{host.address}:{HEALTH_PORT}/healthz",
                             check=False, timeout=10)
        body, _, code = result.stdout.rpartition("\n")
        return (int(code) if code.isdigit() else 0), body

    def metric(self, host: Host, name: str) -> float | None:
        """One unlabelled figure of the node's /metrics; None when the node does not answer."""
        result = self.lb.run("curl", "-sf", "-m", "3", f"http://{host.address}:{HEALTH_PORT}/metrics",
                             check=False, timeout=10)
        if result.returncode != 0:
            return None
        for line in result.stdout.splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
        return None

    def _server_stats(self) -> list[list[str]]:
        """The load balancer's CSV statistics line of each relay node."""
        if not os.path.exists(self.haproxy_socket):
            return []
        # A filesystem socket: reachable from here whatever namespace HAProxy runs in.
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(self.haproxy_socket)
            s.sendall(b"show stat\n")
            stat = b"".join(iter(lambda: s.recv(65536), b"")).decode()
        return [fields for fields in (line.split(",") for line in stat.splitlines())
                if len(fields) > 17 and fields[0] == "nodes" and fields[1].startswith("relay")]

    def backend_states(self) -> dict[str, str]:
        """Each relay node's state as the load balancer sees it (UP, DOWN, ...)."""
        return {fields[1]: fields[17] for fields in self._server_stats()}

    def backend_sessions(self) -> dict[str, int]:
        """The client connections the load balancer has open to each relay node now."""
        return {fields[1]: int(fields[4] or 0) for fields in self._server_stats()}

    def backends_up(self) -> int:
        """Relay nodes the load balancer currently counts as up."""
        return sum(state == "UP" for state in self.backend_states().values())

    def relay_log(self, host: Host) -> str:
        with open(os.path.join(self.workdir, host.name, "relay.log"), errors="replace") as f:
            return f.read()

    def kill_relay(self, host: Host) -> None:
        proc = self.relay_procs.pop(host.name)
        os.killpg(proc.pid, 9)
        proc.wait()

    def stop_relay(self, host: Host, timeout: float = 60) -> int:
        """SIGTERM, as systemd stops the node: it drains first. Returns its exit status."""
        proc = self.relay_procs.pop(host.name)
        os.killpg(proc.pid, 15)
        return proc.wait(timeout=timeout)

    def cut_from_nats(self, host: Host) -> None:
        """Drops every packet between the node and the NATS servers; the load balancer and
        the clients still reach it."""
        host.cut_off(*self.nats_hosts)

    def live_relays(self) -> list[Host]:
        return [h for h in self.relays if h.name in self.relay_procs]

    # -- clients ----------------------------------------------------------------------------

    def client_env(self) -> dict:
        env = dict(os.environ)
        env.update({
            "CORVANE_RELAY_BIN": self.relay_binary,  # the relay helpers insist on it
            "CLUSTER_HOST": HOST_NAME,
            "CLUSTER_ADDRESS": self.lb.address,
            "CLUSTER_PORT": str(PUBLIC_PORT),
            "CLUSTER_CA": self.ca,
        })
        return env

    def run_client(self, script: str, *args: str, timeout: float = 240) -> subprocess.CompletedProcess:
        """Runs a Node script of tests/cluster on the client host; its output is returned."""
        return subprocess.run(self.client.cmd("node", os.path.join(HERE, script), *args),
                              env=self.client_env(), capture_output=True, text=True,
                              timeout=timeout, cwd=RELAY_TESTS)

    def start_sessions(self, count: int, parallel: int, devices: int,
                       hold: str | None = None) -> "SessionRun":
        """COUNT sessions; with `hold` (a file's path) they go on while that file exists."""
        return SessionRun(self, count, parallel, devices, hold)

    def close(self) -> None:
        self.lab.close()
        # CORVANE_CLUSTER_KEEP=1 keeps the logs and data of a failed run for a look.
        if not os.environ.get("CORVANE_CLUSTER_KEEP"):
            shutil.rmtree(self.workdir, ignore_errors=True)

    def faults_in_logs(self) -> list[str]:
        """Sanitizer reports any relay node printed."""
        found = []
        for host in self.relays:
            log = self.relay_log(host)
            if any(m in log for m in ("AddressSanitizer", "LeakSanitizer", "runtime error:")):
                found.append(f"{host.name}:\n{log[-4000:]}")
        return found


class SessionRun:
    """sessions.mjs running on the client host while the caller injects faults: its progress
    lines are read as they come, and its summary once it ends."""

    def __init__(self, cluster: RelayCluster, count: int, parallel: int, devices: int,
                 hold: str | None = None) -> None:
        self.count, self.parallel = count, parallel
        env = cluster.client_env()
        if hold:
            env["CLUSTER_SESSIONS_HOLD"] = hold
        self.proc = subprocess.Popen(
            cluster.client.cmd("node", os.path.join(HERE, "sessions.mjs"), str(count),
                               str(parallel), str(devices)),
            env=env, cwd=RELAY_TESTS, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
        self.started = time.monotonic()
        self.progress = {"progress": 0, "attempt_errors": 0, "device_errors": 0, "online": 0,
                         "last_error": ""}
        self.lines = 0  # progress lines read
        self.summary: dict | None = None
        self.output: list[str] = []
        self.stderr = ""
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._errors = threading.Thread(target=self._read_errors, daemon=True)
        self._errors.start()

    def _read(self) -> None:
        import json
        for line in self.proc.stdout:
            self.output.append(line)
            if not line.startswith("{"):
                continue
            value = json.loads(line)
            if "progress" in value:
                self.progress = value
                self.lines += 1
            else:
                self.summary = value

    def _read_errors(self) -> None:
        self.stderr = self.proc.stderr.read()

    def wait_progress(self, sessions: int, timeout: float) -> None:
        wait_for(lambda: self.progress["progress"] >= sessions or self.proc.poll() is not None,
                 timeout, f"{sessions} sessions to succeed")

    def wait_online(self, devices: int, timeout: float) -> None:
        """Until a progress line printed after this call shows every device connected."""
        after = self.lines
        wait_for(lambda: self.lines > after and self.progress["online"] >= devices, timeout,
                 f"{devices} devices to be online again")

    def elapsed(self) -> str:
        """Seconds since the run started, as the summary's error times count them."""
        return f"{time.monotonic() - self.started:.1f} s"

    def finish(self, timeout: float) -> dict:
        self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        self._errors.join(timeout=5)
        if self.summary is None:
            raise AssertionError(f"the client printed no summary:\n{''.join(self.output)[-2000:]}"
                                 f"\n{self.stderr[-2000:]}")
        return self.summary
