"""A small agent client for the morix-context-worker broker, in Python's
standard library only (socket, struct, hmac, hashlib).

An agent holds a grant the host issued: the broker's epoch and the grant's
secret (64 hexadecimal digits, the reply to the host's `grant`). Every request
opens one loopback connection, proves the grant in a handshake (HMAC-SHA256
under the secret, both ways), sends one request frame and reads one reply
frame; then the broker closes the connection. A peer that cannot prove the
grant back (a wrong server proof, a challenge that does not answer the hello)
raises HandshakeError before the agent's own proof is sent.

    agent = Agent(port, epoch, secret)
    reply = agent.request({"op": "compile", "request": {"query": "how are retries timed"}})
    ticket = reply["outcome"]["result"]["ticket"]

Run as a script, it plays a whole short session: it starts the broker, acts as
its host (init, one source, a grant) and then, as the agent, compiles once and
prints the reply envelope on standard output:

    python3 examples/broker_agent.py build/morix-context-worker

The protocol is described in docs/protocol.md.
"""
import hashlib
import hmac
import json
import os
import secrets
import select
import socket
import struct
import subprocess
import sys
import time

PROTOCOL = "morix.context-broker.v1"
SERVER_LABEL = b"morix.broker-server-proof.v1"
CLIENT_LABEL = b"morix.broker-client-proof.v1"
MAX_REPLY = 8 << 20  # the broker never writes a longer reply frame
CHALLENGE_KEYS = ["protocol", "epoch", "grant_id", "client_nonce", "server_nonce", "proof"]


class HandshakeError(ConnectionError):
    """The peer did not prove that it knows the grant (or is no broker)."""


def is_hex64(text):
    return len(text) == 64 and all(c in "0123456789abcdef" for c in text)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def grant_id(epoch, secret):
    """The id under which the broker knows a grant (never the secret itself)."""
    return hashlib.sha256(b"morix.broker-grant-id.v1\0" + epoch.encode() + secret.encode()).hexdigest()


def proof(secret, label, epoch, gid, client_nonce, server_nonce):
    message = label + b"\0" + (epoch + gid + client_nonce + server_nonce).encode()
    return hmac.new(bytes.fromhex(secret), message, hashlib.sha256).hexdigest()


def recv_exact(sock, n):
    chunks, got = [], 0
    while got < n:
        chunk = sock.recv(min(n - got, 1 << 20))
        if not chunk:
            raise EOFError("connection closed")
        chunks.append(chunk)
        got += len(chunk)
    return b"".join(chunks)


def send_frame(sock, payload):
    """A frame: a 32-bit big-endian length, then the JSON payload."""
    sock.sendall(struct.pack(">I", len(payload)) + payload)


def recv_frame(sock, limit=MAX_REPLY):
    """One frame's payload; a length above `limit` is refused before reading it."""
    (n,) = struct.unpack(">I", recv_exact(sock, 4))
    if n > limit:
        raise ConnectionError("frame of %d bytes is over the limit of %d" % (n, limit))
    return recv_exact(sock, n)


class Agent:
    """An agent holding one grant; every request opens a new connection."""

    def __init__(self, port, epoch, secret, host="127.0.0.1"):
        self.port, self.epoch, self.secret, self.host = port, epoch, secret, host
        self.grant_id = grant_id(epoch, secret)

    def connect(self, timeout=10):
        sock = socket.create_connection((self.host, self.port), timeout=timeout)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock

    def hello(self, nonce=None):
        return compact({"protocol": PROTOCOL, "epoch": self.epoch, "grant_id": self.grant_id,
                        "nonce": nonce or secrets.token_hex(32)})

    def handshake(self, sock, nonce=None):
        """ClientHello, the broker's challenge with its proof (checked here),
        then the ClientProof. Returns the challenge; raises HandshakeError when
        the challenge does not answer this hello or its proof is wrong, before
        anything of the agent's own is sent."""
        nonce = nonce or secrets.token_hex(32)
        send_frame(sock, self.hello(nonce))
        raw = recv_frame(sock, limit=4096)
        try:
            challenge = json.loads(raw)
        except ValueError:
            raise HandshakeError("challenge is not JSON") from None
        if not isinstance(challenge, dict) or list(challenge) != CHALLENGE_KEYS or \
                not all(isinstance(v, str) for v in challenge.values()):
            raise HandshakeError("not a challenge: %r" % raw[:200])
        if (challenge["protocol"], challenge["epoch"], challenge["grant_id"], challenge["client_nonce"]) != \
                (PROTOCOL, self.epoch, self.grant_id, nonce):
            raise HandshakeError("challenge does not answer this hello")
        if not all(is_hex64(challenge[k]) for k in ("server_nonce", "proof")):
            raise HandshakeError("server nonce or proof is not 64 lowercase hexadecimal digits")
        expected = proof(self.secret, SERVER_LABEL, self.epoch, self.grant_id, nonce, challenge["server_nonce"])
        if not hmac.compare_digest(challenge["proof"], expected):
            raise HandshakeError("server proof does not match")
        client = proof(self.secret, CLIENT_LABEL, self.epoch, self.grant_id, nonce, challenge["server_nonce"])
        send_frame(sock, compact({"protocol": PROTOCOL, "proof": client}))
        challenge["_raw"] = raw
        return challenge

    @staticmethod
    def request_payload(command, id_=1, wait_ms=5000):
        return compact({"protocol": PROTOCOL, "id": id_, "wait_ms": wait_ms, "command": command})

    def request_raw(self, payload, timeout=30):
        """Handshake, one request frame, then the reply frame (bytes), or None
        when the broker closed the connection without one."""
        with self.connect(timeout) as sock:
            self.handshake(sock)
            send_frame(sock, payload)
            try:
                return recv_frame(sock)
            except (EOFError, ConnectionResetError):
                return None

    def request(self, command, id_=1, wait_ms=5000, timeout=30):
        """The reply envelope as a dict: {"protocol", "id", "outcome", "timing"}."""
        raw = self.request_raw(self.request_payload(command, id_, wait_ms), timeout)
        return None if raw is None else json.loads(raw)


class Host:
    """The host's side of a broker child: one JSON line out, one reply line in,
    each read bounded by `timeout` seconds."""

    def __init__(self, exe, timeout=30):
        self.proc = subprocess.Popen([exe, "--broker"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.timeout, self.buf, self.next_id = timeout, b"", 0

    def read_line(self):
        deadline = time.monotonic() + self.timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                raise TimeoutError("no reply from the broker")
            chunk = os.read(self.proc.stdout.fileno(), 1 << 20)
            if not chunk:
                raise EOFError("the broker ended")
            self.buf += chunk
        raw, self.buf = self.buf.split(b"\n", 1)
        return raw

    def request(self, command):
        """The result of an ok reply; raises RuntimeError with the envelope otherwise."""
        self.next_id += 1
        self.proc.stdin.write(compact({"id": self.next_id, "command": command}) + b"\n")
        self.proc.stdin.flush()
        reply = json.loads(self.read_line())
        if reply["outcome"]["status"] != "ok":
            raise RuntimeError("host command %s refused: %s" % (command["op"], reply))
        return reply["outcome"]["result"]

    def end(self):
        """Ends the process however far the session got; its exit status."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            return self.proc.wait(timeout=self.timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


def demo(exe, out=sys.stdout.buffer):
    """A host and one agent: the broker's hello, a source, a grant, a compile.
    Writes the agent's reply frame as one line to `out`; 0 when it is a
    context with its ticket."""
    host = Host(exe)
    try:
        hello = host.request({"op": "init", "domain": "demo"})
        host.request({"op": "replace_source", "source": "docs/retry.md",
                      "expected": {"epoch": hello["epoch"], "version": "0"},
                      "documents": [{"id": "retry", "source": "docs/retry.md",
                                     "text": "Retries wait 0.1 s, then twice as long each time.\n"},
                                    {"id": "limits", "source": "docs/retry.md",
                                     "text": "A call is tried at most three times.\n"}],
                      "provenance": {"authority": "demo host", "upstream_revision": "v1", "observed_at_ms": 1,
                                     "origin": "host", "derived_from": []}})
        grant = host.request({"op": "grant", "spec": {
            "view": {"id": "agent-1", "allowed_sources": ["docs/retry.md"], "policy_revision": "demo"},
            "limits": {"max_tokens": 1000}, "lease_ms": 60000}})

        agent = Agent(hello["port"], grant["epoch"], grant["secret"])
        reply = agent.request_raw(agent.request_payload(
            {"op": "compile", "request": {"query": "how long do retries wait", "max_tokens": 1000}}))
        if reply is None:
            raise EOFError("the broker closed the agent's connection without a reply")
        out.write(reply + b"\n")
        out.flush()
        host.request({"op": "close"})
        result = 0 if json.loads(reply)["outcome"]["status"] == "ok" else 1
    finally:
        status = host.end()
    if status != 0:
        print("the broker ended with status %d" % status, file=sys.stderr)
    return result or (1 if status else 0)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: broker_agent.py <morix-context-worker>")
    sys.exit(demo(sys.argv[1]))
