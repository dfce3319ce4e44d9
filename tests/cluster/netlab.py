"""Test hosts in network namespaces: a hub namespace holds a bridge, every host namespace is
wired to it with a veth pair. Nothing is placed in the machine's own namespace, so the hosts'
addresses are reachable only from namespaces of the same lab, and a lab tears down whole.

Needs root (ip netns). Each lab takes a short random prefix, so concurrent runs never meet."""

from __future__ import annotations

import os
import secrets
import signal
import subprocess
import time
from dataclasses import dataclass, field


def _run(*args: str, check: bool = True, **kw) -> subprocess.CompletedProcess:
    return subprocess.run(list(args), check=check, capture_output=True, text=True, **kw)


@dataclass
class Host:
    lab: "Lab"
    name: str
    netns: str
    address: str
    procs: list[subprocess.Popen] = field(default_factory=list)

    def cmd(self, *args: str) -> list[str]:
        """The argv that runs args inside this host's namespace."""
        return ["ip", "netns", "exec", self.netns, *args]

    def run(self, *args: str, check: bool = True, timeout: float = 30) -> subprocess.CompletedProcess:
        return _run(*self.cmd(*args), check=check, timeout=timeout)

    def spawn(self, *args: str, log: str, env: dict | None = None) -> subprocess.Popen:
        out = open(log, "ab")
        proc = subprocess.Popen(self.cmd(*args), stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, env=env, start_new_session=True)
        out.close()
        self.procs.append(proc)
        return proc

    def cut_off(self, *peers: "Host") -> None:
        """Drops every packet between this host and the given peers (a partition), both ways."""
        rules = "".join(
            f"add rule inet lab input ip saddr {p.address} drop\n"
            f"add rule inet lab output ip daddr {p.address} drop\n" for p in peers)
        script = ("add table inet lab\n"
                  "add chain inet lab input { type filter hook input priority 0; }\n"
                  "add chain inet lab output { type filter hook output priority 0; }\n" + rules)
        _run(*self.cmd("nft", "-f", "-"), input=script)

    def heal(self) -> None:
        self.run("nft", "delete", "table", "inet", "lab", check=False)


class Lab:
    """A bridge and its hosts on 10.<b>.<c>.0/24 (picked per lab)."""

    def __init__(self) -> None:
        if os.geteuid() != 0:
            raise PermissionError("network namespaces need root")
        self.prefix = "cv" + secrets.token_hex(2)
        self.subnet = f"10.{200 + secrets.randbelow(50)}.{secrets.randbelow(250)}"
        self.hub = f"{self.prefix}-hub"
        self.hosts: dict[str, Host] = {}
        _run("ip", "netns", "add", self.hub)
        _run("ip", "netns", "exec", self.hub, "ip", "link", "set", "lo", "up")
        _run("ip", "netns", "exec", self.hub, "ip", "link", "add", "br0", "type", "bridge")
        _run("ip", "netns", "exec", self.hub, "ip", "link", "set", "br0", "up")

    def add_host(self, name: str) -> Host:
        index = len(self.hosts) + 2
        netns = f"{self.prefix}-{name}"
        address = f"{self.subnet}.{index}"
        _run("ip", "netns", "add", netns)
        outer, inner = f"{self.prefix}h{index}", "eth0"
        # Created inside the hub so the outer end never appears in the machine's namespace.
        _run("ip", "netns", "exec", self.hub, "ip", "link", "add", outer, "type", "veth",
             "peer", "name", inner, "netns", netns)
        _run("ip", "netns", "exec", self.hub, "ip", "link", "set", outer, "master", "br0", "up")
        for args in (["ip", "link", "set", "lo", "up"],
                     ["ip", "addr", "add", f"{address}/24", "dev", inner],
                     ["ip", "link", "set", inner, "up"]):
            _run("ip", "netns", "exec", netns, *args)
        host = Host(self, name, netns, address)
        self.hosts[name] = host
        return host

    def close(self) -> None:
        for host in self.hosts.values():
            for proc in host.procs:
                if proc.poll() is None:
                    try:
                        os.killpg(proc.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            for proc in host.procs:
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    pass
        for host in self.hosts.values():
            _run("ip", "netns", "delete", host.netns, check=False)
        _run("ip", "netns", "delete", self.hub, check=False)

    def __enter__(self) -> "Lab":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def wait_for(predicate, timeout: float, what: str, interval: float = 0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(interval)
