"""The broker's store end to end over the host pipe: a store created by the
first start, the four journaled writes, a restart that restores the sources
under a new epoch, stores tampered with or left locked refused, a write too
large for its checkpoint undone, and a raised record limit refused. Every
store is also read back independently (journal_reference.py)."""
import hashlib
import os
import shutil
import sqlite3
import stat
import tempfile
import unittest

from broker_client import Agent, Broker, error_envelope, exe_from_argv
from journal_reference import events, read_store

EXE = None
PROV = {"authority": "host", "upstream_revision": "rev-1", "observed_at_ms": 1, "valid_until_ms": None,
        "origin": "host", "derived_from": []}
STORED = ("sources", "documents", "edges", "edge_owners", "graph_revision")


def doc(id_, source, text="some text\n"):
    return {"id": id_, "source": source, "text": text, "start_line": 1}


def digest_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Host:
    """One broker with a store in `directory`; every reply's outcome."""

    def __init__(self, test, directory, **storage):
        self.test = test
        self.b = Broker(EXE)
        self.storage = dict({"directory": directory, "create_directory": True}, **storage)

    def start(self):
        env = self.b.request({"op": "init", "domain": "docs", "storage": self.storage}, 1)
        self.test.assertEqual(env["outcome"]["status"], "ok", env)
        hello = env["outcome"]["result"]
        self.epoch = hello["epoch"]
        return hello

    def r(self, version):
        return {"epoch": self.epoch, "version": str(version)}

    def out(self, command):
        return self.b.request(command)["outcome"]

    def ok(self, command):
        outcome = self.out(command)
        self.test.assertEqual(outcome["status"], "ok", (command["op"], outcome))
        return outcome["result"]

    def error(self, command, code):
        self.test.assertEqual(self.out(command), {"status": "error", "error": code, "dispatched": True},
                              command["op"])

    def replace(self, source, version, documents):
        return {"op": "replace_source", "source": source, "expected": self.r(version), "documents": documents,
                "provenance": PROV}

    def close(self):
        self.ok({"op": "close"})
        status, rest, err = self.b.wait()
        self.test.assertEqual((status, rest), (0, b""), err)


def refused_start(directory, code, **storage):
    """Starts a broker that must refuse its init with `code`."""
    with Broker(EXE) as b:
        options = dict({"directory": directory}, **storage)
        raw = b.request_raw({"op": "init", "domain": "docs", "storage": options}, 1)
        status = b.wait()[0]
    return raw == error_envelope(1, code) and status == 0


class JournalStore(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="morix-journal-")
        self.dir = os.path.join(self.tmp, "store")
        self.db = os.path.join(self.dir, "broker.sqlite3")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def first_run(self):
        """A store with two sources, a committed transaction and a link;
        returns the run's epoch and the state it left."""
        h = Host(self, self.dir)
        try:
            hello = h.start()
            self.assertEqual(hello["storage"], {"mode": "sqlite-checkpoint.v1", "restored": False})
            h.ok(h.replace("src/a", 0, [doc("a1", "src/a"), doc("a2", "src/a", "two\n")]))
            h.ok(h.replace("src/a", 1, [doc("a1", "src/a"), doc("a2", "src/a", "two\n")]))  # changes nothing
            h.error(h.replace("src/a", 0, [doc("a1", "src/a")]), "Conflict")                # not journaled
            txn = h.ok({"op": "begin_source_replace", "source": "src/b", "expected": h.r(0), "provenance": PROV,
                        "lease_ms": 60000})
            h.ok({"op": "append_source_documents", "transaction": txn, "documents": [doc("b1", "src/b")]})
            h.ok({"op": "commit_source_replace", "transaction": txn})
            h.error({"op": "commit_source_replace", "transaction": txn}, "Stale")
            h.ok({"op": "set_edge", "from": "a1", "to": "b1", "kind": "requires", "present": True,
                  "expected": {"src/a": h.r(1)}})
            h.error({"op": "admit_proposal", "proposal_id": "p-none", "provenance": PROV}, "AccessDenied")
            # Open when the broker stops: gone after the restart.
            self.left_open = h.ok({"op": "begin_source_replace", "source": "src/c", "expected": h.r(0),
                                   "provenance": PROV, "lease_ms": 60000})
            h.close()
        finally:
            h.b.kill()
        return h.epoch, read_store(self.dir)

    def test_writes_are_journaled_and_restored_under_a_new_epoch(self):
        epoch, state = self.first_run()
        self.assertEqual(stat.S_IMODE(os.stat(self.dir).st_mode), 0o700)
        self.assertEqual(os.stat(self.db).st_mode, 0o100600)
        rev = lambda v: {"epoch": epoch, "version": str(v)}  # noqa: E731
        self.assertEqual(events(self.dir), [
            {"operation": "initialize", "epoch": epoch, "expected": {}, "resulting": {}},
            {"operation": "replace_source", "epoch": epoch, "expected": {"src/a": rev(0)},
             "resulting": {"src/a": rev(1)}},
            {"operation": "replace_source", "epoch": epoch, "expected": {"src/a": rev(1)},
             "resulting": {"src/a": rev(1)}},
            {"operation": "replace_source", "epoch": epoch, "expected": {"src/b": rev(0)},
             "resulting": {"src/b": rev(1)}},
            {"operation": "set_edge", "epoch": epoch, "expected": {"src/a": rev(1)},
             "resulting": {"src/a": rev(2)}},
        ])
        self.assertEqual([d["id"] for d in state["documents"]], ["a1", "a2", "b1"])

        h = Host(self, self.dir)
        try:
            hello = h.start()
            self.assertEqual(hello["storage"], {"mode": "sqlite-checkpoint.v1", "restored": True})
            self.assertNotEqual(h.epoch, epoch)
            # Versions kept under the new epoch; the old epoch's revisions conflict.
            self.assertEqual(h.ok({"op": "source_revision", "source": "src/a"}), h.r(2))
            self.assertEqual(h.ok({"op": "source_revision", "source": "src/b"}), h.r(1))
            self.assertEqual(h.ok({"op": "provenance", "source": "src/b"})["upstream_revision"], "rev-1")
            h.error({"op": "replace_source", "source": "src/a", "expected": rev(2), "documents": [],
                     "provenance": PROV}, "Conflict")
            h.error({"op": "commit_source_replace", "transaction": self.left_open}, "Stale")
            # The restored link: clearing it moves src/a on.
            h.ok({"op": "set_edge", "from": "a1", "to": "b1", "kind": "requires", "present": False,
                  "expected": {"src/a": h.r(2)}})
            h.close()
        finally:
            h.b.kill()
        after = read_store(self.dir)
        stored = events(self.dir)
        self.assertEqual(stored[5], {"operation": "resume", "epoch": h.epoch, "expected": {}, "resulting": {}})
        self.assertEqual(len(stored), 7)
        self.assertEqual(after["prior_epoch"], h.epoch)
        self.assertEqual(after["documents"], state["documents"])
        self.assertEqual(after["edges"], {})
        self.assertEqual([(s["source"], s["version"]) for s in after["sources"]], [("src/a", 3), ("src/b", 1)])

    def test_a_restart_without_writes_restores_the_same_state(self):
        _, state = self.first_run()
        h = Host(self, self.dir)
        try:
            h.start()
            h.close()
        finally:
            h.b.kill()
        after = read_store(self.dir)
        self.assertEqual({k: after[k] for k in STORED}, {k: state[k] for k in STORED})

    def test_tampered_stores_are_refused_and_left_as_they_are(self):
        self.first_run()
        pristine = os.path.join(self.tmp, "pristine")
        shutil.copytree(self.dir, pristine)
        tampers = [
            ("an event byte", "UPDATE broker_journal SET event=CAST(replace(CAST(event AS TEXT),'src/a','src/x') "
                              "AS BLOB) WHERE sequence=2"),
            ("a checkpoint byte", "UPDATE broker_meta SET checkpoint=CAST(replace(CAST(checkpoint AS TEXT),"
                                  "'two','twO') AS BLOB)"),
            ("the head digest", "UPDATE broker_meta SET head_digest=replace(head_digest,substr(head_digest,1,1),"
                                "CASE substr(head_digest,1,1) WHEN 'a' THEN 'b' ELSE 'a' END)"),
            ("a deleted row", "DELETE FROM broker_journal WHERE sequence=3"),
            ("a changed anchor", "UPDATE broker_meta SET anchor_sequence=1"),
        ]
        for name, sql in tampers:
            with self.subTest(name):
                shutil.rmtree(self.dir)
                shutil.copytree(pristine, self.dir)
                db = sqlite3.connect(self.db)
                self.assertEqual(db.execute(sql).rowcount, 1)
                db.commit()
                db.close()
                before = digest_of(self.db)
                self.assertTrue(refused_start(self.dir, "Integrity"))
                self.assertEqual(digest_of(self.db), before)
                self.assertEqual(sorted(os.listdir(self.dir)), ["broker.sqlite3"])

    def test_a_store_held_by_a_running_broker_is_refused(self):
        h = Host(self, self.dir)
        try:
            h.start()
            self.assertTrue(refused_start(self.dir, "Unavailable"))
            h.ok({"op": "source_revision", "source": "src/a"})
            h.close()
        finally:
            h.b.kill()

    def test_a_write_too_large_for_its_checkpoint_is_undone_and_the_broker_goes_on(self):
        limits = {"max_checkpoint_bytes": 2048, "max_database_bytes": 2 * 2048 + 65536}
        h = Host(self, self.dir, **limits)
        try:
            h.start()
            h.ok(h.replace("src/a", 0, [doc("a1", "src/a")]))
            txn = h.ok({"op": "begin_source_replace", "source": "src/a", "expected": h.r(1), "provenance": PROV,
                        "lease_ms": 60000})
            h.ok({"op": "append_source_documents", "transaction": txn,
                  "documents": [doc("big", "src/a", "x" * 3000)]})
            for refused in (h.replace("src/a", 1, [doc("a1", "src/a"), doc("a2", "src/a", "y" * 3000)]),
                            {"op": "commit_source_replace", "transaction": txn}):
                with self.subTest(refused["op"]):
                    self.assertEqual(h.out(refused), {"status": "error", "error": "Quota", "dispatched": True})
                    self.assertEqual(h.ok({"op": "source_revision", "source": "src/a"}), h.r(1))
            # The commit refused for size left its transaction open.
            h.ok({"op": "abort_source_replace", "transaction": txn})
            h.ok(h.replace("src/a", 1, [doc("a1", "src/a", "small\n")]))
            h.close()
        finally:
            h.b.kill()
        state = read_store(self.dir)
        self.assertEqual([(d["id"], d["text"]) for d in state["documents"]], [("a1", "small\n")])
        self.assertEqual([e["operation"] for e in events(self.dir)], ["initialize", "replace_source",
                                                                       "replace_source"])

    def test_a_write_that_cannot_be_journaled_otherwise_ends_the_broker_unanswered(self):
        h = Host(self, self.dir)
        try:
            h.start()
            h.ok(h.replace("src/a", 0, [doc("a1", "src/a")]))
            # A side file the store never makes: the append's file check refuses it.
            side = self.db + "-wal"
            os.close(os.open(side, os.O_CREAT | os.O_WRONLY, 0o600))
            self.assertIsNone(h.b.request_raw(h.replace("src/a", 1, [doc("a1", "src/a", "lost\n")])))
            self.assertEqual(h.b.wait()[0], 1)
            os.unlink(side)
        finally:
            h.b.kill()
        h = Host(self, self.dir)
        try:
            h.start()
            self.assertEqual(h.ok({"op": "source_revision", "source": "src/a"}), h.r(1))
            h.close()
        finally:
            h.b.kill()
        self.assertEqual([d["text"] for d in read_store(self.dir)["documents"]], ["some text\n"])

    def test_an_admitted_proposal_is_journaled_and_restored(self):
        reviewed = dict(PROV, authority="reviewer", origin="reviewed_proposal")
        h = Host(self, self.dir)
        try:
            hello = h.start()
            h.ok(h.replace("src/b", 0, [doc("b1", "src/b")]))
            grant = h.b.grant("agent-b", allowed=("src/b",), writable=("src/b",))
            agent = Agent(hello["port"], grant["epoch"], grant["secret"])
            env = agent.request({"op": "propose_source", "request_key": "k1", "source": "src/b",
                                 "expected": h.r(1), "documents": [doc("b1", "src/b", "proposed\n")]})
            proposal = env["outcome"]["result"]["proposal_id"]
            # Pending, so the preparation passes and the command itself refuses the origin.
            h.error({"op": "admit_proposal", "proposal_id": proposal, "provenance": PROV}, "InvalidInput")
            h.ok({"op": "admit_proposal", "proposal_id": proposal, "provenance": reviewed})
            # No longer pending: refused by the preparation, whatever the origin.
            for provenance in (reviewed, PROV):
                h.error({"op": "admit_proposal", "proposal_id": proposal, "provenance": provenance}, "Conflict")
            h.close()
        finally:
            h.b.kill()
        epoch = h.epoch
        self.assertEqual(events(self.dir)[-1], {"operation": "admit_proposal", "epoch": epoch,
                                                "expected": {"src/b": h.r(1)}, "resulting": {"src/b": h.r(2)}})
        self.assertEqual(len(events(self.dir)), 3)
        h = Host(self, self.dir)
        try:
            h.start()
            self.assertEqual(h.ok({"op": "source_revision", "source": "src/b"}), h.r(2))
            self.assertEqual(h.ok({"op": "provenance", "source": "src/b"})["origin"], "reviewed_proposal")
            # Proposals do not outlive the broker.
            h.error({"op": "proposal", "proposal_id": proposal}, "AccessDenied")
            h.close()
        finally:
            h.b.kill()
        self.assertEqual([d["text"] for d in read_store(self.dir)["documents"]], ["proposed\n"])

    def test_raising_the_record_limit_after_trimming_refuses_the_start(self):
        h = Host(self, self.dir, max_journal_records=2)
        try:
            h.start()
            for version in range(3):
                h.ok(h.replace("src/a", version, [doc("a1", "src/a", "v%d\n" % version)]))
            h.close()
        finally:
            h.b.kill()
        before = digest_of(self.db)
        for raised in (3, 4096):
            with self.subTest(raised=raised):
                self.assertTrue(refused_start(self.dir, "Unavailable", max_journal_records=raised))
                self.assertEqual(digest_of(self.db), before)
        h = Host(self, self.dir, max_journal_records=2)
        try:
            self.assertTrue(h.start()["storage"]["restored"])
            self.assertEqual(h.ok({"op": "source_revision", "source": "src/a"}), h.r(3))
            h.close()
        finally:
            h.b.kill()


if __name__ == "__main__":
    EXE = exe_from_argv()
    unittest.main(verbosity=2)
