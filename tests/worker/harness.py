"""Runs the worker executable over its standard streams."""
import hashlib
import json
import os
import subprocess
import sys

EXE = None


def setup_from_argv():
    """Takes the executable's path from the command line (left for unittest)."""
    global EXE
    EXE = os.path.abspath(sys.argv.pop(1))


def run(stdin_bytes, args=(), timeout=120):
    """Returns (exit status, stdout bytes, stderr bytes)."""
    p = subprocess.run([EXE, *args], input=stdin_bytes, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def line(obj):
    """A request line in compact JSON, non-ASCII kept raw."""
    return (json.dumps(obj, separators=(",", ":"), ensure_ascii=False) + "\n").encode()


def session(requests, **kw):
    """Sends request objects (or raw byte lines); returns status and parsed response objects."""
    data = b"".join(r if isinstance(r, bytes) else line(r) for r in requests)
    status, out, err = run(data, **kw)
    responses = [json.loads(l) for l in out.decode().splitlines()]
    return status, responses, out, err


# --- Canonical forms shared by the tests (worked out independently of the
# program: compact JSON in declaration order, SHA-256 over tag, 0, payload).

MALFORMED = b'{"id":null,"ok":false,"error":"InvalidInput"}\n'
TOKENIZER = "o200k_base/morix-bpe-1.0.0/ordinary"
STATS_ORDER = ["documents", "lexical_matches", "candidates", "selected_blocks", "selected_sources", "query_terms",
               "covered_terms", "rendered_tokens", "available_tokens", "unavailable_roots", "limit_rejected_roots",
               "budget_rejected_roots"]
CITATION_ORDER = ["node_id", "source", "document_digest", "start_line", "end_line"]


def canonical(value):
    """Compact JSON bytes, keys in the order given, non-ASCII raw."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def written(value):
    """A result as the worker writes it: compact, keys sorted at every depth."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=True).encode()


def tagged(tag, payload):
    return hashlib.sha256(tag.encode() + b"\0" + payload).hexdigest()


def snapshot_id(s):
    """The seal of a snapshot given in its value form."""
    blocks = [{"text": b["text"], "citations": [{k: c[k] for k in CITATION_ORDER} for c in b["citations"]]}
              for b in s["blocks"]]
    payload = [s["domain"], s["policy_revision"], s["tokenizer"], s["graph_revision"], blocks,
               {k: s["stats"][k] for k in STATS_ORDER}]
    return tagged("morix.context-snapshot.v1", canonical(payload))


def rendered(s):
    """The rendered evidence text of a snapshot given in its value form."""
    return "\n".join(canonical({"sources": [[c["node_id"], c["source"], c["start_line"], c["end_line"]]
                                            for c in b["citations"]], "text": b["text"]}).decode()
                     for b in s["blocks"])


def doc_digest(i, source, text, start=1):
    return tagged("morix.document.v1", canonical({"id": i, "source": source, "text": text, "start_line": start}))


def claim_object(claim):
    return {"text": claim["text"], "citations": sorted(set(claim["citations"])),
            "confidence_bps": claim.get("confidence_bps")}


def claim_key(claim, snapshot_id):
    return tagged("morix.claim-review.v1", canonical([snapshot_id, claim_object(claim)]))


def draft_id(draft):
    return tagged("morix.answer-draft.v1", canonical({"snapshot_id": draft["snapshot_id"],
                                                       "claims": [claim_object(c) for c in draft["claims"]],
                                                       "abstain": draft.get("abstain", False)}))


class Worker:
    """One worker process, driven a line at a time."""

    def __init__(self, test):
        self.test = test
        self.p = subprocess.Popen([EXE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        self.next_id = 1
        test.addCleanup(self.close)

    def close(self):
        if self.p.poll() is None:
            self.p.stdin.close()
            self.p.wait(timeout=60)
        self.p.stdout.close()
        self.p.stderr.close()

    def raw(self, op, **fields):
        i = self.next_id
        self.next_id += 1
        self.p.stdin.write(line({"id": i, "command": {"op": op, **fields}}))
        self.p.stdin.flush()
        out = self.p.stdout.readline()
        response = json.loads(out)
        self.test.assertEqual(response["id"], i)
        return response, out

    def ok(self, op, **fields):
        response, out = self.raw(op, **fields)
        self.test.assertTrue(response["ok"], (op, response))
        # Sorted keys at every depth, compact.
        self.test.assertEqual(out, written(response) + b"\n")
        return response["result"]

    def error(self, op, **fields):
        response, _ = self.raw(op, **fields)
        self.test.assertFalse(response["ok"], (op, response))
        return response["error"]
