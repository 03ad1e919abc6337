"""The host channel with the owner reading host lines against the host
thread reading all of them. A broker whose output is a pipe writes short
replies from its owner, which then reads the next lines itself; one whose
output is a socket leaves every reply and every line to the host thread.
Both get the same random lines (some split across writes, some refused at
admission, some too long for the owner to take, some with replies too long
for the owner to write), with agent requests between them and while half a
line is in, and one of the three ends; their replies, statuses and error lines must be the same bytes,
the epoch, the secret, the port and the timing aside."""
import json
import os
import random
import re
import select
import socket
import subprocess
import time
import unittest

from broker_client import Agent, TRANSPORT_ERROR, exe_from_argv, line, spec

EXE = None
EPOCH = "@EPOCH@"
MASKS = [(re.compile(rb'"queue_us":\d+,"service_us":\d+'), b'"queue_us":0,"service_us":0'),
         (re.compile(rb'"port":\d+'), b'"port":0'),
         (re.compile(rb'"secret":"[^"]*"'), b'"secret":""')]
MAX_HOST_BYTES = 65536
PROV = {"authority": "host", "upstream_revision": "r1", "observed_at_ms": 1, "valid_until_ms": None,
        "origin": "host", "derived_from": []}


def text(rng, size):
    words = ["alpha", "beta", "gamma", "delta", "omega", "sigma"]
    out = []
    while sum(len(w) + 1 for w in out) < size:
        out.append(rng.choice(words) + ("\n" if rng.random() < 0.1 else ""))
    return " ".join(out)[:size] + "\n"


def host_line(id_, command):
    return json.dumps({"id": id_, "command": command}, separators=(",", ":")).encode() + b"\n"


def script(seed):
    """The steps of one run: ("host", line template) or ("agent", command),
    and the end: "close", "eof" or "unreadable"."""
    rng = random.Random(seed)
    steps = [("host", host_line(2, {"op": "grant", "spec": spec("agent-a", allowed=("docs", "docs/b"))}))]
    versions = {"docs": 0, "docs/b": 0}
    for id_ in range(3, 3 + rng.randint(30, 50)):
        kind = rng.random()
        source = rng.choice(sorted(versions))
        if kind < 0.12:
            steps.append(("agent", {"op": "source_revision", "source": source}))
            continue
        if kind < 0.17:
            # An agent answered while half of a host line is in.
            steps.append(("half", host_line(id_, {"op": "provenance", "source": source})))
            continue
        if kind < 0.45:
            # Now and then a stale version: a Conflict, same on both sides.
            version = versions[source] if rng.random() < 0.85 else versions[source] + 1
            docs = [{"id": "d%d" % i, "source": source, "text": text(rng, rng.randint(10, 3000)), "start_line": 1}
                    for i in range(rng.randint(1, 6))]
            command = {"op": "replace_source", "source": source, "expected": {"epoch": EPOCH, "version": str(version)},
                       "documents": docs, "provenance": PROV}
            if version == versions[source]:
                versions[source] += 1
        elif kind < 0.65:
            # Replies on both sides of the pipe's atomic write size.
            lines = rng.choice([4, 30, 150, 600])
            body = "".join("line %d of a document long enough for a long reply\n" % i for i in range(lines))
            command = {"op": "chunks_at_lines", "document": {"id": "c", "source": "s", "text": body},
                       "starts": [lines // 2]}
        elif kind < 0.8:
            command = rng.choice([{"op": "source_revision", "source": source}, {"op": "provenance", "source": source}])
        else:
            # Over the host byte quota: refused; past a megabyte the owner
            # leaves the rest of the line to the host thread.
            size = rng.choice([MAX_HOST_BYTES, MAX_HOST_BYTES + 5000, 1100000])
            command = {"op": "chunks_at_lines", "document": {"id": "c", "source": "s", "text": "x" * size},
                       "starts": [1]}
        steps.append(("host", host_line(id_, command)))
    return steps, ["close", "eof", "unreadable"][seed % 3], rng.random()


class Run:
    """One broker on a pipe or a socket for its output, driven by a script."""

    def __init__(self, output_socket):
        self.out_read = None
        if output_socket:
            parent, child = socket.socketpair()
            self.proc = subprocess.Popen([EXE, "--broker"], stdin=subprocess.PIPE, stdout=child.fileno(),
                                         stderr=subprocess.PIPE)
            child.close()
            self.sock = parent
            self.fd = parent.fileno()
        else:
            self.proc = subprocess.Popen([EXE, "--broker"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE)
            self.sock = None
            self.fd = self.proc.stdout.fileno()
        self.buf = b""
        self.replies = []

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr, self.sock):
            if f:
                try:
                    f.close()
                except OSError:
                    pass

    def read_line(self, timeout=30):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no reply line")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                chunk = os.read(self.fd, 1 << 20)
                if not chunk:
                    return None
                self.buf += chunk
        raw, self.buf = self.buf.split(b"\n", 1)
        return raw

    def rest(self):
        data = self.buf
        while True:
            ready, _, _ = select.select([self.fd], [], [], 30)
            chunk = os.read(self.fd, 1 << 20) if ready else b""
            if not chunk:
                return data
            data += chunk

    def send(self, data, rng, split):
        # Split lines arrive in parts, so a reader holds a line in part.
        cuts = sorted(rng.randrange(1, len(data)) for _ in range(rng.randint(1, 2))) if split else []
        start = 0
        for cut in cuts + [len(data)]:
            self.proc.stdin.write(data[start:cut])
            self.proc.stdin.flush()
            if cut < len(data):
                time.sleep(rng.random() * 0.003)
            start = cut

    def agent_reply(self, agent, command):
        reply = agent.request(command)
        self.replies.append(json.dumps(reply, sort_keys=True, separators=(",", ":")).encode())

    def drive(self, steps, end, seed):
        rng = random.Random(seed)
        self.send(host_line(1, {"op": "init", "domain": "docs", "queues": {"max_host_bytes": MAX_HOST_BYTES}}),
                  rng, False)
        hello = json.loads(self.read_line())["outcome"]["result"]
        epoch = hello["epoch"]
        agent = None
        for kind, body in steps:
            if kind == "agent":
                self.agent_reply(agent, body)
                continue
            if kind == "half":
                self.send(body[:len(body) // 2], rng, False)
                self.agent_reply(agent, {"op": "source_revision", "source": "docs"})
                self.send(body[len(body) // 2:], rng, False)
                self.replies.append(self.read_line())
                continue
            self.send(body.replace(EPOCH.encode(), epoch.encode()), rng, rng.random() < 0.3)
            reply = self.read_line()
            self.replies.append(reply)
            if agent is None:
                grant = json.loads(reply)["outcome"]["result"]
                agent = Agent(hello["port"], grant["epoch"], grant["secret"])
        if end == "close":
            self.send(host_line(999, {"op": "close"}), rng, False)
        elif end == "unreadable":
            self.send(b'{"id":0,"command":{"op":"close"}}\n', rng, False)
        self.proc.stdin.close()
        rest = self.rest()
        status = self.proc.wait(timeout=30)
        err = self.proc.stderr.read()
        out = [r.replace(epoch.encode(), b"E") for r in self.replies + [rest]]
        for pattern, mask in MASKS:
            out = [pattern.sub(mask, r) for r in out]
        return out, status, err


class OwnerReading(unittest.TestCase):
    def test_owner_reading_matches_the_host_thread_alone(self):
        for seed in range(3):
            steps, end, split_seed = script(seed)
            results = []
            for output_socket in (False, True):
                run = Run(output_socket)
                try:
                    results.append(run.drive(steps, end, split_seed))
                finally:
                    run.close()
            (pipe_out, pipe_status, pipe_err), (sock_out, sock_status, sock_err) = results
            with self.subTest(seed=seed, end=end):
                self.assertEqual(len(pipe_out), len(steps) + sum(k == "half" for k, _ in steps) + 1)
                for i, (a, b) in enumerate(zip(pipe_out, sock_out)):
                    self.assertEqual(a, b, "reply %d" % i)
                self.assertEqual((pipe_status, pipe_err), (sock_status, sock_err))
                self.assertEqual(pipe_status, 1 if end == "unreadable" else 0)
                self.assertEqual(pipe_err, TRANSPORT_ERROR if end == "unreadable" else b"")
                # The quota and the long replies both came up.
                joined = b"\n".join(pipe_out)
                self.assertIn(b'"error":"Quota"', joined)
                self.assertTrue(any(len(r) > 4096 for r in pipe_out))


if __name__ == "__main__":
    EXE = exe_from_argv()
    unittest.main()
