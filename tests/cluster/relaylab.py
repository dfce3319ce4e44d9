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
import tempfile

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


def make_certificate(directory: str, host_name: str) -> tuple[str, str, str]:
    """A CA and a leaf for host_name and *.host_name; returns (ca, cert chain, key) paths."""
    ca_key, ca = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr = os.path.join(directory, "relay.key"), os.path.join(directory, "relay.csr")
    cert, ext = os.path.join(directory, "relay.pem"), os.path.join(directory, "san.ext")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:{host_name},DNS:*.{host_name}\n"
                "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    for args in (
        ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Corvane lab CA"],
        ["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", key, "-out", csr, "-subj", f"/CN={host_name}"],
        ["x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
         "-out", cert, "-days", "2", "-extfile", ext],
    ):
        subprocess.run(["openssl", *args], check=True, capture_output=True)
    return ca, cert, key


class RelayCluster:
    """Context manager; `nodes` relay nodes, each given extra_args (e.g. cluster options)."""

    def __init__(self, relay_binary: str, nodes: int = 3, extra_args: list[str] | None = None,
                 workdir: str | None = None) -> None:
        self.relay_binary = os.path.abspath(relay_binary)
        self.node_count = nodes
        self.extra_args = extra_args or []
        self.workdir = workdir or tempfile.mkdtemp(prefix="corvane-cluster-")
        os.chmod(self.workdir, 0o755)
        self.lab = Lab()
        self.nats_hosts: list[Host] = []
        self.relays: list[Host] = []
        self.relay_procs: dict[str, subprocess.Popen] = {}
        self.nats: NatsCluster | None = None
        self.lb: Host | None = None
        self.client: Host | None = None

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
        self.nats.start()
        for host in self.relays:
            self.start_relay(host)
        self.start_haproxy()
        for host in self.relays:
            wait_for(lambda h=host: self.healthy(h), 30, f"{host.name} to be healthy")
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
            *self.extra_args,
        ]

    def start_relay(self, host: Host) -> None:
        data = os.path.join(self.workdir, host.name)
        os.makedirs(data, exist_ok=True)
        nobody = pwd.getpwnam("nobody")
        os.chown(data, nobody.pw_uid, nobody.pw_gid)
        env = dict(os.environ)
        env["HOME"] = data
        argv = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}",
                "--clear-groups", "--", *self.relay_args(host)]
        self.relay_procs[host.name] = host.spawn(*argv, log=os.path.join(data, "relay.log"),
                                                 env=env)

    def start_haproxy(self) -> None:
        path = os.path.join(self.workdir, "haproxy")
        os.makedirs(path, exist_ok=True)
        self.haproxy_socket = os.path.join(path, "admin.sock")
        servers = "\n".join(f"  server {h.name} {h.address}:{RELAY_PORT}" for h in self.relays)
        conf = os.path.join(path, "haproxy.cfg")
        with open(conf, "w") as f:
            f.write(f"""global
  maxconn 8000
  stats socket {self.haproxy_socket} mode 600 level admin
defaults
  mode tcp
  timeout connect 2s
  timeout client 330s
  timeout server 330s
  timeout tunnel 330s
frontend relay
  bind {self.lb.address}:{PUBLIC_PORT}
  default_backend nodes
backend nodes
  balance roundrobin
  option httpchk GET /healthz
  default-server check port {HEALTH_PORT} inter 500ms fall 2 rise 1 send-proxy-v2
{servers}
""")
        self.lb.spawn("haproxy", "-db", "-f", conf, log=os.path.join(path, "haproxy.log"))

    # -- state ------------------------------------------------------------------------------

    def healthy(self, host: Host) -> bool:
        result = host.run("curl", "-sf", f"http://{host.address}:{HEALTH_PORT}/healthz",
                          check=False, timeout=5)
        return result.returncode == 0

    def backends_up(self) -> int:
        """Relay nodes the load balancer currently counts as up."""
        if not os.path.exists(self.haproxy_socket):
            return 0
        # A filesystem socket: reachable from here whatever namespace HAProxy runs in.
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(self.haproxy_socket)
            s.sendall(b"show stat\n")
            stat = b"".join(iter(lambda: s.recv(65536), b"")).decode()
        up = 0
        for line in stat.splitlines():
            fields = line.split(",")
            if len(fields) > 17 and fields[0] == "nodes" and fields[1].startswith("relay"):
                up += fields[17] == "UP"
        return up

    def relay_log(self, host: Host) -> str:
        with open(os.path.join(self.workdir, host.name, "relay.log"), errors="replace") as f:
            return f.read()

    def kill_relay(self, host: Host) -> None:
        proc = self.relay_procs.pop(host.name)
        os.killpg(proc.pid, 9)
        proc.wait()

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
