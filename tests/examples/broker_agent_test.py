"""examples/broker_agent.py, the agent client a user copies.

Against a stand-in broker on loopback that answers the hello with a crafted
challenge: the client sends its proof only to a peer that proved the grant
and answered this very hello, and it refuses an over-long reply frame before
reading it. Against the real executable: the script's whole session prints
exactly one reply, the agent's compile, whose evidence is the worker's for the
same documents and request, and leaves no process behind. The README's broker
session, its cut values filled in from a live broker, is answered as it
shows."""
import hashlib
import hmac
import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "examples"))
import broker_agent  # noqa: E402

EXE = None
EPOCH = "e" * 64
SECRET = "5" * 64
SERVER_NONCE = "ab" * 32


def mac(label, gid, client_nonce, server_nonce=SERVER_NONCE, secret=SECRET):
    message = label + b"\0" + (EPOCH + gid + client_nonce + server_nonce).encode()
    return hmac.new(bytes.fromhex(secret), message, hashlib.sha256).hexdigest()


def frame(payload):
    return struct.pack(">I", len(payload)) + payload


class StandIn:
    """One connection: reads the hello, writes what `answer(hello)` gives, then
    records every byte the client sends until it closes."""

    def __init__(self, answer):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.server.settimeout(10)
        self.port = self.server.getsockname()[1]
        self.answer, self.hello, self.after = answer, None, b""
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        conn, _ = self.server.accept()
        with conn:
            conn.settimeout(10)
            (n,) = struct.unpack(">I", broker_agent.recv_exact(conn, 4))
            self.hello = json.loads(broker_agent.recv_exact(conn, n))
            conn.sendall(self.answer(self.hello))
            try:
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    self.after += chunk
            except OSError:
                pass

    def close(self):
        self.thread.join(timeout=20)
        self.server.close()


def challenge(hello, **changes):
    fields = {"protocol": broker_agent.PROTOCOL, "epoch": hello["epoch"], "grant_id": hello["grant_id"],
              "client_nonce": hello["nonce"], "server_nonce": SERVER_NONCE,
              "proof": mac(broker_agent.SERVER_LABEL, hello["grant_id"], hello["nonce"])}
    fields.update(changes)
    return frame(json.dumps(fields, separators=(",", ":")).encode())


def flip_last(hex_text):
    return hex_text[:-1] + ("0" if hex_text[-1] != "0" else "1")


REFUSED = {
    "server proof one digit off": lambda h: challenge(h, proof=flip_last(
        mac(broker_agent.SERVER_LABEL, h["grant_id"], h["nonce"]))),
    "proof under another secret": lambda h: challenge(h, proof=mac(
        broker_agent.SERVER_LABEL, h["grant_id"], h["nonce"], secret="6" * 64)),
    "client label in the server proof": lambda h: challenge(h, proof=mac(
        broker_agent.CLIENT_LABEL, h["grant_id"], h["nonce"])),
    "another hello's nonce": lambda h: challenge(h, client_nonce="cd" * 32, proof=mac(
        broker_agent.SERVER_LABEL, h["grant_id"], "cd" * 32)),
    "another epoch": lambda h: challenge(h, epoch="f" * 64),
    "another protocol": lambda h: challenge(h, protocol="morix.context-broker.v2"),
    "proof that is not ASCII": lambda h: challenge(h, proof="\u00e9" * 64),
    "proof that is a lone surrogate": lambda h: challenge(h, proof="\ud800" * 64),
    "upper-case proof": lambda h: challenge(h, proof=mac(broker_agent.SERVER_LABEL, h["grant_id"], h["nonce"]).upper()),
    "proof that is a number": lambda h: challenge(h, proof=7),
    "a key missing": lambda h: frame(json.dumps({"protocol": broker_agent.PROTOCOL}).encode()),
    "not JSON": lambda h: frame(b"hello"),
    "a challenge frame of 1 MiB": lambda h: struct.pack(">I", 1 << 20),
}


class ClientAgainstStandIn(unittest.TestCase):
    def run_client(self, answer):
        stand_in = StandIn(answer)
        agent = broker_agent.Agent(stand_in.port, EPOCH, SECRET)
        try:
            reply = agent.request_raw(agent.request_payload({"op": "source_revision", "source": "s"}), timeout=10)
        except Exception as e:  # noqa: BLE001 (the kind is what is checked)
            reply = e
        finally:
            stand_in.close()
        return stand_in, reply

    def test_a_peer_that_does_not_prove_the_grant_gets_nothing(self):
        for name, answer in REFUSED.items():
            with self.subTest(name):
                stand_in, reply = self.run_client(answer)
                self.assertIsInstance(reply, ConnectionError)
                self.assertEqual(stand_in.after, b"")  # neither the client proof nor the request

    def test_a_proving_peer_gets_the_proof_and_the_request(self):
        request = broker_agent.Agent.request_payload({"op": "source_revision", "source": "s"})
        reply = b'{"protocol":"morix.context-broker.v1","id":1}'
        stand_in, got = self.run_client(lambda h: challenge(h) + frame(reply))
        self.assertEqual(got, reply)
        gid = hashlib.sha256(b"morix.broker-grant-id.v1\0" + (EPOCH + SECRET).encode()).hexdigest()
        self.assertEqual((stand_in.hello["epoch"], stand_in.hello["grant_id"]), (EPOCH, gid))
        client_proof = json.dumps({"protocol": broker_agent.PROTOCOL,
                                   "proof": mac(broker_agent.CLIENT_LABEL, gid, stand_in.hello["nonce"])},
                                  separators=(",", ":")).encode()
        self.assertEqual(stand_in.after, frame(client_proof) + frame(request))

    def test_a_reply_frame_over_the_broker_limit_is_refused_unread(self):
        for length, refused in [(broker_agent.MAX_REPLY, False), (broker_agent.MAX_REPLY + 1, True)]:
            with self.subTest(length=length):
                body = b"x" * length if not refused else b""
                stand_in, got = self.run_client(lambda h: challenge(h) + struct.pack(">I", length) + body)
                if refused:
                    self.assertIsInstance(got, ConnectionError)
                else:
                    self.assertEqual(got, body)


def worker_rendered(documents, request):
    """The worker's rendered evidence for `request` over `documents`."""
    lines = [{"id": 1, "command": {"op": "init", "domain": "demo"}}]
    lines += [{"id": 2 + i, "command": {"op": "upsert", "document": dict(d, start_line=1)}}
              for i, d in enumerate(documents)]
    lines.append({"id": 99, "command": {"op": "compile", "request": request}})
    data = "".join(json.dumps(x) + "\n" for x in lines).encode()
    p = subprocess.run([EXE], input=data, capture_output=True, timeout=60)
    replies = [json.loads(x) for x in p.stdout.splitlines()]
    assert all(r["ok"] for r in replies), replies
    return replies[-1]["result"]["rendered"]


class ScriptSession(unittest.TestCase):
    def test_the_session_prints_the_agents_compile(self):
        script = os.path.join(ROOT, "examples", "broker_agent.py")
        p = subprocess.run([sys.executable, script, EXE], capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.count(b"\n"), 1)
        self.assertTrue(p.stdout.endswith(b"\n"))
        envelope = json.loads(p.stdout)
        self.assertEqual(list(envelope), ["protocol", "id", "outcome", "timing"])
        self.assertEqual((envelope["protocol"], envelope["id"]), (broker_agent.PROTOCOL, 1))
        outcome = envelope["outcome"]
        self.assertEqual((outcome["status"], sorted(outcome["result"])), ("ok", ["context", "rendered", "ticket"]))
        result = outcome["result"]
        self.assertRegex(result["ticket"], "^[0-9a-f]{64}$")
        self.assertEqual(result["context"]["view"], {"generation": 1, "id": "agent-1"})
        documents = [{"id": "retry", "source": "docs/retry.md",
                      "text": "Retries wait 0.1 s, then twice as long each time.\n"},
                     {"id": "limits", "source": "docs/retry.md", "text": "A call is tried at most three times.\n"}]
        request = {"query": "how long do retries wait", "max_tokens": 1000}
        self.assertEqual(result["rendered"], worker_rendered(documents, request))
        self.assertIn("Retries wait 0.1 s", result["rendered"])


def readme_session():
    """The host lines, the agent's request and the rendered text of its reply
    in the README's broker section."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("## A host and an agent through the broker"):]
    section = section[:section.index("\n## ", 1)]
    lines = [line.strip() for line in section.splitlines()]
    host = [line[2:] for line in lines if line.startswith("> ")]
    request = [line[7:] for line in lines if line.startswith("agent> ") and '"command"' in line]
    reply = [line for line in lines if line.startswith("agent< ") and '"rendered"' in line]
    rendered = re.search(r'"rendered":("(?:[^"\\]|\\.)*")', reply[0]).group(1)
    return host, request, json.loads(rendered)


class ReadmeSession(unittest.TestCase):
    def test_the_readme_session_is_answered_as_shown(self):
        host_lines, requests, rendered = readme_session()
        self.assertEqual((len(host_lines), len(requests)), (4, 1))
        host = broker_agent.Host(EXE)
        try:
            hello = json.loads(host_lines[0])["command"]
            results = [host.request(hello)]
            for text in host_lines[1:3]:
                # Epochs are cut in the README: the live one goes in their place.
                text = re.sub(r'"epoch":"[0-9a-f]{4}\u2026[0-9a-f]{4}"', '"epoch":"%s"' % results[0]["epoch"], text)
                results.append(host.request(json.loads(text)["command"]))
            grant = results[2]
            agent = broker_agent.Agent(results[0]["port"], grant["epoch"], grant["secret"])
            reply = json.loads(agent.request_raw(requests[0].encode()))
            self.assertEqual(reply["outcome"]["status"], "ok", reply)
            self.assertEqual(reply["outcome"]["result"]["rendered"], rendered)
            self.assertIsNone(host.request(json.loads(host_lines[3])["command"]))
        finally:
            self.assertEqual(host.end(), 0)


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
