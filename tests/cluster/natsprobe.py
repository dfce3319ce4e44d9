"""A bare NATS protocol client for checking a server's permissions from a lab host: it runs
inside the host's namespace (natslab.NatsCluster.probe starts it there), reads a program as
JSON on stdin and prints what the server said to each step as JSON on stdout.

Program: {"address": A, "port": P, "ca": CA file or null (TLS when the server asks for it),
          "users": {NAME: [user, password]},
          "steps": [[NAME, VERB, SUBJECT, PAYLOAD?], ...]}
Verbs: "pub" (publish), "sub" (subscribe), "req" (request, waits up to 2 s for the answer),
"msgs" (the messages NAME's subscriptions received so far, waiting 0.5 s for late ones).
Each step's result: {"errors": [-ERR texts], "reply": text or null, "msgs": [[subject, text]]}.
"""

from __future__ import annotations

import json
import secrets
import socket
import ssl
import sys
import time


class Connection:
    def __init__(self, address: str, port: int, user: str, password: str,
                 ca: str | None = None) -> None:
        self.sock = socket.create_connection((address, port), timeout=5)
        self.buf = b""
        self.sid = 0
        self.msgs: list[tuple[str, str, str | None]] = []  # subject, payload, sid
        self.errors: list[str] = []
        info = self._line()
        if not info.startswith(b"INFO "):
            raise RuntimeError("no INFO from the server")
        if json.loads(info[5:]).get("tls_required"):
            # The server's INFO comes in the clear; TLS starts right after it.
            context = ssl.create_default_context(cafile=ca)
            self.sock = context.wrap_socket(self.sock, server_hostname=address)
        connect = {"verbose": True, "pedantic": False, "user": user, "pass": password,
                   "protocol": 1, "headers": True, "no_responders": True, "lang": "probe"}
        self.sock.sendall(b"CONNECT " + json.dumps(connect).encode() + b"\r\n")
        self.sync()
        if self.errors:
            raise RuntimeError(f"connect refused: {self.errors}")

    def _fill(self, deadline: float) -> bool:
        self.sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return False
        if not data:
            raise RuntimeError("the server closed the connection")
        self.buf += data
        return True

    def _line(self, deadline: float | None = None) -> bytes:
        deadline = deadline or time.monotonic() + 5
        while b"\r\n" not in self.buf:
            if not self._fill(deadline):
                return b""
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _payload(self, size: int) -> bytes:
        deadline = time.monotonic() + 5
        while len(self.buf) < size + 2:
            if not self._fill(deadline):
                raise RuntimeError("a message's payload did not arrive")
        data, self.buf = self.buf[:size], self.buf[size + 2:]
        return data

    def _handle(self, line: bytes) -> bool:
        """Takes one protocol line in; True on PONG."""
        if line == b"PONG":
            return True
        if line == b"PING":
            self.sock.sendall(b"PONG\r\n")
        elif line.startswith(b"-ERR"):
            self.errors.append(line[5:].decode().strip("'"))
        elif line.startswith(b"MSG ") or line.startswith(b"HMSG "):
            parts = line.decode().split()
            total = int(parts[-1])
            data = self._payload(total)
            if parts[0] == "HMSG":
                data = data[int(parts[-2]):]
            self.msgs.append((parts[1], data.decode(errors="replace"), parts[2]))
        return False

    def sync(self) -> None:
        """Round trip: every answer to what was sent before is in once PONG is."""
        self.sock.sendall(b"PING\r\n")
        deadline = time.monotonic() + 5
        while not self._handle(self._line(deadline)):
            if time.monotonic() > deadline:
                raise RuntimeError("no PONG")

    def wait(self, seconds: float, until=lambda: False) -> None:
        deadline = time.monotonic() + seconds
        while not until() and time.monotonic() < deadline:
            line = self._line(deadline)
            if line:
                self._handle(line)

    def subscribe(self, subject: str) -> str:
        self.sid += 1
        self.sock.sendall(f"SUB {subject} {self.sid}\r\n".encode())
        return str(self.sid)

    def publish(self, subject: str, payload: str, reply: str = "") -> None:
        data = payload.encode()
        head = f"PUB {subject} {reply} {len(data)}" if reply else f"PUB {subject} {len(data)}"
        self.sock.sendall(head.encode() + b"\r\n" + data + b"\r\n")

    def request(self, subject: str, payload: str, inbox_prefix: str) -> str | None:
        inbox = f"{inbox_prefix}.{secrets.token_hex(6)}"
        sid = self.subscribe(inbox)
        self.publish(subject, payload, inbox)
        self.sync()
        answered = lambda: any(m[2] == sid for m in self.msgs)
        if not self.errors:
            self.wait(2, answered)
        replies = [m[1] for m in self.msgs if m[2] == sid]
        self.msgs = [m for m in self.msgs if m[2] != sid]
        return replies[0] if replies else None


def run(program: dict) -> list[dict]:
    users = {name: Connection(program["address"], program["port"], *cred, program.get("ca"))
             for name, cred in program["users"].items()}
    results = []
    for name, verb, subject, *rest in program["steps"]:
        conn = users[name]
        conn.errors = []
        reply = None
        msgs: list[list[str]] = []
        if verb == "pub":
            conn.publish(subject, rest[0] if rest else "")
            conn.sync()
        elif verb == "sub":
            conn.subscribe(subject)
            conn.sync()
        elif verb == "req":
            # An inbox the user may subscribe to: the relay's under corvane., others' the default.
            prefix = rest[1] if len(rest) > 1 else "_INBOX"
            reply = conn.request(subject, rest[0] if rest else "", prefix)
        elif verb == "msgs":
            conn.wait(0.5)
            msgs = [[m[0], m[1]] for m in conn.msgs]
            conn.msgs = []
        else:
            raise ValueError(f"unknown verb {verb}")
        results.append({"errors": conn.errors, "reply": reply, "msgs": msgs})
    return results


if __name__ == "__main__":
    print(json.dumps(run(json.load(sys.stdin))))
