"""The graph and context commands through the real executable: result shapes,
exact bytes where the result is fixed, digests recomputed from their payloads."""
import unittest

import harness
from harness import TOKENIZER, canonical, rendered, snapshot_id, tagged

INIT = {"id": 1, "command": {"op": "init", "domain": "demo"}}
INIT_RESULT = (b'{"id":1,"ok":true,"result":{"capabilities":["context_graph.v1","source_replace.v1",'
               b'"snapshot_integrity.v1","answer_review.v1","context_views.v1","selection_explanation.v1",'
               b'"document_boundaries.v1"],"core_version":"0.14.0","max_frame_bytes":33554432,'
               b'"max_response_bytes":67108864,"protocol":"morix.context-worker.v1","tokenizer":"' +
               TOKENIZER.encode() + b'"}}\n')
EMPTY_STATS = {"cache": {"entries": 0, "hits": 0, "misses": 0, "text_bytes": 0}, "documents": 0, "revision": 0}


def cmd(i, op, **fields):
    return {"id": i, "command": {"op": op, **fields}}


def doc(i, text, source="src/a", start=1):
    return {"id": i, "source": source, "text": text, "start_line": start}




def run(*requests):
    status, responses, out, err = harness.session([INIT, *requests])
    if status != 0 or err:
        raise AssertionError((status, err, out[-400:]))
    return responses[1:]


def ok(response):
    if response.get("ok") is not True:
        raise AssertionError(response)
    return response["result"]






class Init(unittest.TestCase):
    def test_result_and_stats(self):
        status, out, err = harness.run(harness.line(INIT) + harness.line(cmd(2, "stats")))
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(out, INIT_RESULT + b'{"id":2,"ok":true,"result":{"cache":{"entries":0,"hits":0,"misses":0,'
                                            b'"text_bytes":0},"documents":0,"revision":0}}\n')

    def test_checks_and_repeats(self):
        d256 = "\u00e9" * 128  # 256 bytes of two-byte characters
        status, responses, out, _ = harness.session([
            cmd(1, "init", domain="x" * 257),
            cmd(2, "init", domain="\u00e9" * 129),
            cmd(3, "init", domain=""),
            cmd(4, "init", domain="d", limits={"max_edges": 0}),
            cmd(5, "init", domain=d256, limits={"cache_entries": 0, "cache_text_bytes": 0}),
            cmd(6, "upsert", document=doc("a", "hello world")),
            cmd(7, "init", domain="d"),
            cmd(8, "stats")])
        self.assertEqual(status, 0)
        for r in responses[:4]:
            self.assertEqual(r["error"], "InvalidInput")
        self.assertTrue(responses[4]["ok"])
        self.assertEqual(responses[6], {"error": "InvalidInput", "id": 7, "ok": False})
        self.assertEqual(responses[7]["result"]["documents"], 1)

    def test_array_form_and_null_limits(self):
        status, responses, _, _ = harness.session([[1, ["init", "d", [None, 5]]], cmd(2, "stats")])
        self.assertTrue(responses[0]["ok"])
        self.assertEqual(responses[1]["result"], EMPTY_STATS)


class GraphCommands(unittest.TestCase):
    def test_upsert_remove_and_stats(self):
        a = doc("a", "alpha beta\n")
        r = run(cmd(2, "upsert", document=a), cmd(3, "upsert", document=a), cmd(4, "stats"),
                cmd(5, "remove", node_id="zzz"), cmd(6, "remove", node_id=""), cmd(7, "stats"),
                cmd(8, "upsert", document=doc("b", "   \t")), cmd(9, "remove", node_id="a"), cmd(10, "stats"))
        self.assertEqual([x.get("result") for x in r[:2]], [True, False])
        self.assertEqual(ok(r[2])["revision"], 1)
        self.assertEqual([ok(r[3]), ok(r[4])], [False, False])
        self.assertEqual(ok(r[5])["revision"], 1)
        self.assertEqual(r[6], {"error": "InvalidInput", "id": 8, "ok": False})
        self.assertIs(ok(r[7]), True)
        self.assertEqual((ok(r[8])["documents"], ok(r[8])["revision"]), (0, 2))

    def test_replace_source_summaries(self):
        docs = [doc("a", "one"), doc("b", "two"), doc("c", "three")]
        r = run(cmd(2, "replace_source", source="src/a", documents=docs),
                cmd(3, "replace_source", source="src/a", documents=docs),
                cmd(4, "replace_source", source="src/a", documents=[docs[0], doc("b", "changed"), doc("d", "new")]),
                cmd(5, "replace_source", source="src/a", documents=[doc("x", "other", source="src/b")]),
                cmd(6, "replace_source", source="src/a", documents=[]))
        self.assertEqual(ok(r[0]), {"inserted": 3, "removed": 0, "replaced": 0, "revision": 1, "unchanged": 0})
        self.assertEqual(ok(r[1]), {"inserted": 0, "removed": 0, "replaced": 0, "revision": 1, "unchanged": 3})
        self.assertEqual(ok(r[2]), {"inserted": 1, "removed": 1, "replaced": 1, "revision": 2, "unchanged": 1})
        self.assertEqual(r[3]["error"], "InvalidInput")
        self.assertEqual(ok(r[4]), {"inserted": 0, "removed": 3, "replaced": 0, "revision": 3, "unchanged": 0})
        # The summary's keys are written sorted.
        status, out, _ = harness.run(harness.line(INIT) + harness.line(cmd(2, "replace_source", source="s",
                                                                             documents=[])))
        self.assertTrue(out.endswith(b'{"id":2,"ok":true,"result":{"inserted":0,"removed":0,"replaced":0,'
                                     b'"revision":0,"unchanged":0}}\n'))

    def test_links(self):
        r = run(cmd(2, "upsert", document=doc("a", "x")), cmd(3, "upsert", document=doc("b", "y")),
                cmd(4, "link", **{"from": "a", "to": "b", "kind": "requires"}),
                cmd(5, "link", **{"from": "a", "to": "b", "kind": {"requires": None}}),
                cmd(6, "link", **{"from": "a", "to": "a", "kind": "related"}),
                cmd(7, "link", **{"from": "a", "to": "nope", "kind": "related"}),
                cmd(8, "link", **{"from": "a", "to": "b", "kind": "contradicts"}),
                cmd(9, "unlink", **{"from": "b", "to": "a", "kind": "contradicts"}),
                cmd(10, "unlink", **{"from": "a", "to": "b", "kind": "contradicts"}),
                cmd(11, "unlink", **{"from": "q", "to": "r", "kind": "supports"}),
                cmd(12, "stats"))
        self.assertEqual([x.get("result", x.get("error")) for x in r[2:10]],
                         [True, False, "InvalidInput", "InvalidInput", True, True, False, False])
        self.assertEqual(ok(r[10])["revision"], 5)

    def test_chunks(self):
        text = "".join(f"line {i}\n" for i in range(1, 8))
        d = doc("guide", text, source="docs/guide.md")
        r = run(cmd(2, "chunks", document=d, max_lines=3, overlap_lines=1),
                cmd(3, "chunks", document=d, max_lines=3, overlap_lines=0),
                cmd(4, "chunks_at_lines", document=d, starts=[3]),
                cmd(5, "chunks", document=d, max_lines=3, overlap_lines=3),
                cmd(6, "chunks_at_lines", document=d, starts=[1]),
                cmd(7, "stats"))
        lines = text.splitlines(keepends=True)
        self.assertEqual(ok(r[0]), [
            {"id": "guide:L1", "source": "docs/guide.md", "start_line": 1, "text": "".join(lines[0:3])},
            {"id": "guide:L3", "source": "docs/guide.md", "start_line": 3, "text": "".join(lines[2:5])},
            {"id": "guide:L5", "source": "docs/guide.md", "start_line": 5, "text": "".join(lines[4:7])}])
        self.assertEqual([c["id"] for c in ok(r[1])], ["guide:L1", "guide:L4", "guide:L7"])
        self.assertEqual([c["text"] for c in ok(r[2])], ["".join(lines[0:2]), "".join(lines[2:])])
        self.assertEqual([r[3]["error"], r[4]["error"]], ["InvalidInput", "InvalidInput"])
        self.assertEqual(ok(r[5]), EMPTY_STATS)

    def test_chunks_too_large_to_answer_end_quietly(self):
        # 8192 lines of 2 KiB with windows of 4096 overlapping by 4094: 2049
        # chunks of about 8 MiB, far over the response limit.
        text = ("x" * 2047 + "\n") * 8192
        big = cmd(3, "chunks", document=doc("big", text), max_lines=4096, overlap_lines=4094)
        status, out, err = harness.run(harness.line(INIT) + harness.line(cmd(2, "stats")) + harness.line(big) +
                                       harness.line(cmd(4, "stats")), timeout=60)
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(out.count(b"\n"), 2)

    def test_clear_cache(self):
        r = run(cmd(2, "upsert", document=doc("a", "alpha")),
                cmd(3, "compile", request={"query": "alpha"}), cmd(4, "clear_cache"), cmd(5, "stats"))
        self.assertIsNone(ok(r[2]))
        self.assertEqual(ok(r[3]), {"cache": {"entries": 0, "hits": 0, "misses": 0, "text_bytes": 0},
                                    "documents": 1, "revision": 1})


CORPUS = [
    doc("cfg", "pub struct ParseConfig {\n    strict: bool,\n}\n", source="src/config.rs"),
    doc("main", "fn main() {\n    let c = ParseConfig::default();\n    run(c);\n}\n", source="src/main.rs"),
    doc("notes", "Parsing the config is strict by default.\nSee the README.\n", source="docs/notes.md", start=10),
]


def loaded(*requests):
    setup = [cmd(90 + i, "upsert", document=d) for i, d in enumerate(CORPUS)]
    setup.append(cmd(95, "link", **{"from": "main", "to": "cfg", "kind": "requires"}))
    return run(*setup, *requests)[len(setup):]


class ContextCommands(unittest.TestCase):
    def test_compile_then_verify(self):
        request = {"query": "parse config strict", "max_tokens": 2000}
        compiled, = loaded(cmd(2, "compile", request=request))
        result = ok(compiled)
        s = result["snapshot"]
        self.assertEqual(s["id"], snapshot_id(s))
        self.assertEqual(result["rendered"], rendered(s))
        self.assertEqual((s["domain"], s["policy_revision"], s["tokenizer"], s["graph_revision"]),
                         ("demo", "local-owner.v1", TOKENIZER, 4))
        self.assertEqual(s["stats"]["selected_blocks"], len(s["blocks"]))
        self.assertEqual(s["stats"]["available_tokens"], 2000)
        self.assertEqual(s["stats"]["documents"], 3)
        self.assertEqual(list(s.keys()), ["blocks", "domain", "graph_revision", "id", "policy_revision", "stats",
                                          "tokenizer"])
        verified, tampered, explained = loaded(
            cmd(3, "verify", snapshot=s), cmd(4, "verify", snapshot={**s, "id": ("0" if s["id"][0] != "0" else "1")
                                                                      + s["id"][1:]}),
            cmd(5, "explain", request=request, snapshot=s))
        self.assertEqual(ok(verified), result)
        self.assertEqual(tampered["error"], "Integrity")
        e = ok(explained)
        canonical_request = canonical({"query": "parse config strict", "max_tokens": 2000, "reserve_tokens": 0,
                                       "required": [], "allowed": None, "semantic_candidates": [],
                                       "policy_revision": "local-owner.v1", "max_candidates": 256,
                                       "max_blocks": 16, "graph_depth": 2, "evidence_per_term": 1,
                                       "excerpt_mode": "full"})
        self.assertEqual(e["request_id"], tagged("morix.context-explanation-request.v1", canonical_request))
        self.assertEqual((e["schema"], e["snapshot_id"], e["checked_graph_revision"], e["tokenizer"]),
                         ("morix.context-selection-explanation.v1", s["id"], 4, TOKENIZER))
        self.assertEqual(sum(len(step["added_ids"]) for step in e["steps"]), s["stats"]["selected_sources"])

    def test_explain_after_a_graph_change(self):
        request = {"query": "parse config"}
        first, = loaded(cmd(2, "compile", request=request))
        s = ok(first)["snapshot"]
        r = loaded(cmd(3, "upsert", document=CORPUS[0]),  # identical: the graph does not change
                   cmd(4, "explain", request=request, snapshot=s),
                   cmd(5, "upsert", document=doc("other", "unrelated words")),
                   cmd(6, "explain", request=request, snapshot=s),
                   cmd(7, "verify", snapshot=s))
        self.assertIs(ok(r[0]), False)
        self.assertEqual(ok(r[1])["snapshot_id"], s["id"])
        self.assertEqual(r[3]["error"], "BaseMismatch")
        self.assertTrue(r[4]["ok"])

    def test_required_roots_over_the_budget(self):
        r = loaded(cmd(2, "compile", request={"required": ["main"], "max_tokens": 10}),
                   cmd(3, "compile", request={"required": ["nope"]}),
                   cmd(4, "compile", request={"query": " \t"}),
                   cmd(5, "stats"))
        self.assertEqual([r[0]["error"], r[1]["error"], r[2]["error"]],
                         ["BudgetUnsatisfiable", "RequiredUnavailable", "InvalidInput"])
        self.assertEqual(ok(r[3])["revision"], 4)

    def test_prompt_round_trip(self):
        compiled, = loaded(cmd(2, "compile", request={"query": "parse config strict", "max_blocks": 3}))
        s = ok(compiled)["snapshot"]
        r = loaded(cmd(3, "prompt_view", snapshot=s, max_tokens=1000))
        p = ok(r[0])
        self.assertEqual(list(p.keys()), ["citations", "id", "max_tokens", "rendered", "rendered_tokens", "schema",
                                          "snapshot_id", "tokenizer"])
        self.assertEqual((p["schema"], p["snapshot_id"], p["max_tokens"]), ("morix.context-prompt.v1", s["id"], 1000))
        labels = [f"c{n}" for n in range(1, len(s["blocks"]) + 1)]
        self.assertEqual(sorted(p["citations"]), sorted(labels))
        later = loaded(cmd(4, "verify_prompt", snapshot=s, prompt=p),
                       *[cmd(5 + n, "resolve_citation", snapshot=s, prompt=p, reference=label)
                         for n, label in enumerate(labels)],
                       cmd(50, "resolve_citation", snapshot=s, prompt=p, reference="c0"),
                       cmd(51, "verify_prompt", snapshot=s, prompt={**p, "rendered_tokens": p["rendered_tokens"] + 1}),
                       cmd(52, "prompt_view", snapshot=s, max_tokens=0))
        self.assertEqual(ok(later[0]), p)
        for n, label in enumerate(labels):
            self.assertEqual(ok(later[1 + n]), s["blocks"][n]["citations"])
        self.assertEqual([x["error"] for x in later[-3:]], ["InvalidInput", "Integrity", "InvalidInput"])

    def test_delta_round_trip(self):
        a, b = loaded(cmd(2, "compile", request={"query": "parse config"}),
                      cmd(3, "compile", request={"query": "strict readme", "max_blocks": 4}))
        base, target = ok(a)["snapshot"], ok(b)["snapshot"]
        r = loaded(cmd(4, "delta", base=base, target=target), cmd(5, "delta", base=base, target=base))
        d, same = ok(r[0]), ok(r[1])
        self.assertEqual(list(d.keys()), ["added", "base_id", "graph_revision", "order", "stats", "target_id"])
        self.assertEqual(same["added"], [])
        applied = loaded(cmd(6, "apply_delta", base=base, delta=d), cmd(7, "apply_delta", base=base, delta=same),
                         cmd(8, "apply_delta", base=target, delta=d))
        self.assertEqual(ok(applied[0])["snapshot"], target)
        self.assertEqual(ok(applied[1])["snapshot"], base)
        self.assertEqual(applied[2]["error"], "BaseMismatch")


if __name__ == "__main__":
    harness.setup_from_argv()
    unittest.main(verbosity=2)
