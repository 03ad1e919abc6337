"""The review and view commands through the real executable: claim keys, answer
checks, view definitions, view contexts and their revalidation, with every digest
recomputed here from its payload and every result checked in its written form."""
import json
import unittest

import harness
from harness import MALFORMED, canonical, claim_key, doc_digest, draft_id, rendered, snapshot_id, tagged, written

REQUEST_ORDER = ["query", "max_tokens", "reserve_tokens", "required", "allowed", "semantic_candidates",
                 "policy_revision", "max_candidates", "max_blocks", "graph_depth", "evidence_per_term", "excerpt_mode"]

DOCS = [
    ("alpha", "wiki", "The parser reads tokens.\n"),
    ("beta", "wiki", "The parser builds trees.\n"),
    ("gamma", "news", "The parser is slow.\n"),
    ("delta", "news", "The parser is fast.\n"),
    ("notes", "private", "Private parser notes.\n"),
]
# A requires chain alpha -> beta, and a contradicts pair gamma / delta.
LINKS = [("alpha", "beta", "requires"), ("gamma", "delta", "contradicts")]
REQUEST = {"query": "parser", "required": ["alpha", "gamma"]}









def request_payload(request):
    return {k: request[k] for k in REQUEST_ORDER}


def cited_ids(snapshot):
    return {c["node_id"] for b in snapshot["blocks"] for c in b["citations"]}


class Worker(harness.Worker):
    """The worker loaded with this suite's documents and links."""

    def load(self):
        self.ok("init", domain="demo")
        for i, source, text in DOCS:
            self.test.assertIs(self.ok("upsert", document={"id": i, "source": source, "text": text,
                                                            "start_line": 1}), True)
        for a, b, kind in LINKS:
            self.test.assertIs(self.ok("link", **{"from": a, "to": b, "kind": kind}), True)

    def revision(self):
        return self.ok("stats")["revision"]


def run_lines(lines):
    status, out, err = harness.run(b"".join(lines))
    return status, out, err


class ReviewKeys(unittest.TestCase):
    def test_keys_and_refusals(self):
        w = Worker(self)
        w.ok("init", domain="demo")
        snap = "0123456789abcdef" * 4
        claims = [{"text": "say \"hi\"\\\t\u00e9", "citations": ["beta", "alpha", "beta"]},
                  {"text": "abc", "citations": ["alpha", "beta"], "confidence_bps": 0},
                  {"text": "abc", "citations": ["alpha", "beta"], "confidence_bps": None}]
        keys = w.ok("review_keys", draft={"snapshot_id": snap, "claims": claims})
        self.assertEqual(keys, [claim_key(c, snap) for c in claims])
        self.assertEqual(w.ok("review_keys", draft=[snap, []]), [])
        self.assertEqual(w.ok("review_keys", draft={"snapshot_id": snap, "claims": [], "abstain": True}), [])
        # A claim without confidence_bps keys like one with null.
        self.assertEqual(w.ok("review_keys", draft={"snapshot_id": snap, "claims": [
            {"text": "abc", "citations": ["beta", "alpha"]}]}), [keys[2]])
        for bad in ({"snapshot_id": snap, "claims": claims[:1], "abstain": True},
                    {"snapshot_id": snap.upper(), "claims": []},
                    {"snapshot_id": snap[:63], "claims": []},
                    {"snapshot_id": snap, "claims": [claims[1], claims[1]]},
                    {"snapshot_id": snap, "claims": [{"text": "x", "citations": [], "confidence_bps": 10001}]},
                    {"snapshot_id": snap, "claims": [{"text": "\u3000 ", "citations": []}]}):
            self.assertEqual(w.error("review_keys", draft=bad), "InvalidInput", bad)
        # Still running after the refusals.
        self.assertEqual(w.ok("review_keys", draft=[snap, [], False]), [])

    def test_unreadable_drafts_end_the_run(self):
        snap = "a" * 64
        for draft in ({"snapshot_id": snap, "claims": [["t", []]]},
                      {"snapshot_id": snap, "claims": [{"text": "t", "citations": [], "confidence_bps": 65536}]},
                      {"snapshot_id": snap, "claims": [{"text": "t", "citations": [], "confidence_bps": 5.0}]},
                      {"snapshot_id": snap, "claims": [], "abstain": None}):
            status, out, _ = run_lines([harness.line({"id": 1, "command": {"op": "init", "domain": "d"}}),
                                        harness.line({"id": 2, "command": {"op": "review_keys", "draft": draft}}),
                                        harness.line({"id": 3, "command": {"op": "stats"}})])
            self.assertEqual(status, 0)
            self.assertTrue(out.endswith(b"\n" + MALFORMED), (draft, out[-200:]))


class CheckAnswer(unittest.TestCase):
    def setUp(self):
        self.w = Worker(self)
        self.w.load()
        self.snapshot = self.w.ok("compile", request=REQUEST)["snapshot"]
        self.assertEqual(self.snapshot["id"], snapshot_id(self.snapshot))
        self.assertTrue({"alpha", "beta", "gamma", "delta"} <= cited_ids(self.snapshot))

    def draft(self, claims, **kw):
        return {"snapshot_id": self.snapshot["id"], "claims": claims, **kw}

    def key(self, claim):
        return claim_key(claim, self.snapshot["id"])

    def test_worked_example(self):
        c1 = {"text": "The parser reads and builds.", "citations": ["beta", "alpha", "beta"], "confidence_bps": 9000}
        c2 = {"text": "The parser is slow.", "citations": ["gamma", "alpha"]}
        c3 = {"text": "Nothing backs this.", "citations": [], "confidence_bps": 8000}
        c4 = {"text": "Cites outside.", "citations": ["alpha", "nowhere"], "confidence_bps": 100}
        draft = self.draft([c1, c2, c3, c4])
        reviews = [{"claim_key": self.key(c1), "verdict": "supported"},
                   [self.key(c2), {"contradicted": None}, []]]
        result = self.w.ok("check_answer", request=REQUEST, draft=draft, reviews=reviews)
        self.assertEqual(result, {
            "snapshot_id": self.snapshot["id"],
            "draft_id": draft_id(draft),
            "decision": "abstain",
            "claims": [
                # alpha and beta share the source wiki.
                {"claim_key": self.key(c1), "independent_sources": 1, "issues": []},
                # gamma contradicts delta, which the reviewer did not see.
                {"claim_key": self.key(c2), "independent_sources": 2,
                 "issues": ["contradicted", "unreviewed_counterevidence"]},
                {"claim_key": self.key(c3), "independent_sources": 0,
                 "issues": ["uncited", "insufficient_sources", "unreviewed"]},
                {"claim_key": self.key(c4), "independent_sources": 1, "issues": ["invalid_citation", "unreviewed"]},
            ],
            "confident_failures": 1,
            "missing_confidence": 1,
        })
        # Seeing delta clears the counterevidence issue; min_sources 2 then
        # catches the single-source claim.
        reviews[1] = {"claim_key": self.key(c2), "verdict": "supported", "reviewed_counterevidence": ["delta"]}
        result = self.w.ok("check_answer", request=REQUEST, draft=self.draft([c1, c2]), reviews=reviews,
                           policy={"min_sources": 2})
        self.assertEqual([c["issues"] for c in result["claims"]], [["insufficient_sources"], []])
        self.assertEqual(result["draft_id"], draft_id(self.draft([c1, c2])))

    def test_release_and_abstain(self):
        c1 = {"text": "The parser reads tokens.", "citations": ["alpha"], "confidence_bps": 9900}
        review = [{"claim_key": self.key(c1), "verdict": "supported"}]
        released = self.w.ok("check_answer", request=REQUEST, draft=self.draft([c1]), reviews=review)
        self.assertEqual((released["decision"], released["confident_failures"], released["missing_confidence"]),
                         ("release", 0, 0))
        empty = self.w.ok("check_answer", request=REQUEST, draft=self.draft([]), reviews=[])
        self.assertEqual(empty, {"snapshot_id": self.snapshot["id"], "draft_id": draft_id(self.draft([])),
                                 "decision": "release", "claims": [], "confident_failures": 0,
                                 "missing_confidence": 0})
        abstained = self.w.ok("check_answer", request=REQUEST, draft=self.draft([], abstain=True), reviews=[])
        self.assertEqual((abstained["decision"], abstained["claims"], abstained["draft_id"]),
                         ("abstain", [], draft_id(self.draft([], abstain=True))))

    def test_policy_forms(self):
        c1 = {"text": "The parser reads tokens.", "citations": ["alpha"], "confidence_bps": 8000}
        draft = self.draft([c1])
        with_default = self.w.ok("check_answer", request=REQUEST, draft=draft, reviews=[])
        self.assertEqual(with_default["confident_failures"], 1)  # unreviewed, at 8000
        i = self.w.next_id
        self.w.next_id += 1
        # The array form may stop before the policy.
        self.w.p.stdin.write(harness.line({"id": i, "command": ["check_answer", REQUEST, draft, []]}))
        self.w.p.stdin.flush()
        self.assertEqual(json.loads(self.w.p.stdout.readline())["result"], with_default)
        self.assertEqual(self.w.ok("check_answer", request=REQUEST, draft=draft, reviews=[], policy=[]),
                         with_default)
        lowered = self.w.ok("check_answer", request=REQUEST, draft=draft, reviews=[], policy=[1, 8001])
        self.assertEqual(lowered["confident_failures"], 0)
        for policy in ({"min_sources": 0}, {"min_sources": 5}, {"high_confidence_bps": 10001}):
            self.assertEqual(self.w.error("check_answer", request=REQUEST, draft=draft, reviews=[], policy=policy),
                             "InvalidInput", policy)
        self.assertTrue(self.w.ok("check_answer", request=REQUEST, draft=draft, reviews=[],
                                  policy={"min_sources": 4, "high_confidence_bps": 10000}))

    def test_failures_in_step_order(self):
        c1 = {"text": "The parser reads tokens.", "citations": ["alpha"]}
        good = [{"claim_key": self.key(c1), "verdict": "supported"}]
        unknown_required = {"query": "parser", "required": ["missing"]}
        self.assertEqual(self.w.error("check_answer", request=unknown_required, draft=self.draft([c1]), reviews=good),
                         "RequiredUnavailable")
        # The draft and reviews are checked before anything is compiled.
        bad_draft = {"snapshot_id": "A" * 64, "claims": [c1]}
        self.assertEqual(self.w.error("check_answer", request=unknown_required, draft=bad_draft, reviews=[]),
                         "InvalidInput")
        stray = [{"claim_key": "0" * 64, "verdict": "supported"}]
        self.assertEqual(self.w.error("check_answer", request=unknown_required, draft=self.draft([c1]),
                                      reviews=stray), "InvalidInput")
        other = {"snapshot_id": "f" * 64, "claims": [c1]}
        self.assertEqual(self.w.error("check_answer", request=REQUEST, draft=other, reviews=[]), "BaseMismatch")
        not_cited = [{"claim_key": self.key(c1), "verdict": "supported", "reviewed_counterevidence": ["notes2"]}]
        self.assertEqual(self.w.error("check_answer", request=REQUEST, draft=self.draft([c1]), reviews=not_cited),
                         "InvalidInput")
        self.assertEqual(self.w.ok("check_answer", request=REQUEST, draft=self.draft([c1]), reviews=good)["decision"],
                         "release")
        # Any change to the graph gives the request another snapshot id.
        self.assertIs(self.w.ok("upsert", document={"id": "extra", "source": "private", "text": "Unrelated.\n",
                                                     "start_line": 1}), True)
        self.assertEqual(self.w.error("check_answer", request=REQUEST, draft=self.draft([c1]), reviews=good),
                         "BaseMismatch")

    def test_null_policy_is_unreadable(self):
        status, out, _ = run_lines([
            harness.line({"id": 1, "command": {"op": "init", "domain": "d"}}),
            harness.line({"id": 2, "command": {"op": "check_answer", "request": REQUEST,
                                               "draft": ["a" * 64, []], "reviews": [], "policy": None}}),
            harness.line({"id": 3, "command": {"op": "stats"}})])
        self.assertEqual(status, 0)
        self.assertTrue(out.endswith(b"}\n" + MALFORMED), out[-200:])


SPEC = {"id": "agent", "allowed_sources": ["wiki", "news", "wiki"], "writable_sources": ["news"],
        "policy_revision": "pol-1"}
VIEW_REQUEST = {"query": "parser", "required": ["alpha"]}


class Views(unittest.TestCase):
    def setUp(self):
        self.w = Worker(self)
        self.w.load()
        self.handle = self.w.ok("define_view", spec=SPEC)
        self.assertEqual(self.handle, {"generation": 1, "id": "agent"})

    def scope(self, handle, docs, links, authority=None):
        visible = sorted((i, s, t) for i, s, t in docs if s in ("wiki", "news"))
        payload = ["demo", {"id": handle["id"], "generation": handle["generation"]},
                   {"id": "agent", "allowed_sources": ["news", "wiki"], "writable_sources": ["news"],
                    "policy_revision": "pol-1"},
                   [[i, doc_digest(i, s, t)] for i, s, t in visible],
                   [[i, links[i]] for i, _, _ in visible if i in links]]
        return tagged("morix.context-view-scope.v1", canonical(payload))

    def compile_view(self, request=VIEW_REQUEST, handle=None):
        return self.w.ok("compile_view", view=handle or self.handle, request=request)

    def test_compile_view_digests(self):
        result = self.compile_view()
        context, snap = result["context"], result["context"]["snapshot"]
        links = {"alpha": [["requires", "beta"]], "delta": [["contradicts", "gamma"]],
                 "gamma": [["contradicts", "delta"]]}
        scope = self.scope(self.handle, DOCS, links)
        self.assertEqual(context["scope_id"], scope)
        self.assertEqual(context["view"], self.handle)
        self.assertEqual(snap["policy_revision"], scope)
        self.assertEqual(snap["id"], snapshot_id(snap))
        self.assertEqual(result["rendered"], rendered(snap))
        # The caller's request, defaults filled in, still without `allowed`.
        self.assertEqual(context["request"], {"query": "parser", "max_tokens": 4096, "reserve_tokens": 0,
                                              "required": ["alpha"], "allowed": None, "semantic_candidates": [],
                                              "policy_revision": "local-owner.v1", "max_candidates": 256,
                                              "max_blocks": 16, "graph_depth": 2, "evidence_per_term": 1,
                                              "excerpt_mode": "full"})
        self.assertEqual(context["id"], tagged("morix.context-view.v1", canonical(
            [{"id": "agent", "generation": 1}, request_payload(context["request"]), scope, snap["id"]])))
        self.assertTrue({"alpha", "beta"} <= cited_ids(snap))
        self.assertNotIn("notes", cited_ids(snap))
        self.assertEqual(self.compile_view(), result)

    def test_explain_and_check_view_answer(self):
        context = self.compile_view()["context"]
        snap = context["snapshot"]
        revision = self.w.revision()
        explanation = self.w.ok("explain_view", view=self.handle, context=context)
        self.assertEqual(explanation["snapshot_id"], snap["id"])
        self.assertEqual(explanation["checked_graph_revision"], revision)
        self.assertEqual(explanation["request_id"], tagged("morix.context-explanation-request.v1",
                                                           canonical(request_payload(context["request"]))))
        self.assertEqual(explanation["steps"][0], {"root_id": "alpha", "added_ids": ["alpha", "beta"],
                                                   "signals": ["required"]})

        claim = {"text": "The parser reads tokens.", "citations": ["alpha"], "confidence_bps": 7000}
        draft = {"snapshot_id": snap["id"], "claims": [claim]}
        reviews = [{"claim_key": claim_key(claim, snap["id"]), "verdict": "supported"}]
        result = self.w.ok("check_view_answer", view=self.handle, context=context, draft=draft, reviews=reviews)
        self.assertEqual(result, {"context_id": context["id"], "checked_graph_revision": revision, "assessment": {
            "snapshot_id": snap["id"], "draft_id": draft_id(draft), "decision": "release",
            "claims": [{"claim_key": reviews[0]["claim_key"], "independent_sources": 1, "issues": []}],
            "confident_failures": 0, "missing_confidence": 0}})
        # A draft of another snapshot, and a bad review first.
        other = {"snapshot_id": "e" * 64, "claims": [claim]}
        self.assertEqual(self.w.error("check_view_answer", view=self.handle, context=context, draft=other,
                                      reviews=[]), "BaseMismatch")
        self.assertEqual(self.w.error("check_view_answer", view=self.handle, context=context, draft=other,
                                      reviews=reviews + reviews), "InvalidInput")

        # A change the view cannot see moves the revision, not the scope or the
        # selection: the context still holds.
        self.assertEqual(self.w.ok("replace_source", source="private", documents=[
            {"id": "notes", "source": "private", "text": "Other private notes.\n", "start_line": 1}])["replaced"], 1)
        later = self.w.ok("check_view_answer", view=self.handle, context=context, draft=draft, reviews=reviews)
        self.assertEqual(later["checked_graph_revision"], revision + 1)
        self.assertEqual(later["assessment"], result["assessment"])
        self.assertEqual(self.w.ok("explain_view", view=self.handle, context=context)["checked_graph_revision"],
                         revision + 1)

        # A visible change moves the scope.
        self.assertIs(self.w.ok("link", **{"from": "beta", "to": "notes", "kind": "related"}), True)
        self.assertEqual(self.w.error("explain_view", view=self.handle, context=context), "BaseMismatch")
        self.assertEqual(self.w.error("check_view_answer", view=self.handle, context=context, draft=draft,
                                      reviews=reviews), "BaseMismatch")

    def test_tampered_and_foreign_contexts(self):
        context = self.compile_view()["context"]
        tampered = dict(context, scope_id="0" * 64)
        self.assertEqual(self.w.error("explain_view", view=self.handle, context=tampered), "Integrity")
        tampered = dict(context, request=dict(context["request"], max_blocks=15))
        self.assertEqual(self.w.error("explain_view", view=self.handle, context=tampered), "Integrity")
        # Defaults left out read back as the same request.
        short = dict(context, request={"query": "parser", "required": ["alpha"]})
        self.assertTrue(self.w.ok("explain_view", view=self.handle, context=short))
        foreign = dict(context, view={"id": "agent", "generation": 7})
        self.assertEqual(self.w.error("explain_view", view=self.handle, context=foreign), "BaseMismatch")

    def test_required_outside_the_view(self):
        self.assertEqual(self.w.error("compile_view", view=self.handle, request={"query": "parser",
                                                                                 "required": ["notes"]}),
                         "RequiredUnavailable")
        # An allowed set naming invisible ids loses them silently.
        result = self.compile_view({"query": "parser", "allowed": ["notes", "alpha", "beta"]})
        self.assertEqual(result["context"]["request"]["allowed"], ["alpha", "beta", "notes"])
        self.assertTrue(cited_ids(result["context"]["snapshot"]) <= {"alpha", "beta"})

    def test_redefinition_and_revocation(self):
        context = self.compile_view()["context"]
        second = self.w.ok("define_view", spec=SPEC)
        self.assertEqual(second, {"generation": 2, "id": "agent"})
        self.assertEqual(self.w.error("compile_view", view=self.handle, request=VIEW_REQUEST), "RequiredUnavailable")
        self.assertEqual(self.w.error("explain_view", view=self.handle, context=context), "RequiredUnavailable")
        self.assertEqual(self.w.error("explain_view", view=second, context=context), "BaseMismatch")
        fresh = self.compile_view(handle=second)["context"]
        self.assertNotEqual(fresh["scope_id"], context["scope_id"])
        self.assertEqual(self.w.ok("define_view", spec=["other", [], [], "p"]), {"generation": 3, "id": "other"})
        self.assertIs(self.w.ok("revoke_view", view_id="agent"), True)
        self.assertIs(self.w.ok("revoke_view", view_id="agent"), False)
        self.assertIs(self.w.ok("revoke_view", view_id="never defined"), False)
        self.assertEqual(self.w.error("compile_view", view=second, request=VIEW_REQUEST), "RequiredUnavailable")
        self.assertEqual(self.w.ok("define_view", spec=SPEC), {"generation": 4, "id": "agent"})
        for spec in (dict(SPEC, writable_sources=["private"]), dict(SPEC, id="a b"),
                     dict(SPEC, policy_revision=""), dict(SPEC, allowed_sources=["tab\there"])):
            self.assertEqual(self.w.error("define_view", spec=spec), "InvalidInput", spec)

    def test_replace_view_source(self):
        revision = self.w.revision()
        news = [{"id": "gamma", "source": "news", "text": "The parser is slow.\n", "start_line": 1},
                {"id": "epsilon", "source": "news", "text": "The parser is new.\n", "start_line": 1}]
        for source, docs in (("wiki", []),  # allowed, not writable
                             ("private", []),
                             ("news", [{"id": "alpha", "source": "news", "text": "Taken.\n", "start_line": 1}]),
                             ("news", [{"id": "fresh", "source": "wiki", "text": "Elsewhere.\n", "start_line": 1}])):
            self.assertEqual(self.w.error("replace_view_source", view=self.handle, source=source, documents=docs),
                             "RequiredUnavailable", (source, docs))
        self.assertEqual(self.w.error("replace_view_source", view={"id": "agent", "generation": 2}, source="news",
                                      documents=news), "RequiredUnavailable")
        self.assertEqual(self.w.revision(), revision)
        self.assertEqual(self.w.error("replace_view_source", view=self.handle, source="news", documents=[
            {"id": "blank", "source": "news", "text": " \n", "start_line": 1}]), "InvalidInput")
        summary = self.w.ok("replace_view_source", view=self.handle, source="news", documents=news)
        self.assertEqual(summary, {"inserted": 1, "removed": 1, "replaced": 0, "revision": revision + 1,
                                   "unchanged": 1})
        emptied = self.w.ok("replace_view_source", view=self.handle, source="news", documents=[])
        self.assertEqual(emptied, {"inserted": 0, "removed": 2, "replaced": 0, "revision": revision + 2,
                                   "unchanged": 0})


if __name__ == "__main__":
    harness.setup_from_argv()
    unittest.main(verbosity=2)
