"""Broker sources end to end over the host pipe: sources built, replaced with
and without changes, a transaction of several batches, edges set and
cleared across two sources, and the agent's view of a revision. Every reply
is compared byte for byte (the timing's microseconds aside)."""
import json
import re
import unittest

from broker_client import Agent, Broker, PROTOCOL, exe_from_argv

EXE = None
TIMING = re.compile(rb',"timing":\{"queue_us":\d+,"service_us":\d+\}\}$')


def js(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def op(command):
    return command[0] if isinstance(command, list) else command["op"]


def doc(id_, source, text="some text\n", start_line=1):
    return {"id": id_, "source": source, "text": text, "start_line": start_line}


PROV = {"authority": "host", "upstream_revision": "rev-1", "observed_at_ms": 1, "valid_until_ms": None,
        "origin": "host", "derived_from": []}


class Session:
    def __init__(self, broker, epoch):
        self.b = broker
        self.epoch = epoch
        self.test = None

    def rev(self, version):
        return '{"epoch":"%s","version":"%d"}' % (self.epoch, version)

    def receipt(self, version, inserted=0, removed=0, replaced=0, unchanged=0):
        return ('{"inserted":%d,"removed":%d,"replaced":%d,"revision":%s,"unchanged":%d}'
                % (inserted, removed, replaced, self.rev(version), unchanged))

    def raw(self, command):
        id_ = self.b.next_id = self.b.next_id + 1
        self.b.send((js({"id": id_, "command": command}) + "\n").encode())
        reply = self.b.read_line()
        self.test.assertIsNotNone(reply, command)
        self.test.assertRegex(reply, TIMING)
        return id_, TIMING.sub(b"}", reply)

    def ok(self, command, result):
        id_, reply = self.raw(command)
        expected = '{"protocol":"%s","id":%d,"outcome":{"status":"ok","result":%s}}' % (PROTOCOL, id_, result)
        self.test.assertEqual(reply.decode(), expected, op(command))

    def error(self, command, code):
        id_, reply = self.raw(command)
        expected = ('{"protocol":"%s","id":%d,"outcome":{"status":"error","error":"%s","dispatched":true}}'
                    % (PROTOCOL, id_, code))
        self.test.assertEqual(reply.decode(), expected, op(command))


class Sources(unittest.TestCase):
    def test_session(self):
        with Broker(EXE) as b:
            hello = b.start()
            s = Session(b, hello["epoch"])
            s.test = self
            E = s.epoch
            r = lambda v: {"epoch": E, "version": str(v)}  # noqa: E731

            s.ok({"op": "source_revision", "source": "src/a"}, s.rev(0))
            s.error({"op": "source_revision", "source": ""}, "InvalidInput")
            s.ok({"op": "provenance", "source": "src/a"}, "null")
            a = [doc("a1", "src/a"), doc("a2", "src/a", "second\n", 3)]
            s.ok({"op": "replace_source", "source": "src/a", "expected": r(0), "documents": a, "provenance": PROV},
                 s.receipt(1, inserted=2))
            # The same again changes nothing; from version 0 it conflicts.
            s.ok({"op": "replace_source", "source": "src/a", "expected": r(1), "documents": a, "provenance": PROV},
                 s.receipt(1, unchanged=2))
            s.error({"op": "replace_source", "source": "src/a", "expected": r(0), "documents": a,
                     "provenance": PROV}, "Conflict")
            s.error({"op": "replace_source", "source": "src/a", "expected": {"epoch": E[:-1] + "x", "version": "1"},
                     "documents": a, "provenance": PROV}, "Conflict")
            # Array forms of the command and its records read the same.
            a[1]["text"] = "second, changed\n"
            s.ok(["replace_source", "src/a", [E, "1"], a, ["host", "rev-1", 1, None, "host", []]],
                 s.receipt(2, replaced=1, unchanged=1))
            # Only the provenance changes: a new version.
            prov2 = dict(PROV, observed_at_ms=2)
            s.ok({"op": "replace_source", "source": "src/a", "expected": r(2), "documents": a, "provenance": prov2},
                 s.receipt(3, unchanged=2))
            s.ok({"op": "provenance", "source": "src/a"},
                 '{"authority":"host","derived_from":[],"observed_at_ms":2,"origin":"host",'
                 '"upstream_revision":"rev-1","valid_until_ms":null}')
            s.error({"op": "replace_source", "source": "src/b", "expected": r(0), "documents": [doc("a1", "src/b")],
                     "provenance": PROV}, "AccessDenied")
            derived = dict(PROV, derived_from=[{"source": "src/a", "revision": r(3)}])
            s.ok({"op": "replace_source", "source": "src/b", "expected": r(0), "documents": [doc("b1", "src/b")],
                  "provenance": derived}, s.receipt(1, inserted=1))
            s.ok({"op": "provenance", "source": "src/b"},
                 '{"authority":"host","derived_from":[{"revision":%s,"source":"src/a"}],"observed_at_ms":1,'
                 '"origin":"host","upstream_revision":"rev-1","valid_until_ms":null}' % s.rev(3))

            # A transaction of three batches on a new source.
            _, reply = s.raw({"op": "begin_source_replace", "source": "src/c", "expected": r(0), "provenance": PROV,
                              "lease_ms": 60000})
            m = re.match(rb'^\{"protocol":"%s","id":\d+,"outcome":\{"status":"ok","result":\{"epoch":"%s",'
                         rb'"id":"([0-9a-f]{64})"\}\}\}$' % (PROTOCOL.encode(), E.encode()), reply)
            self.assertIsNotNone(m, reply)
            txn = {"epoch": E, "id": m.group(1).decode()}
            s.ok({"op": "append_source_documents", "transaction": txn,
                  "documents": [doc("c1", "src/c"), doc("c2", "src/c"), doc("c3", "src/c")]}, "3")
            s.error({"op": "append_source_documents", "transaction": txn, "documents": [doc("c1", "src/c")]},
                    "InvalidInput")
            s.error({"op": "append_source_documents", "transaction": txn, "documents": [doc("b1", "src/c")]},
                    "AccessDenied")
            s.ok({"op": "append_source_documents", "transaction": txn, "documents": [doc("c4", "src/c")]}, "4")
            s.ok({"op": "append_source_documents", "transaction": [E, txn["id"]],
                  "documents": [["c5", "src/c", "five\n"]]}, "5")
            s.ok({"op": "source_revision", "source": "src/c"}, s.rev(0))  # nothing before the commit
            s.ok({"op": "commit_source_replace", "transaction": txn}, s.receipt(1, inserted=5))
            s.error({"op": "commit_source_replace", "transaction": txn}, "Stale")
            s.ok({"op": "abort_source_replace", "transaction": txn}, "false")
            # A transaction overtaken by a replace fails its commit and is gone.
            _, reply = s.raw({"op": "begin_source_replace", "source": "src/c", "expected": r(1), "provenance": PROV,
                              "lease_ms": 1000})
            late = {"epoch": E, "id": json.loads(reply)["outcome"]["result"]["id"]}
            s.ok({"op": "replace_source", "source": "src/c", "expected": r(1), "documents": [doc("c1", "src/c")],
                  "provenance": PROV}, s.receipt(2, removed=4, unchanged=1))
            s.error({"op": "commit_source_replace", "transaction": late}, "Conflict")
            s.ok({"op": "abort_source_replace", "transaction": late}, "false")

            # Edges across src/a and src/b.
            s.ok({"op": "set_edge", "from": "a1", "to": "b1", "kind": "requires", "present": True,
                  "expected": {"src/a": r(3)}}, '{"src/a":%s}' % s.rev(4))
            s.ok({"op": "set_edge", "from": "a1", "to": "b1", "kind": "requires", "present": True,
                  "expected": {"src/a": r(4)}}, '{"src/a":%s}' % s.rev(4))
            s.error({"op": "set_edge", "from": "a1", "to": "b1", "kind": "requires", "present": True,
                     "expected": {"src/a": r(4), "src/b": r(1)}}, "InvalidInput")
            s.error({"op": "set_edge", "from": "a2", "to": "b1", "kind": "contradicts", "present": True,
                     "expected": {"src/a": r(4)}}, "InvalidInput")
            s.ok({"op": "set_edge", "from": "a2", "to": "b1", "kind": {"contradicts": None}, "present": True,
                  "expected": {"src/b": r(1), "src/a": r(4)}}, '{"src/a":%s,"src/b":%s}' % (s.rev(5), s.rev(2)))
            s.error({"op": "set_edge", "from": "a2", "to": "b1", "kind": "contradicts", "present": False,
                     "expected": {"src/a": r(5), "src/b": r(1)}}, "Conflict")
            s.error({"op": "set_edge", "from": "zz", "to": "b1", "kind": "requires", "present": True,
                     "expected": {"src/a": r(5)}}, "InvalidInput")
            s.error({"op": "set_edge", "from": "a1", "to": "a1", "kind": "related", "present": True,
                     "expected": {"src/a": r(5)}}, "InvalidInput")
            s.ok({"op": "set_edge", "from": "b1", "to": "a2", "kind": "contradicts", "present": False,
                  "expected": {"src/a": r(5), "src/b": r(2)}}, '{"src/a":%s,"src/b":%s}' % (s.rev(6), s.rev(3)))
            # src/b's provenance derived from src/a at version 3: src/b is
            # stale now, which only freshness checks see; its revision moves on.
            s.ok({"op": "source_revision", "source": "src/b"}, s.rev(3))
            # Removing a1 by replacement keeps its link and owner: unlinking
            # still works, a new link to it does not.
            s.ok({"op": "replace_source", "source": "src/a", "expected": r(6), "documents": [a[1]],
                  "provenance": prov2}, s.receipt(7, removed=1, unchanged=1))
            s.error({"op": "replace_source", "source": "src/b", "expected": r(3), "documents": [doc("a1", "src/b")],
                     "provenance": PROV}, "AccessDenied")
            s.error({"op": "set_edge", "from": "b1", "to": "a1", "kind": "supports", "present": True,
                     "expected": {"src/b": r(3)}}, "InvalidInput")
            s.ok({"op": "set_edge", "from": "a1", "to": "b1", "kind": "requires", "present": False,
                  "expected": {"src/a": r(7)}}, '{"src/a":%s}' % s.rev(8))
            s.ok({"op": "replace_source", "source": "src/b", "expected": r(3), "documents": [doc("a1", "src/b")],
                  "provenance": PROV}, s.receipt(4, inserted=1, removed=1))

            # The agent sees the revisions of its scope only.
            grant = b.grant("agent-a", allowed=("src/a",))
            agent = Agent(hello["port"], grant["epoch"], grant["secret"])
            env = agent.request({"op": "source_revision", "source": "src/a"})
            self.assertEqual(env["outcome"], {"status": "ok", "result": r(8)})
            env = agent.request({"op": "source_revision", "source": "src/b"})
            self.assertEqual(env["outcome"], {"status": "error", "error": "AccessDenied", "dispatched": True})
            s.ok({"op": "close"}, "null")
            self.assertEqual(b.wait()[0], 0)

    def test_malformed_version_text_ends_the_broker(self):
        with Broker(EXE) as b:
            hello = b.start()
            b.send(('{"id":2,"command":{"op":"source_revision","source":"s"}}\n').encode())
            self.assertIsNotNone(b.read_line())
            b.send(('{"id":3,"command":{"op":"replace_source","source":"s","expected":{"epoch":"%s","version":"01"},'
                    '"documents":[],"provenance":%s}}\n' % (hello["epoch"], js(PROV))).encode())
            status, rest, _ = b.wait()
            self.assertEqual((status, rest), (1, b""))


if __name__ == "__main__":
    EXE = exe_from_argv()
    unittest.main(verbosity=2)
