"""Agents through the real broker, end to end: two grants with different views
and limits; agent A compiles, explains and reads citations; agent B proposes a
source, the host inspects it and admits it (in a second run rejects it); A's
ticket goes Stale when the admission moves a source of its scope; A compiles
again and submits an answer, the host reads and checks it, binds the execution
and takes the handoff once. Every reply is compared byte for byte with what is
worked out here: the digests from their payloads, the snapshots and
explanations from the worker compiling the same restricted request over the
same documents. A second case shows a short lease ending between two agent
requests."""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "worker"))
import harness  # noqa: E402
from harness import canonical, claim_key, doc_digest, draft_id, tagged, written  # noqa: E402
from broker_client import PROTOCOL, Agent, Broker, closed_without_reply, exe_from_argv, send_frame  # noqa: E402

EXE = None
DOMAIN = "docs"
REQUEST_ORDER = ["query", "max_tokens", "reserve_tokens", "required", "allowed", "semantic_candidates",
                 "policy_revision", "max_candidates", "max_blocks", "graph_depth", "evidence_per_term", "excerpt_mode"]
REQUEST_DEFAULTS = {"query": "", "max_tokens": 4096, "reserve_tokens": 0, "required": [], "allowed": None,
                    "semantic_candidates": [], "policy_revision": "local-owner.v1", "max_candidates": 256,
                    "max_blocks": 16, "graph_depth": 2, "evidence_per_term": 1, "excerpt_mode": "full"}

SRC_A = [("a1", "src/a", "Apples are red and sweet.\n"), ("a2", "src/a", "Apple trees flower in spring.\n")]
SRC_B = [("b1", "src/b", "Bananas are yellow; apples are not.\n")]
SRC_C = [("c1", "src/c", "Cherries and apples share a market stall.\n")]
# What agent B proposes for src/b: b1 changed, b2 new.
PROPOSED_B = [("b1", "src/b", "Bananas ripen after apples.\n"), ("b2", "src/b", "Banana bread needs ripe bananas.\n")]
HOST_PROVENANCE = {"authority": "host", "upstream_revision": "r1", "observed_at_ms": 1, "valid_until_ms": None,
                   "origin": "host", "derived_from": []}
REVIEWED_PROVENANCE = dict(HOST_PROVENANCE, authority="reviewer", origin="reviewed_proposal")
INTENT = "1220" + "ab" * 32


def docs_json(docs):
    return [{"id": i, "source": s, "text": t, "start_line": 1} for i, s, t in docs]


def revision(epoch, version):
    return {"epoch": epoch, "version": str(version)}


def revision_map(revisions):
    """Canonical JSON bytes of a revision map, names in byte order."""
    items = sorted(revisions.items(), key=lambda kv: kv[0].encode())
    return b"{" + b",".join(canonical(k) + b":" + canonical(v) for k, v in items) + b"}"


def authority(epoch, revisions):
    return tagged("morix.broker-source-authority.v1", b"[" + canonical(epoch) + b"," + revision_map(revisions) + b"]")


def full_request(request):
    full = dict(REQUEST_DEFAULTS)
    full.update(request)
    return {k: full[k] for k in REQUEST_ORDER}


def scope_digest(handle, view, docs):
    """The view's scope digest over the visible documents (no links here)."""
    visible = sorted((d for d in docs if d[1] in view["allowed_sources"]), key=lambda d: d[0].encode())
    payload = [DOMAIN, {"id": handle["id"], "generation": handle["generation"]},
               {"id": view["id"], "allowed_sources": view["allowed_sources"],
                "writable_sources": view["writable_sources"], "policy_revision": view["policy_revision"]},
               [[i, doc_digest(i, s, t)] for i, s, t in visible], []]
    return tagged("morix.context-view-scope.v1", canonical(payload)), [d[0] for d in visible]


def review_digest(review):
    reviews = sorted(review["reviews"], key=lambda r: r["claim_key"].encode())
    payload = [review["authority_revision"],
               [{"claim_key": r["claim_key"], "verdict": r["verdict"],
                 "reviewed_counterevidence": sorted(set(r["reviewed_counterevidence"]), key=str.encode)}
                for r in reviews],
               {"min_sources": review["policy"]["min_sources"],
                "high_confidence_bps": review["policy"]["high_confidence_bps"]}]
    return tagged("morix.execution-review.v1", canonical(payload))


def ok_envelope(id_, result, reply):
    """The reply's bytes as they must be, with the reply's own timings."""
    timing = reply_timing(reply)
    return (b'{"protocol":"' + PROTOCOL.encode() + b'","id":' + str(id_).encode() +
            b',"outcome":{"status":"ok","result":' + written(result) + b'},"timing":' + timing + b"}")


def error_envelope(id_, code, reply):
    timing = reply_timing(reply)
    return (b'{"protocol":"' + PROTOCOL.encode() + b'","id":' + str(id_).encode() +
            b',"outcome":{"status":"error","error":"' + code.encode() + b'","dispatched":true},"timing":' +
            timing + b"}")


def reply_timing(reply):
    start = reply.rindex(b',"timing":') + len(b',"timing":')
    timing = reply[start:-1]
    assert timing.startswith(b'{"queue_us":') and b',"service_us":' in timing, reply
    return timing


class Oracle(harness.Worker):
    """The worker over the same documents, written source by source in the
    broker's order, so that its graph revision follows the broker's."""

    def __init__(self, test):
        super().__init__(test)
        self.ok("init", domain=DOMAIN)

    def replace(self, source, docs):
        self.ok("replace_source", source=source, documents=docs_json(docs))

    def compile(self, request):
        return self.ok("compile", request=request)

    def explain(self, request, snapshot):
        return self.ok("explain", request=request, snapshot=snapshot)


class Scenario:
    """One broker with its host side, the two agents and the oracle."""

    def __init__(self, test):
        self.t = test
        self.b = Broker(EXE)
        test.addCleanup(self.b.kill)
        self.hello = self.b.start({"domain": DOMAIN})
        self.oracle = Oracle(test)
        self.epoch = self.host_ok({"op": "source_revision", "source": "src/a"})["epoch"]
        self.versions = {}
        self.docs = []
        self.generation = 0  # of the last view a grant defined
        self.request_id = 0

    # Host side: every reply checked byte for byte.
    def host(self, command):
        id_ = self.b.next_id = self.b.next_id + 1
        raw = self.b.request_raw(command, id_)
        self.t.assertIsNotNone(raw, command)
        return id_, raw

    def host_ok(self, command, expected=None):
        id_, raw = self.host(command)
        result = json.loads(raw)["outcome"].get("result")
        self.t.assertEqual(raw, ok_envelope(id_, result if expected is None else expected, raw), command["op"])
        return result

    def host_error(self, command, code):
        id_, raw = self.host(command)
        self.t.assertEqual(raw, error_envelope(id_, code, raw), command["op"])

    def write(self, source, docs, provenance=HOST_PROVENANCE):
        version = self.versions.get(source, 0)
        old = [d for d in self.docs if d[1] == source]
        receipt = {"inserted": len([d for d in docs if d[0] not in {o[0] for o in old}]),
                   "removed": len([o for o in old if o[0] not in {d[0] for d in docs}]),
                   "replaced": len([d for d in docs if d[0] in {o[0] for o in old} and d not in old]),
                   "unchanged": len([d for d in docs if d in old]),
                   "revision": revision(self.epoch, version + 1)}
        self.host_ok({"op": "replace_source", "source": source, "expected": revision(self.epoch, version),
                      "documents": docs_json(docs), "provenance": provenance}, receipt)
        self.applied(source, docs)
        return receipt

    def applied(self, source, docs):
        """Follows a replacement of `source` made through the broker."""
        self.versions[source] = self.versions.get(source, 0) + 1
        self.docs = [d for d in self.docs if d[1] != source] + list(docs)
        self.oracle.replace(source, docs)

    def grant(self, agent, allowed, writable, limits, lease_ms=60000):
        view = {"id": agent, "allowed_sources": allowed, "writable_sources": writable, "policy_revision": "p1"}
        result = self.host_ok({"op": "grant", "spec": {"view": view, "limits": limits, "lease_ms": lease_ms}})
        self.t.assertEqual(sorted(result), ["epoch", "secret"])
        self.t.assertEqual(result["epoch"], self.epoch)
        self.generation += 1
        a = Agent(self.hello["port"], result["epoch"], result["secret"])
        a.view = view
        a.handle = {"generation": self.generation, "id": agent}
        return a

    # Agent side.
    def agent(self, a, command):
        self.request_id += 1
        id_ = self.request_id
        raw = a.request_raw(a.request_payload(command, id_))
        self.t.assertIsNotNone(raw, command)
        return id_, raw

    def agent_ok(self, a, command, expected):
        id_, raw = self.agent(a, command)
        self.t.assertEqual(raw, ok_envelope(id_, expected, raw), command["op"])

    def agent_result(self, a, command):
        id_, raw = self.agent(a, command)
        outcome = json.loads(raw)["outcome"]
        self.t.assertEqual(outcome["status"], "ok", (command["op"], outcome))
        return id_, raw, outcome["result"]

    def agent_error(self, a, command, code):
        id_, raw = self.agent(a, command)
        self.t.assertEqual(raw, error_envelope(id_, code, raw), command["op"])

    # What the broker must answer, worked out here.
    def expected_compile(self, a, request):
        revisions = {s: revision(self.epoch, self.versions.get(s, 0)) for s in a.view["allowed_sources"]}
        scope, visible = scope_digest(a.handle, a.view, self.docs)
        scope_id = tagged("morix.context-view-authority.v1", canonical([scope, authority(self.epoch, revisions)]))
        restricted = full_request(request)
        restricted["allowed"] = sorted(set(visible) & set(restricted["allowed"] or visible), key=str.encode)
        restricted["policy_revision"] = scope_id
        compiled = self.oracle.compile(restricted)
        snap = compiled["snapshot"]
        full = full_request(request)
        context_id = tagged("morix.context-view.v1",
                            canonical([{"id": a.handle["id"], "generation": a.handle["generation"]}, full,
                                       scope_id, snap["id"]]))
        context = {"id": context_id, "request": full, "scope_id": scope_id, "snapshot": snap, "view": a.handle}
        return context, compiled["rendered"], restricted

    def compile(self, a, request):
        context, rendered, restricted = self.expected_compile(a, request)
        id_, raw, result = self.agent_result(a, {"op": "compile", "request": request})
        ticket = result["ticket"]
        self.t.assertRegex(ticket, "^[0-9a-f]{64}$")
        self.t.assertEqual(raw, ok_envelope(id_, {"context": context, "rendered": rendered, "ticket": ticket}, raw))
        return ticket, context, restricted


class AgentsEndToEnd(unittest.TestCase):
    def run_scenario(self, admit):
        s = Scenario(self)
        s.write("src/a", SRC_A)
        s.write("src/b", SRC_B)
        s.write("src/c", SRC_C)
        a = s.grant("agent-a", ["src/a", "src/b"], [], {"max_tokens": 2000, "max_tickets": 4})
        b = s.grant("agent-b", ["src/b"], ["src/b"], {"max_tokens": 500, "max_tickets": 1,
                                                      "max_proposal_documents": 4})

        # A compiles, explains and reads citations.
        request = {"query": "apples bananas", "max_tokens": 2000, "evidence_per_term": 2}
        ticket, context, restricted = s.compile(a, request)
        snap = context["snapshot"]
        explanation = s.oracle.explain(restricted, snap)
        explanation["request_id"] = tagged("morix.context-explanation-request.v1",
                                           canonical(full_request(request)))
        s.agent_ok(a, {"op": "explain", "ticket": ticket}, explanation)
        node = snap["blocks"][0]["citations"][0]["node_id"]
        cited = [c for blk in snap["blocks"] for c in blk["citations"] if c["node_id"] == node]
        s.agent_ok(a, {"op": "citations", "ticket": ticket, "node_id": node}, cited)
        s.agent_error(a, {"op": "citations", "ticket": ticket, "node_id": "c1"}, "AccessDenied")
        s.agent_ok(a, {"op": "revalidate", "ticket": ticket}, None)
        # Crafted requests see nothing of another grant.
        s.agent_error(b, {"op": "revalidate", "ticket": ticket}, "AccessDenied")
        s.agent_error(b, {"op": "forget_ticket", "ticket": ticket}, "AccessDenied")
        s.agent_error(b, {"op": "compile", "request": {"query": "bananas", "max_tokens": 501}}, "Quota")
        s.agent_error(a, {"op": "compile", "request": {"query": "x", "max_tokens": 2000, "required": ["c1"]}},
                      "RequiredUnavailable")

        # B proposes new content for its writable source.
        proposed = {"op": "propose_source", "request_key": "b-k1", "source": "src/b",
                    "expected": revision(s.epoch, s.versions["src/b"]), "documents": docs_json(PROPOSED_B)}
        _, raw, status = s.agent_result(b, proposed)
        proposal_id = status["proposal_id"]
        self.assertRegex(proposal_id, "^[0-9a-f]{64}$")
        self.assertEqual(status, {"outcome": {"status": "pending"}, "proposal_id": proposal_id,
                                  "request_key": "b-k1"})
        s.agent_error(b, proposed, "Conflict")  # the request key is taken
        s.agent_error(a, {"op": "proposal_status", "request_key": "b-k1"}, "AccessDenied")
        s.agent_error(a, dict(proposed, request_key="a-k1"), "AccessDenied")  # not writable for A
        s.agent_error(b, dict(proposed, request_key="b-k2", documents=docs_json(PROPOSED_B) * 3), "Quota")
        s.host_ok({"op": "proposal", "proposal_id": proposal_id},
                  {"documents": docs_json(PROPOSED_B), "expected": revision(s.epoch, 1), "source": "src/b"})
        s.host_error({"op": "admit_proposal", "proposal_id": proposal_id, "provenance": HOST_PROVENANCE},
                     "InvalidInput")

        if admit:
            receipt = {"inserted": 1, "removed": 0, "replaced": 1, "revision": revision(s.epoch, 2), "unchanged": 0}
            s.host_ok({"op": "admit_proposal", "proposal_id": proposal_id, "provenance": REVIEWED_PROVENANCE},
                      receipt)
            s.applied("src/b", PROPOSED_B)
            s.agent_ok(b, {"op": "proposal_status", "request_key": "b-k1"},
                       {"outcome": {"receipt": receipt, "status": "admitted"}, "proposal_id": proposal_id,
                        "request_key": "b-k1"})
            s.host_error({"op": "reject_proposal", "proposal_id": proposal_id}, "Conflict")
            # The admission moved src/b, which A's ticket depends on.
            s.agent_error(a, {"op": "revalidate", "ticket": ticket}, "Stale")
            s.agent_error(a, {"op": "explain", "ticket": ticket}, "Stale")
            s.host_error({"op": "submission", "ticket": ticket}, "Stale")
        else:
            s.host_ok({"op": "reject_proposal", "proposal_id": proposal_id}, None)
            s.agent_ok(b, {"op": "proposal_status", "request_key": "b-k1"},
                       {"outcome": {"status": "rejected"}, "proposal_id": proposal_id, "request_key": "b-k1"})
            s.host_error({"op": "admit_proposal", "proposal_id": proposal_id, "provenance": REVIEWED_PROVENANCE},
                         "Conflict")
            s.agent_ok(a, {"op": "revalidate", "ticket": ticket}, None)
        s.agent_ok(b, {"op": "forget_proposal", "request_key": "b-k1"}, None)
        s.agent_error(b, {"op": "forget_proposal", "request_key": "b-k1"}, "AccessDenied")
        s.host_error({"op": "proposal", "proposal_id": proposal_id}, "AccessDenied")

        # A compiles again and submits an answer.
        s.agent_ok(a, {"op": "forget_ticket", "ticket": ticket}, None)
        ticket, context, _ = s.compile(a, request)
        snap = context["snapshot"]
        node = snap["blocks"][0]["citations"][0]["node_id"]
        claim = {"text": "Apples are red.", "citations": [node], "confidence_bps": 9000}
        draft = {"snapshot_id": snap["id"], "claims": [claim], "abstain": False}
        s.agent_error(a, {"op": "submit_answer", "ticket": ticket, "draft": dict(draft, snapshot_id="0" * 64)}, "Stale")
        many = dict(draft, claims=[dict(claim, text="claim %d" % i) for i in range(129)])
        s.agent_error(a, {"op": "submit_answer", "ticket": ticket, "draft": many}, "InvalidInput")
        _, raw, result = s.agent_result(a, {"op": "submit_answer", "ticket": ticket, "draft": draft})
        submission = result["submission_id"]
        self.assertRegex(submission, "^[0-9a-f]{64}$")
        self.assertEqual(result, {"submission_id": submission})

        key = claim_key(claim, snap["id"])
        s.host_ok({"op": "submission", "ticket": ticket},
                  {"draft": {"abstain": False, "claims": [{"citations": [node], "confidence_bps": 9000,
                                                            "text": claim["text"]}], "snapshot_id": snap["id"]},
                   "review_keys": [key], "submission_id": submission})
        reviews = [{"claim_key": key, "verdict": "supported", "reviewed_counterevidence": []}]
        checked = {"assessment": {"claims": [{"claim_key": key, "independent_sources": 1, "issues": []}],
                                  "confident_failures": 0, "decision": "release", "draft_id": draft_id(draft),
                                  "missing_confidence": 0, "snapshot_id": snap["id"]},
                   "checked_graph_revision": snap["graph_revision"], "context_id": context["id"]}
        s.host_ok({"op": "check_answer", "ticket": ticket, "submission_id": submission, "reviews": reviews},
                  checked)
        s.host_error({"op": "check_answer", "ticket": ticket, "submission_id": "0" * 64, "reviews": reviews},
                     "Stale")

        # The host binds the execution and takes the handoff once.
        review = {"authority_revision": "review-1", "reviews": reviews,
                  "policy": {"min_sources": 1, "high_confidence_bps": 8000}}
        s.host_error({"op": "bind_execution", "ticket": ticket, "submission_id": submission, "effect_id": "deploy",
                      "intent_digest": INTENT.upper(), "review": review}, "InvalidInput")
        s.host_error({"op": "bind_execution", "ticket": ticket, "submission_id": submission, "effect_id": "deploy",
                      "intent_digest": INTENT, "review": dict(review, reviews=reviews * 129)}, "InvalidInput")
        s.host_error({"op": "bind_execution", "ticket": ticket, "submission_id": submission, "effect_id": "deploy",
                      "intent_digest": INTENT, "review": dict(review, reviews=[])}, "AccessDenied")
        binding = s.host_ok({"op": "bind_execution", "ticket": ticket, "submission_id": submission,
                             "effect_id": "deploy", "intent_digest": INTENT, "review": review})
        revisions = {src: revision(s.epoch, s.versions[src]) for src in ("src/a", "src/b")}
        self.assertRegex(binding["id"], "^[0-9a-f]{64}$")
        self.assertEqual(binding, {"context_id": context["id"], "effect_id": "deploy", "epoch": s.epoch,
                                   "id": binding["id"], "intent_digest": INTENT, "review_digest": review_digest(review),
                                   "schema": "morix.context-execution-binding.v1", "snapshot_id": snap["id"],
                                   "source_authority_digest": authority(s.epoch, revisions),
                                   "submission_id": submission, "ticket": ticket})
        s.host_error({"op": "bind_execution", "ticket": ticket, "submission_id": submission, "effect_id": "deploy",
                      "intent_digest": INTENT, "review": review}, "Conflict")
        changed = dict(binding, effect_id="deploy-2")
        s.host_error({"op": "take_execution_handoff", "binding": changed, "review": review}, "Stale")
        s.host_ok({"op": "take_execution_handoff", "binding": binding, "review": review},
                  {"binding": binding, "checked": checked})
        s.host_error({"op": "take_execution_handoff", "binding": binding, "review": review}, "Conflict")

        s.host_ok({"op": "close"}, None)
        status, rest, _ = s.b.wait()
        self.assertEqual((status, rest), (0, b""))

    def test_admitted_proposal(self):
        self.run_scenario(admit=True)

    def test_rejected_proposal(self):
        self.run_scenario(admit=False)

    def test_short_lease(self):
        s = Scenario(self)
        s.write("src/a", SRC_A)
        # The lease starts while the broker runs the grant, between these two
        # readings: it ends no earlier than sent + 0.2 s and no later than
        # received + 0.2 s. A request that runs before the first succeeds; a
        # handshake after the second is refused.
        sent = time.monotonic()
        a = s.grant("agent-short", ["src/a"], [], {"max_tokens": 1000}, lease_ms=200)
        received = time.monotonic()
        request = {"query": "apples", "max_tokens": 1000}
        context, rendered, _ = s.expected_compile(a, request)  # the oracle's time is spent before the wait
        time.sleep(max(0.0, sent + 0.1 - time.monotonic()))
        s.request_id += 1
        id_ = s.request_id
        try:
            raw = a.request_raw(a.request_payload({"op": "compile", "request": request}, id_))
        except (AssertionError, EOFError, ConnectionResetError):
            raw = None  # the handshake was refused
        outcome = json.loads(raw)["outcome"] if raw is not None else None
        if (outcome is None or outcome["status"] != "ok") and time.monotonic() >= sent + 0.2:
            self.skipTest("the machine was too slow to answer inside a 200 ms lease")
        self.assertIsNotNone(outcome)
        self.assertEqual(outcome["status"], "ok", outcome)
        ticket = outcome["result"]["ticket"]
        self.assertEqual(raw, ok_envelope(id_, {"context": context, "rendered": rendered, "ticket": ticket}, raw))
        time.sleep(max(0.0, received + 0.4 - time.monotonic()))
        # The lease has ended: the handshake is refused and nothing is sent.
        with a.connect() as sock:
            send_frame(sock, a.hello())
            self.assertTrue(closed_without_reply(sock))


if __name__ == "__main__":
    EXE = exe_from_argv()
    harness.EXE = EXE
    unittest.main()
