"""A small agent client for the morix-context-worker broker, in Python's
standard library only (socket, struct, hmac, hashlib).

An agent holds a grant the host issued: the broker's epoch and the grant's
secret (64 hexadecimal digits, the reply to the host's `grant`). Every request
opens one loopback connection, proves the grant in a handshake (HMAC-SHA256
under the secret, both ways), sends one request frame and reads one reply
frame; then the broker closes the connection.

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
import secrets
import socket
import struct
import subprocess
import sys

PROTOCOL = "morix.context-broker.v1"
SERVER_LABEL = b"morix.broker-server-proof.v1"
CLIENT_LABEL = b"morix.broker-client-proof.v1"


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def grant_id(epoch, secret):
    """The id under which the broker knows a grant (never the secret itself)."""
    return hashlib.sha256(b"morix.broker-grant-id.v1\0" + epoch.encode() + secret.encode()).hexdigest()


def proof(secret, label, epoch, gid, client_nonce, server_nonce):
    message = label + b"\0" + (epoch + gid + client_nonce + server_nonce).encode()
    return hmac.new(bytes.fromhex(secret), message, hashlib.sha256).hexdigest()


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed")
        data += chunk
    return data


def send_frame(sock, payload):
    """A frame: a 32-bit big-endian length, then the JSON payload."""
    sock.sendall(struct.pack(">I", len(payload)) + payload)


def recv_frame(sock):
    (n,) = struct.unpack(">I", recv_exact(sock, 4))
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
        then the ClientProof. Returns the challenge."""
        nonce = nonce or secrets.token_hex(32)
        send_frame(sock, self.hello(nonce))
        raw = recv_frame(sock)
        challenge = json.loads(raw)
        assert list(challenge) == ["protocol", "epoch", "grant_id", "client_nonce", "server_nonce", "proof"]
        assert challenge["client_nonce"] == nonce
        expected = proof(self.secret, SERVER_LABEL, self.epoch, self.grant_id, nonce, challenge["server_nonce"])
        assert hmac.compare_digest(challenge["proof"], expected), "server proof does not match"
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


def demo(exe):
    """A host and one agent: the broker's hello, a source, a grant, a compile."""
    broker = subprocess.Popen([exe, "--broker"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        def host(id_, command):
            broker.stdin.write(compact({"id": id_, "command": command}) + b"\n")
            broker.stdin.flush()
            reply = json.loads(broker.stdout.readline())
            assert reply["outcome"]["status"] == "ok", reply
            return reply["outcome"]["result"]

        hello = host(1, {"op": "init", "domain": "demo"})
        host(2, {"op": "replace_source", "source": "docs/retry.md",
                 "expected": {"epoch": hello["epoch"], "version": "0"},
                 "documents": [{"id": "retry", "source": "docs/retry.md",
                                "text": "Retries wait 0.1 s, then twice as long each time.\n"},
                               {"id": "limits", "source": "docs/retry.md",
                                "text": "A call is tried at most three times.\n"}],
                 "provenance": {"authority": "demo host", "upstream_revision": "v1", "observed_at_ms": 1,
                                "origin": "host", "derived_from": []}})
        grant = host(3, {"op": "grant", "spec": {
            "view": {"id": "agent-1", "allowed_sources": ["docs/retry.md"], "policy_revision": "demo"},
            "limits": {"max_tokens": 1000}, "lease_ms": 60000}})

        agent = Agent(hello["port"], grant["epoch"], grant["secret"])
        reply = agent.request_raw(agent.request_payload(
            {"op": "compile", "request": {"query": "how long do retries wait", "max_tokens": 1000}}))
        sys.stdout.buffer.write(reply + b"\n")
        sys.stdout.flush()
        host(4, {"op": "close"})
        return broker.wait(timeout=30)
    finally:
        if broker.poll() is None:
            broker.kill()
            broker.wait(timeout=30)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: broker_agent.py <morix-context-worker>")
    sys.exit(demo(sys.argv[1]))
