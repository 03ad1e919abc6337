"""The agent side over loopback TCP: the five frames, every silent close,
the deadline, the connection budgets, admission refusals, and the answers a
job gets without running (Expired, Cancelled, Closed)."""
import json
import os
import socket
import struct
import threading
import time
import unittest

from broker_client import (Agent, Broker, PROTOCOL, closed_without_reply, compact, exe_from_argv, line, recv_frame,
                           sanitized, send_frame)

EXE = None


_SLOW = {}


def slow_host_line(id_, lines=5000000):
    """A host command that keeps the owner busy for a while and answers with
    a short line: chunking 15 MB of text whose last chunk is blank, which is
    refused only after the whole text has been walked."""
    if lines not in _SLOW:
        text = "\n".join("w%d" % (i % 10) for i in range(lines)) + "\n \n "
        starts = list(range(2, lines, max(1, lines // 4000)))[:4094] + [lines + 1]
        _SLOW[lines] = compact({"op": "chunks_at_lines", "document": {"id": "d", "source": "s", "text": text},
                                "starts": starts})
    return b'{"id":%d,"command":%s}\n' % (id_, _SLOW[lines])


def calibrate(broker, id_):
    """The time from the end of sending the slow line to the start of its
    service, and its service time, measured once."""
    if "calibration" not in _SLOW:
        broker.send(slow_host_line(id_))
        sent = time.monotonic()
        reply = json.loads(broker.read_line())
        service = reply["timing"]["service_us"] / 1e6
        _SLOW["calibration"] = (time.monotonic() - sent - service, service)
    return _SLOW["calibration"]


def busy_owner(broker, id_, share=4):
    """Sends the slow host line and returns once the owner is running it,
    judged by a first run of the same line: the time from the end of the
    send to the start of its service, plus a quarter of its service time.
    Returns that service time in seconds."""
    before, service = calibrate(broker, id_ + 1000)
    broker.send(slow_host_line(id_))
    time.sleep(max(0.0, before) + service / share)
    return service


def eventually(attempt, seconds=10):
    """The first result of `attempt` that is not None within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            result = attempt()
        except (AssertionError, OSError, EOFError):
            result = None
        if result is not None:
            return result
        time.sleep(0.02)
    return None


class Fixture(unittest.TestCase):
    init = None

    def setUp(self):
        self.broker = Broker(EXE)
        self.hello = self.broker.start(self.init)
        self.port = self.hello["port"]

    def tearDown(self):
        self.broker.kill()

    def agent(self, name="agent-a", **kw):
        g = self.broker.grant(name, **kw)
        return Agent(self.port, g["epoch"], g["secret"])


class Exchange(Fixture):
    def test_full_request_and_reply(self):
        agent = self.agent()
        with agent.connect() as sock:
            challenge = agent.handshake(sock)
            self.assertEqual(len(challenge["_raw"]), 430)
            self.assertEqual(challenge["epoch"], self.hello["epoch"])
            send_frame(sock, Agent.request_payload({"op": "forget_ticket", "ticket": "t"}, id_=4242))
            reply = recv_frame(sock)
            self.assertTrue(closed_without_reply(sock))  # exactly one reply, then the close
        env = json.loads(reply)
        self.assertEqual(list(env), ["protocol", "id", "outcome", "timing"])
        self.assertEqual(env["id"], 4242)
        self.assertEqual(env["outcome"]["dispatched"], True)  # the command ran and failed

    def test_array_forms_and_white_space_are_read(self):
        agent = self.agent()
        payload = b' \n[%s,9,100,["revalidate","t"]]\t' % json.dumps(PROTOCOL).encode()
        env = json.loads(agent.request_raw(payload))
        self.assertEqual(env["id"], 9)
        # A hello of exactly 1024 bytes (padded with white space) is read.
        with agent.connect() as sock:
            hello = agent.hello()
            send_frame(sock, hello + b" " * (1024 - len(hello)))
            self.assertTrue(json.loads(recv_frame(sock))["proof"])

    def test_every_server_proof_is_fresh(self):
        agent = self.agent()
        nonces = set()
        for _ in range(3):
            with agent.connect() as sock:
                nonces.add(agent.handshake(sock, nonce="ab" * 32)["server_nonce"])
        self.assertEqual(len(nonces), 3)

    def test_admission_refusal_gets_one_error_envelope(self):
        agent = self.agent()
        raw = agent.request_raw(Agent.request_payload({"op": "explain", "ticket": "t"}, id_=11, wait_ms=30001))
        self.assertEqual(raw, ('{"protocol":"%s","id":11,"outcome":{"status":"error","error":"InvalidInput",'
                               '"dispatched":false},"timing":{"queue_us":0,"service_us":0}}' % PROTOCOL).encode())

    def test_client_threads_are_named(self):
        agent = self.agent()
        with agent.connect() as sock:
            agent.handshake(sock)
            deadline = time.monotonic() + 5
            while "morix-broker-cl" not in self.broker.thread_names() and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertIn("morix-broker-cl", self.broker.thread_names())


class SilentCloses(Fixture):
    def closes(self, steps, agent):
        with agent.connect() as sock:
            steps(sock)
            return closed_without_reply(sock)

    def test_bad_handshake_frames_close_without_reply(self):
        agent = self.agent()
        good = agent.hello()
        other = dict(json.loads(good))
        cases = {
            "length 0": lambda s: s.sendall(struct.pack(">I", 0)),
            "length 1025": lambda s: s.sendall(struct.pack(">I", 1025) + b" " * 1025),
            "not json": lambda s: send_frame(s, b"hello"),
            "extra key": lambda s: send_frame(s, compact(dict(other, x="y"))),
            "five elements": lambda s: send_frame(s, compact(list(other.values()) + ["x"])),
            "upper-case nonce": lambda s: send_frame(s, compact(dict(other, nonce="A" * 64))),
            "other epoch": lambda s: send_frame(s, compact(dict(other, epoch="0" * 64))),
            "unknown grant": lambda s: send_frame(s, compact(dict(other, grant_id="0" * 64))),
            "end of stream": lambda s: s.shutdown(socket.SHUT_WR),
        }
        for name, steps in cases.items():
            with self.subTest(name):
                self.assertTrue(self.closes(steps, agent))

    def test_bad_proofs_close_after_the_challenge(self):
        agent = self.agent()

        def with_proof(make):
            def steps(sock):
                send_frame(sock, agent.hello())
                ch = json.loads(recv_frame(sock))
                send_frame(sock, make(ch))
            return steps

        good = agent.hello()
        cases = {
            "server proof sent back": lambda ch: compact({"protocol": PROTOCOL, "proof": ch["proof"]}),
            "upper case": lambda ch: compact({"protocol": PROTOCOL, "proof": ch["proof"].upper()}),
            "not a record": lambda ch: b'{"proof":"x"}',
        }
        for name, make in cases.items():
            with self.subTest(name):
                self.assertTrue(self.closes(with_proof(make), agent))
        self.assertTrue(good)

    def test_bad_request_frames_close_without_reply(self):
        agent = self.agent()
        p = lambda cmd, **kw: Agent.request_payload(cmd, **kw)
        cases = {
            "length 0": struct.pack(">I", 0),
            "length 2097153": struct.pack(">I", 2097153),
            "id 0": None,
            "wait_ms 0": None,
            "unknown op": None,
            "citations without node_id": None,
            "protocol case": None,
            "second value": None,
        }
        payloads = {
            "id 0": p({"op": "explain", "ticket": "t"}, id_=0),
            "wait_ms 0": p({"op": "explain", "ticket": "t"}, wait_ms=0),
            "unknown op": p({"op": "Compile", "request": {}}),
            "citations without node_id": p({"op": "citations", "ticket": "t"}),
            "protocol case": p({"op": "explain", "ticket": "t"}).replace(b"context-broker", b"Context-broker"),
            "second value": p({"op": "explain", "ticket": "t"}) + b"{}",
        }
        for name in cases:
            with self.subTest(name), agent.connect() as sock:
                agent.handshake(sock)
                if cases[name] is not None:
                    sock.sendall(cases[name])
                else:
                    send_frame(sock, payloads[name])
                self.assertTrue(closed_without_reply(sock))

    def test_one_deadline_from_the_accept_bounds_a_trickling_client(self):
        broker = Broker(EXE)
        try:
            hello = broker.start({"transport": {"frame_timeout_ms": 300}})
            g = broker.grant("a")
            agent = Agent(hello["port"], g["epoch"], g["secret"])
            with agent.connect() as sock:
                start = time.monotonic()
                frame = struct.pack(">I", len(agent.hello())) + agent.hello()
                closed_at = None
                for b in frame:  # one byte every 50 ms would take far longer than the deadline
                    try:
                        sock.sendall(bytes([b]))
                    except (BrokenPipeError, ConnectionResetError):
                        closed_at = time.monotonic()
                        break
                    sock.settimeout(0.05)
                    try:
                        if sock.recv(1) == b"":
                            closed_at = time.monotonic()
                            break
                    except socket.timeout:
                        pass
                    except ConnectionResetError:
                        closed_at = time.monotonic()
                        break
                self.assertIsNotNone(closed_at)
                self.assertGreaterEqual(closed_at - start, 0.25)
                self.assertLess(closed_at - start, 2.0)
            # An agent that waits past the deadline before its hello is closed too.
            with agent.connect() as sock:
                time.sleep(0.4)
                try:
                    send_frame(sock, agent.hello())
                except OSError:
                    pass
                self.assertTrue(closed_without_reply(sock))
        finally:
            broker.kill()

    def test_a_grant_revoked_between_hello_and_proof(self):
        agent = self.agent()
        with agent.connect() as sock:
            send_frame(sock, agent.hello())
            ch = json.loads(recv_frame(sock))
            self.assertTrue(self.broker.ok(self.broker.request({"op": "revoke", "agent": "agent-a"})))
            from broker_client import CLIENT_LABEL, proof
            send_frame(sock, compact({"protocol": PROTOCOL, "proof": proof(
                agent.secret, CLIENT_LABEL, agent.epoch, agent.grant_id, ch["client_nonce"], ch["server_nonce"])}))
            self.assertTrue(closed_without_reply(sock))

    def test_a_replaced_grant_is_refused_at_the_hello(self):
        old = self.agent()
        new = self.agent()
        self.assertNotEqual(old.secret, new.secret)
        with old.connect() as sock:
            send_frame(sock, old.hello())
            self.assertTrue(closed_without_reply(sock))
        self.assertIsNotNone(new.request({"op": "explain", "ticket": "t"}))

    def test_half_close_after_the_request_is_noticed(self):
        agent = self.agent()
        calibrate(self.broker, 1050)  # before the connection's deadline starts
        # The owner must still be busy when the request is queued; on a
        # loaded machine the calibrated wait can miss that, so a few tries.
        for attempt in range(3):
            with agent.connect() as sock:
                agent.handshake(sock)
                busy_owner(self.broker, 50 + attempt, share=10)
                send_frame(sock, Agent.request_payload({"op": "explain", "ticket": "t"}))
                sock.shutdown(socket.SHUT_WR)
                gone = closed_without_reply(sock)
            self.assertIsNotNone(self.broker.read_line())
            if gone:
                return
        self.fail("the job always ran before the peer was probed")


class Budgets(Fixture):
    init = {"transport": {"max_connections": 2, "max_connections_per_agent": 1, "max_inbound_bytes": 2097152,
                          "frame_timeout_ms": 2000}}

    def test_per_grant_slot_and_the_global_budget(self):
        a = self.agent("a")
        b = self.agent("b")
        with a.connect() as first:
            a.handshake(first)
            # Same grant: the whole handshake, then closed right after the proof.
            with a.connect() as second:
                a.handshake(second)
                self.assertTrue(closed_without_reply(second))
            # Another grant is not affected (once the broker has let go of
            # the refused connection's global slot).
            self.assertIsNotNone(eventually(lambda: b.request({"op": "explain", "ticket": "t"})))
            # Two connections open: a third is closed at once.
            with b.connect() as other:
                with b.connect() as third:
                    self.assertTrue(closed_without_reply(third, timeout=5))
        # Once a's last connection ends (the broker notices it on its own
        # time), its budget starts again from zero.
        self.assertIsNotNone(eventually(lambda: a.request({"op": "explain", "ticket": "t"})))

    def test_a_thousand_dropped_connections_leave_every_budget_at_zero(self):
        a = self.agent("a")
        stages = ["connect", "partial hello", "hello", "proof", "length", "partial body", "bad body"]
        for i in range(1000):
            stage = stages[i % len(stages)]
            try:
                sock = a.connect()
            except OSError:
                continue
            try:
                if stage == "partial hello":
                    sock.sendall(struct.pack(">I", 100) + b"{")
                elif stage != "connect":
                    send_frame(sock, a.hello())
                    if stage != "hello":
                        sock.settimeout(10)
                        ch = json.loads(recv_frame(sock))
                        from broker_client import CLIENT_LABEL, proof
                        send_frame(sock, compact({"protocol": PROTOCOL, "proof": proof(
                            a.secret, CLIENT_LABEL, a.epoch, a.grant_id, ch["client_nonce"], ch["server_nonce"])}))
                        if stage == "length":
                            sock.sendall(struct.pack(">I", 2097152))
                        elif stage == "partial body":
                            sock.sendall(struct.pack(">I", 2097152) + b"[" * 1000)
                        elif stage == "bad body":
                            send_frame(sock, b"[1,2]")
            except (OSError, EOFError):
                pass  # refused while earlier connections still hold the budget
            sock.close()
            if stage in ("length", "partial body"):
                # Let the slot go before the next connection under the same grant.
                time.sleep(0.002)
        # A request of the largest size still fits the inbound budget, and
        # both connection budgets have room again.
        big = Agent.request_payload({"op": "forget_ticket", "ticket": "x" * (2097152 - 200)})
        big = big[:-3] + b" " * (2097152 - len(big)) + big[-3:]
        self.assertEqual(len(big), 2097152)
        reply = eventually(lambda: a.request_raw(big), 20)
        self.assertIsNotNone(reply)
        self.assertEqual(json.loads(reply)["outcome"]["dispatched"], True)


class UnrunJobs(Fixture):
    # Room for many connections of one grant, so that jobs still wait when
    # the next host line arrives: the owner runs the (instant) agent jobs in
    # the meantime.
    init = {"transport": {"max_connections": 128, "max_connections_per_agent": 128, "frame_timeout_ms": 30000},
            "queues": {"max_agent_jobs": 512}}

    def queue_behind_slow_job(self, agent, count, wait_ms, host_id=90):
        """Sends a slow host line, then `count` agent requests while it runs; returns their sockets."""
        calibrate(self.broker, host_id + 1000)
        socks = []
        for _ in range(count):
            s = agent.connect()
            agent.handshake(s)
            socks.append(s)
        busy_owner(self.broker, host_id, share=10)
        for i, s in enumerate(socks):
            send_frame(s, Agent.request_payload({"op": "explain", "ticket": "t"}, id_=i + 1, wait_ms=wait_ms))
        return socks

    def test_jobs_past_their_deadline_are_expired(self):
        agent = self.agent(queue={"max_jobs": 8, "max_bytes": 4194304})
        for attempt in range(5):
            socks = self.queue_behind_slow_job(agent, 3, wait_ms=1)
            host = json.loads(self.broker.read_line())
            replies = [json.loads(recv_frame(s)) for s in socks]
            for s in socks:
                s.close()
            expired = [r for r in replies if r["outcome"].get("error") == "Expired"]
            if host["timing"]["service_us"] > 5000 and expired:
                for r in expired:
                    self.assertEqual(r["outcome"]["dispatched"], False)
                    self.assertEqual(r["timing"]["service_us"], 0)
                    self.assertGreaterEqual(r["timing"]["queue_us"], 1000)
                return
        self.fail("no job was taken after its deadline")

    def test_jobs_of_a_replaced_grant_are_cancelled(self):
        # As with the close below: a few fresh brokers, not under the
        # sanitizers (the owner loop's unit tests cover the cancellation).
        if sanitized(EXE):
            self.skipTest("needs a build without sanitizers")
        regrant = line({"id": 91, "command": {"op": "grant", "spec": {
            "view": {"id": "agent-a", "allowed_sources": [], "writable_sources": [], "policy_revision": "p"},
            "limits": {}, "lease_ms": 1000}}})
        for attempt in range(3):
            if attempt:
                self.tearDown()
                self.setUp()
            agent = self.agent(queue={"max_jobs": 200, "max_bytes": 4194304})
            socks = self.queue_behind_slow_job(agent, 120, wait_ms=30000)
            # The grant line is read as soon as the slow reply is written; the
            # owner runs the waiting agent jobs meanwhile, but not all of them.
            self.broker.send(regrant)
            self.assertEqual([json.loads(self.broker.read_line())["id"] for _ in range(2)], [90, 91])
            outcomes = [json.loads(recv_frame(s))["outcome"] for s in socks]
            for s in socks:
                s.close()
            # A request its client thread reads only after the new grant is
            # refused at admission: a slow thread, not a lost job.
            for o in outcomes:
                self.assertIn(o, [{"status": "error", "error": "Cancelled", "dispatched": False},
                                  {"status": "error", "error": "AccessDenied", "dispatched": True},
                                  {"status": "error", "error": "AccessDenied", "dispatched": False}])
            if {"status": "error", "error": "Cancelled", "dispatched": False} in outcomes:
                return
        self.fail("no job was still queued when the grant was replaced")

    def test_close_answers_every_job_still_queued_closed(self):
        # Whether jobs still wait when the close runs depends on how fast the
        # client threads queue them; a few fresh brokers are enough. Under the
        # sanitizers they are too slow for it (the owner loop's unit tests
        # cover the drain there).
        if sanitized(EXE):
            self.skipTest("needs a build without sanitizers")
        for attempt in range(3):
            if attempt:
                self.tearDown()
                self.setUp()
            agent = self.agent(queue={"max_jobs": 200, "max_bytes": 4194304})
            socks = self.queue_behind_slow_job(agent, 120, wait_ms=30000)
            self.broker.send(line({"id": 92, "command": {"op": "close"}}))
            self.assertEqual(json.loads(self.broker.read_line())["id"], 90)
            self.assertEqual(json.loads(self.broker.read_line())["outcome"], {"status": "ok", "result": None})
            outcomes = []
            for s in socks:
                try:
                    outcomes.append(json.loads(recv_frame(s))["outcome"].get("error"))
                except (EOFError, ConnectionResetError):
                    outcomes.append(None)
                s.close()
            for o in outcomes:  # a client that saw closing before its answer came closes without one
                self.assertIn(o, ["Closed", "AccessDenied", None])
            self.assertEqual(self.broker.wait()[0], 0)
            if "Closed" in outcomes:
                return
        self.fail("no job was still queued when the close ran")


class Stops(unittest.TestCase):
    def test_a_failing_accept_stops_the_broker(self):
        import resource
        if sanitized(EXE):
            # The sanitizers' own checks need free descriptors (they read
            # memory through a pipe), so starving the process fails them.
            self.skipTest("needs a build without sanitizers")
        with Broker(EXE) as b:
            hello = b.start()
            # No descriptor left for the next accepted connection.
            fds = len(os.listdir("/proc/%d/fd" % b.proc.pid))
            resource.prlimit(b.proc.pid, resource.RLIMIT_NOFILE, (fds, fds))
            try:
                socket.create_connection(("127.0.0.1", hello["port"]), timeout=5).close()
            except OSError:
                pass
            deadline = time.monotonic() + 10
            while "morix-broker-li" in b.thread_names() and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertNotIn("morix-broker-li", b.thread_names())
            b.send(line({"id": 5, "command": ["close"]}))
            status, out, err = b.wait()
            self.assertEqual((status, out), (1, b""))
            self.assertIn(b"broker transport unavailable", err)


class Fairness(Fixture):
    init = {"transport": {"max_connections": 128, "max_connections_per_agent": 64}}

    def test_host_lines_keep_their_turn_under_an_agent_flood(self):
        agents = [self.agent("agent-%d" % i, queue={"max_jobs": 64, "max_bytes": 4194304}) for i in range(4)]
        stop = threading.Event()
        answered = [0]

        def flood(agent):
            while not stop.is_set():
                if agent.request({"op": "explain", "ticket": "t"}, wait_ms=30000) is not None:
                    answered[0] += 1

        threads = [threading.Thread(target=flood, args=(a,)) for a in agents for _ in range(4)]
        for t in threads:
            t.start()
        try:
            waits = []
            for i in range(100):
                env = self.broker.request({"op": "revoke", "agent": "nobody"}, 1000 + i)
                self.assertEqual(env["outcome"], {"status": "ok", "result": False})
                waits.append(env["timing"]["queue_us"])
        finally:
            stop.set()
            for t in threads:
                t.join(timeout=30)
        self.assertGreater(answered[0], 0)
        # A host line waits behind at most one agent job, which is short here.
        self.assertLess(sorted(waits)[len(waits) // 2], 20000)


if __name__ == "__main__":
    EXE = exe_from_argv()
    unittest.main(verbosity=2)
