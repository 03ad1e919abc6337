"""A broker under test and the agent client, Python standard library only.

Broker runs `morix-context-worker --broker` over its pipes; Agent (from
examples/broker_agent.py, the client a user copies) speaks the loopback frame
protocol: the handshake, one request, one reply per connection. Every wait is bounded, and `with Broker(...)` always ends the
process.

    with Broker(EXE) as b:
        hello = b.start()
        grant = b.ok(b.request({"op": "grant", "spec": spec("agent-a")}))
        agent = Agent(hello["port"], grant["epoch"], grant["secret"])
        envelope = agent.request({"op": "forget_ticket", "ticket": "t"})
"""
import json
import os
import select
import subprocess
import sys
import time

# The agent client is the example's, the one a user copies.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))
from broker_agent import (CLIENT_LABEL, PROTOCOL, SERVER_LABEL, Agent, compact, grant_id, proof,  # noqa: E402,F401
                          recv_exact, recv_frame, send_frame)

TRANSPORT_ERROR = b'Error: Custom { kind: Other, error: "broker transport unavailable" }\n'


def exe_from_argv():
    """Takes the executable's path from the command line (left for unittest)."""
    return os.path.abspath(sys.argv.pop(1))


def sanitized(exe):
    """Whether the executable was built with the sanitizers (slower, and
    needing descriptors of its own)."""
    with open(exe, "rb") as f:
        return b"AddressSanitizer" in f.read()


def line(obj):
    return compact(obj) + b"\n"


def spec(agent, allowed=("docs",), writable=(), lease_ms=60000, limits=None):
    """An AgentGrantSpec for `agent` (its view id)."""
    return {"view": {"id": agent, "allowed_sources": list(allowed), "writable_sources": list(writable),
                     "policy_revision": "p1"},
            "limits": limits or {}, "lease_ms": lease_ms}


def error_envelope(id_, code):
    return ('{"protocol":"%s","id":%d,"outcome":{"status":"error","error":"%s","dispatched":false},'
            '"timing":{"queue_us":0,"service_us":0}}' % (PROTOCOL, id_, code)).encode()


class Broker:
    """A broker process; the host side of it."""

    def __init__(self, exe, stdout=subprocess.PIPE):
        self.proc = subprocess.Popen([exe, "--broker"], stdin=subprocess.PIPE, stdout=stdout,
                                     stderr=subprocess.PIPE)
        self._buf = b""
        self.next_id = 1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if f:
                try:
                    f.close()
                except OSError:
                    pass

    def start(self, init=None, id_=1):
        """Sends the init line; returns the hello (the result of its envelope)."""
        command = {"op": "init", "domain": "docs"}
        command.update(init or {})
        env = self.request(command, id_)
        assert env["outcome"]["status"] == "ok", env
        return env["outcome"]["result"]

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def read_line(self, timeout=30):
        """The next stdout line (bytes, without its newline), or None at end of output."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        chunks = [self._buf]
        end = self._buf.find(b"\n")
        while end < 0:
            left = deadline - time.monotonic()
            if left <= 0:
                self._buf = b"".join(chunks)
                raise TimeoutError("no reply line")
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, 1 << 22)
            if not chunk:
                self._buf = b"".join(chunks)
                return None
            end = chunk.find(b"\n")
            if end >= 0:
                end += sum(len(c) for c in chunks)
            chunks.append(chunk)
        data = b"".join(chunks)
        raw, self._buf = data[:end], data[end + 1:]
        return raw

    def request_raw(self, command, id_=None):
        if id_ is None:
            id_ = self.next_id = self.next_id + 1
        self.send(line({"id": id_, "command": command}))
        return self.read_line()

    def request(self, command, id_=None):
        raw = self.request_raw(command, id_)
        assert raw is not None, "broker ended without a reply"
        return json.loads(raw)

    @staticmethod
    def ok(envelope):
        assert envelope["outcome"]["status"] == "ok", envelope
        return envelope["outcome"]["result"]

    def grant(self, agent, **kw):
        queue = kw.pop("queue", None)
        command = {"op": "grant", "spec": spec(agent, **kw)}
        if queue is not None:
            command["queue"] = queue
        return self.ok(self.request(command))

    def wait(self, timeout=30):
        """Closes stdin and returns (status, remaining stdout, stderr)."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        rest = self._buf + self.proc.stdout.read() if self.proc.stdout else b""
        err = self.proc.stderr.read()
        return self.proc.wait(timeout=timeout), rest, err

    def thread_names(self):
        names = []
        base = "/proc/%d/task" % self.proc.pid
        for tid in os.listdir(base):
            try:
                with open(os.path.join(base, tid, "comm")) as f:
                    names.append(f.read().strip())
            except OSError:
                pass
        return sorted(names)


def closed_without_reply(sock, timeout=10):
    """True when the broker closes the connection without sending anything."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
