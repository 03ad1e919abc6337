"""The broker's host channel: start-up refusals in their order, the hello,
the endings of the channel and their exit statuses, the thread names."""
import json
import os
import subprocess
import time
import unittest

from broker_client import (Broker, TRANSPORT_ERROR, error_envelope, exe_from_argv, line)

EXE = None


def run(data, timeout=60):
    p = subprocess.run([EXE, "--broker"], input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def init_line(id_=1, **fields):
    command = {"op": "init", "domain": "docs"}
    command.update(fields)
    return line({"id": id_, "command": command})


class FirstLine(unittest.TestCase):
    def test_empty_input_ends_quietly(self):
        self.assertEqual(run(b""), (0, b"", b""))

    def test_unreadable_first_lines_end_with_status_1_and_no_reply(self):
        cases = [b"not json\n", b'{"id":0,"command":["close"]}\n', b'{"id":1,"command":{"op":"nope"}}\n',
                 b'{"id":1,"command":["init"]}\n',  # domain missing
                 b'{"id":1,"command":{"op":"init","domain":"d","graph":null}}\n',
                 b'{"id":1,"command":{"op":"init","domain":"d","retention":null}}\n',
                 b'{"id":1,"command":{"op":"init","domain":"d","storage":null,"storage":null}}\n',
                 b'{"id":1,"command":["init","d",{},{},{},{},null,1]}\n',
                 b'{"id":1,"command":{"op":"init","domain":"d"}}',  # no line feed
                 b'{"id":1,"command":{"op":"init","domain":"d","queues":{"max_wait_ms":-1}}}\n',
                 b'{"id":1,"command":{"op":"init","domain":"d","queues":{"max_wait_ms":1.5}}}\n']
        for data in cases:
            with self.subTest(data=data):
                self.assertEqual(run(data), (1, b"", TRANSPORT_ERROR))

    def test_a_first_line_other_than_init_is_refused(self):
        self.assertEqual(run(line({"id": 5, "command": {"op": "close"}})),
                         (0, error_envelope(5, "InvalidInput") + b"\n", b""))

    def test_refusals_come_in_their_order(self):
        big = {"max_connections": 129}
        cases = [
            ({"transport": {"max_inbound_bytes": 2097151}}, "InvalidInput"),
            ({"transport": {"max_outbound_bytes": 8388607}}, "InvalidInput"),
            ({"transport": {"response_timeout_ms": 300001}}, "InvalidInput"),
            ({"transport": [129]}, "InvalidInput"),
            ({"transport": {"max_inbound_bytes": 268435457}}, "InvalidInput"),
            # Agent counts differ: refused before the retention ranges are looked at.
            ({"queues": {"max_agents": 64}, "retention": {"max_agents": 128}}, "InvalidInput"),
            ({"queues": {"max_agents": 129}, "retention": {"max_agents": 129}}, "InvalidInput"),
            ({"retention": {"max_sources": 100001}}, "InvalidInput"),
            ({"graph": {"max_documents": 0}}, "InvalidInput"),
            ({"domain": ""}, "InvalidInput"),
            ({"storage": {"directory": "relative"}}, "InvalidInput"),
            ({"storage": {"directory": "/tmp/x\u0000y"}}, "InvalidInput"),
            ({"storage": {"directory": "/tmp/x", "max_checkpoint_bytes": 1023}}, "InvalidInput"),
            ({"queues": {"max_agent_jobs": 1}}, "InvalidInput"),
            ({"queues": {"max_wait_ms": 86400001}}, "InvalidInput"),
            ({"queues": {"max_host_jobs": 0}}, "InvalidInput"),
        ]
        for fields, code in cases:
            with self.subTest(fields=fields):
                status, out, err = run(init_line(3, **fields))
                self.assertEqual((status, out, err), (0, error_envelope(3, code) + b"\n", b""))
        # Transport first: a bad transport wins over every later check.
        status, out, _ = run(init_line(4, transport=big, queues={"max_agent_jobs": 1}, domain=""))
        self.assertEqual(out, error_envelope(4, "InvalidInput") + b"\n")

    def test_a_missing_store_directory_is_refused_and_left_missing(self):
        status, out, err = run(init_line(2, storage={"directory": "/tmp/morix-broker-none"}))
        self.assertEqual((status, out, err), (0, error_envelope(2, "Unavailable") + b"\n", b""))
        self.assertFalse(os.path.exists("/tmp/morix-broker-none"))

    def test_edges_of_the_ranges_are_accepted(self):
        fields = {"transport": {"max_inbound_bytes": 2097152, "max_outbound_bytes": 8388608,
                                "response_timeout_ms": 300000, "max_connections": 128},
                  "queues": {"max_agents": 1, "max_agent_jobs": 2, "max_wait_ms": 86400000},
                  "retention": [1], "storage": None}
        status, out, err = run(init_line(1, **fields) + line({"id": 2, "command": ["close"]}))
        self.assertEqual((status, err), (0, b""))
        hello = json.loads(out.split(b"\n")[0])["outcome"]["result"]
        self.assertEqual(hello["transport_limits"]["max_inbound_bytes"], 2097152)


class Hello(unittest.TestCase):
    def test_shape_order_and_defaults(self):
        status, out, err = run(init_line(9) + line({"id": 10, "command": ["close"]}))
        self.assertEqual((status, err), (0, b""))
        first = out.split(b"\n")[0]
        self.assertTrue(first.startswith(b'{"protocol":"morix.context-broker.v1","id":9,"outcome":'
                                         b'{"status":"ok","result":{"capabilities":['))
        self.assertTrue(first.endswith(b'},"timing":{"queue_us":0,"service_us":0}}'))
        hello = json.loads(first)["outcome"]["result"]
        self.assertEqual(list(hello), sorted(hello))
        self.assertEqual(hello["capabilities"], [
            "broker_scopes.v1", "source_cas.v1", "proposal_admission.v1", "provenance_freshness.v1",
            "exact_answer_review.v1", "fair_admission.v1", "mutual_grant_proof.v1", "execution_handoff.v1",
            "selection_explanation.v1", "document_boundaries.v1", "source_batches.v1"])
        worker = subprocess.run([EXE], input=b'{"id":1,"command":{"op":"init","domain":"d"}}\n',
                                stdout=subprocess.PIPE, timeout=60).stdout
        expected = {
            "core_version": "0.14.0", "execution": "single-owner-fair-dispatch", "host": "127.0.0.1",
            "host_max_frame_bytes": 33554432, "host_max_response_bytes": 67108864, "max_frame_bytes": 2097152,
            "max_response_bytes": 8388608, "protocol": "morix.context-broker.v1", "requires_hol_services": False,
            "storage": {"mode": "memory", "restored": False},
            "tokenizer": json.loads(worker)["result"]["tokenizer"],
            "transport_limits": {"frame_timeout_ms": 5000, "max_connections": 64, "max_connections_per_agent": 4,
                                 "max_inbound_bytes": 33554432, "max_outbound_bytes": 33554432,
                                 "response_timeout_ms": 60000, "write_timeout_ms": 5000}}
        for key, value in expected.items():
            self.assertEqual(hello[key], value, key)
        self.assertRegex(hello["epoch"], "^[0-9a-f]{64}$")
        self.assertGreater(hello["port"], 0)

    def test_every_start_draws_a_new_epoch(self):
        epochs = set()
        for _ in range(3):
            _, out, _ = run(init_line())
            epochs.add(json.loads(out.split(b"\n")[0])["outcome"]["result"]["epoch"])
        self.assertEqual(len(epochs), 3)


class Channel(unittest.TestCase):
    def test_close_is_answered_then_status_0(self):
        with Broker(EXE) as b:
            b.start()
            env = b.request({"op": "close"}, 77)
            self.assertEqual(env["outcome"], {"status": "ok", "result": None})
            self.assertEqual(list(env), ["protocol", "id", "outcome", "timing"])
            status, rest, err = b.wait()
            self.assertEqual((status, rest, err), (0, b"", b""))

    def test_end_of_input_after_the_hello(self):
        with Broker(EXE) as b:
            b.start()
            self.assertEqual(b.wait(), (0, b"", b""))

    def test_a_second_init_is_refused_dispatched(self):
        with Broker(EXE) as b:
            hello = b.start()
            env = b.request({"op": "init", "domain": "other"})
            self.assertEqual(env["outcome"], {"status": "error", "error": "InvalidInput", "dispatched": True})
            b.request({"op": "grant", "spec": {"view": {"id": "a", "allowed_sources": [], "writable_sources": [],
                                                        "policy_revision": "p"}, "limits": {}, "lease_ms": 1000}})
            self.assertEqual(b.request({"op": "close"})["outcome"]["status"], "ok")
            self.assertEqual(b.wait()[0], 0)
            self.assertTrue(hello["epoch"])

    def test_unreadable_lines_after_the_hello_end_with_status_1(self):
        cases = [b"[]\n", b'{"id":0,"command":["close"]}\n', b'{"id":4294967296,"command":["close"]}\n',
                 b'{"id":1,"command":{"op":"close","x":1}}\n', b'{"id":1,"command":["close",null]}\n',
                 b'{"id":1,"command":{"op":"Close"}}\n', b'{"id":1,"command":{"op":"close","op":"close"}}\n',
                 b'{"id":1,"command":{"op":"set_edge","from":"a","to":"b","kind":"requires","present":true,'
                 b'"expected":{"s":{"epoch":"e","version":"01"}}}}\n',
                 b"\n", b'{"id":1,"command":["close"]} {"id":2}\n', b'{"id":1,"command":["close"]}']
        for data in cases:
            with self.subTest(data=data), Broker(EXE) as b:
                b.start()
                b.send(data)
                self.assertEqual(b.wait(), (1, b"", TRANSPORT_ERROR))

    def test_host_lines_over_the_byte_quota_are_refused_and_the_channel_goes_on(self):
        close = line({"id": 8, "command": {"op": "close"}})
        with Broker(EXE) as b:
            b.start({"queues": {"max_host_bytes": len(close)}})
            long_line = line({"id": 7, "command": {"op": "revoke", "agent": "a" * 40}})
            b.send(long_line)
            self.assertEqual(b.read_line(), error_envelope(7, "Quota"))
            # A line exactly as long as the quota is admitted.
            b.send(close)
            self.assertEqual(json.loads(b.read_line())["outcome"]["status"], "ok")
            self.assertEqual(b.wait()[0], 0)

    def test_a_close_refused_at_admission_still_ends_with_status_0(self):
        with Broker(EXE) as b:
            b.start({"queues": {"max_host_bytes": 10}})
            b.send(line({"id": 3, "command": ["close"]}))
            self.assertEqual(b.read_line(), error_envelope(3, "Quota"))
            self.assertEqual(b.wait(), (0, b"", b""))

    def test_replies_are_the_same_lines_into_a_pipe_and_into_a_file(self):
        # Short replies and replies past 4096 bytes, in order, sent all at
        # once: the owner writes short ones to a pipe itself, the host
        # thread writes the rest and every reply to a file.
        text = "".join("line %d of a document long enough for a long reply\n" % i for i in range(400))
        chunks = {"op": "chunks_at_lines", "document": {"id": "d", "source": "s", "text": text}, "starts": [200]}
        commands = [{"op": "revoke", "agent": "a"}, chunks, {"op": "revoke", "agent": "b"}, chunks,
                    {"op": "init", "domain": "x"}, {"op": "close"}]
        data = init_line() + b"".join(line({"id": i + 2, "command": c}) for i, c in enumerate(commands))

        def outcomes(out):
            lines = out.split(b"\n")
            self.assertEqual(lines[-1], b"")
            return [(e["id"], e["outcome"]) for e in map(json.loads, lines[1:-1])]

        status, piped, err = run(data)
        self.assertEqual((status, err), (0, b""))
        got = outcomes(piped)
        self.assertEqual([i for i, _ in got], [2, 3, 4, 5, 6, 7])
        self.assertGreater(max(len(x) for x in piped.split(b"\n")), 4096)
        self.assertEqual(got[0][1], {"status": "ok", "result": False})
        self.assertEqual(len(got[1][1]["result"]), 2)
        path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "morix-broker-out-%d" % os.getpid())
        try:
            with open(path, "wb") as f:
                p = subprocess.run([EXE, "--broker"], input=data, stdout=f, stderr=subprocess.PIPE, timeout=60)
            self.assertEqual((p.returncode, p.stderr), (0, b""))
            with open(path, "rb") as f:
                self.assertEqual(outcomes(f.read()), got)
        finally:
            os.unlink(path)

    def test_closed_stdout_ends_with_status_1_not_a_signal(self):
        r, w = os.pipe()
        with Broker(EXE, stdout=w) as b:
            os.close(w)
            b.send(init_line())
            os.read(r, 1 << 16)  # the hello
            os.close(r)
            b.send(line({"id": 2, "command": {"op": "revoke", "agent": "a"}}))
            b.proc.stdin.close()
            self.assertEqual(b.proc.wait(timeout=30), 1)
            self.assertNotEqual(b.proc.stderr.read(), b"")

    def test_thread_names(self):
        with Broker(EXE) as b:
            b.start()
            names = b.thread_names()
            self.assertIn("morix-broker-ow", names)
            self.assertIn("morix-broker-li", names)
            self.assertEqual(len(names), 3)  # the main thread too
            b.request({"op": "close"})
            self.assertEqual(b.wait()[0], 0)


if __name__ == "__main__":
    EXE = exe_from_argv()
    unittest.main(verbosity=2)
