"""An independent reading of a broker's journal store, Python standard
library only: the hash chain from the anchor to the head, every event's
canonical bytes, and the checkpoint's digests and canonical form, all
recomputed from the stored rows. Any inconsistency raises AssertionError.

    state = read_store("/var/lib/broker")   # the checkpoint's state, parsed
"""
import hashlib
import json
import sqlite3

ZERO = "0" * 64
SCHEMA = "morix.broker-checkpoint.v1"
TABLES = [
    ("broker_journal", "CREATE TABLE broker_journal (sequence INTEGER PRIMARY KEY, previous TEXT NOT NULL, "
                       "digest TEXT NOT NULL, checkpoint_digest TEXT NOT NULL, event BLOB NOT NULL) STRICT"),
    ("broker_meta", "CREATE TABLE broker_meta (id INTEGER PRIMARY KEY CHECK(id=1), sequence INTEGER NOT NULL, "
                    "anchor_sequence INTEGER NOT NULL, anchor_digest TEXT NOT NULL, head_digest TEXT NOT NULL, "
                    "checkpoint_digest TEXT NOT NULL, checkpoint BLOB NOT NULL) STRICT"),
]


def js(value):
    """Canonical JSON: compact, members in the order given, the system's
    string escaping (json.dumps without ASCII escapes writes exactly it)."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def revision_map(m):
    items = sorted(m.items(), key=lambda kv: kv[0].encode())
    return "{" + ",".join(js(k) + ':{"epoch":' + js(r["epoch"]) + ',"version":' + js(r["version"]) + "}"
                          for k, r in items) + "}"


def event_bytes(e):
    return ('{"operation":' + js(e["operation"]) + ',"epoch":' + js(e["epoch"]) + ',"expected":' +
            revision_map(e["expected"]) + ',"resulting":' + revision_map(e["resulting"]) + "}").encode()


def entry_digest(sequence, previous, checkpoint_digest, event):
    h = hashlib.sha256(b"morix.broker-journal.v1\0")
    h.update(sequence.to_bytes(8, "big"))
    h.update(previous.encode() + checkpoint_digest.encode())
    h.update(len(event).to_bytes(8, "big"))
    h.update(event)
    return h.hexdigest()


def is_hex64(s):
    return isinstance(s, str) and len(s) == 64 and all(c in "0123456789abcdef" for c in s)


def ordered(pairs):
    keys = [k for k, _ in pairs]
    assert len(keys) == len(set(keys)), "a repeated member"
    return dict(pairs)


def read_store(directory):
    """Checks the store in `directory` (which no broker holds open) and
    returns its checkpoint's state as parsed JSON."""
    db = sqlite3.connect("file:%s/broker.sqlite3?mode=ro" % directory, uri=True)
    try:
        assert db.execute("PRAGMA application_id").fetchone()[0] == 0x4D525842
        assert db.execute("PRAGMA user_version").fetchone()[0] == 1
        assert db.execute("SELECT name,sql FROM sqlite_schema ORDER BY name").fetchall() == TABLES
        assert db.execute("PRAGMA quick_check").fetchone()[0] == "ok"
        metas = db.execute("SELECT sequence,anchor_sequence,anchor_digest,head_digest,checkpoint_digest,checkpoint "
                           "FROM broker_meta").fetchall()
        assert len(metas) == 1, "one meta row"
        sequence, anchor, anchor_digest, head_digest, checkpoint_digest, checkpoint = metas[0]
        assert 0 <= anchor < sequence
        assert anchor > 0 or anchor_digest == ZERO
        rows = db.execute("SELECT sequence,previous,digest,checkpoint_digest,event FROM broker_journal "
                          "ORDER BY sequence").fetchall()
    finally:
        db.close()

    assert [r[0] for r in rows] == list(range(anchor + 1, sequence + 1)), "rows anchor+1 to the head"
    running = anchor_digest
    for seq, previous, digest, row_checkpoint, event in rows:
        assert previous == running, "chain broken at %d" % seq
        assert is_hex64(digest) and is_hex64(row_checkpoint)
        parsed = json.loads(event, object_pairs_hook=ordered)
        assert list(parsed) == ["operation", "epoch", "expected", "resulting"]
        assert event_bytes(parsed) == event, "event %d not canonical" % seq
        assert entry_digest(seq, previous, row_checkpoint, event) == digest, "digest of %d" % seq
        running = digest
    assert running == head_digest
    assert rows[-1][3] == checkpoint_digest

    assert hashlib.sha256(checkpoint).hexdigest() == checkpoint_digest
    envelope = json.loads(checkpoint, object_pairs_hook=ordered)
    assert list(envelope) == ["schema", "state", "sha256"] and envelope["schema"] == SCHEMA
    state_bytes = js(envelope["state"]).encode()
    assert js(envelope).encode() == checkpoint, "checkpoint not canonical"
    assert hashlib.sha256(SCHEMA.encode() + b"\0" + state_bytes).hexdigest() == envelope["sha256"]
    return envelope["state"]


def events(directory):
    """The stored events, oldest first, as parsed JSON."""
    db = sqlite3.connect("file:%s/broker.sqlite3?mode=ro" % directory, uri=True)
    try:
        return [json.loads(e) for (e,) in db.execute("SELECT event FROM broker_journal ORDER BY sequence")]
    finally:
        db.close()
