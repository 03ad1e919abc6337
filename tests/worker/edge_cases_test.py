"""Edge cases of the worker seen from its standard streams: framing and
response limits, lines that end the run, the order in which failures are
reported when several rules are broken, the token-count cache counters after
each kind of command, and that a failed command leaves the state as it was.

Expected values are worked out here: digests from their canonical payloads,
and token counts from a small independent o200k_base counter (the published
rank table and pre-splitting pattern, merged pair by pair) used only on ASCII
and Latin text."""
import base64
import fcntl
import functools
import hashlib
import json
import os
import subprocess
import time
import unittest

import harness
from harness import CITATION_ORDER, MALFORMED, STATS_ORDER, TOKENIZER, canonical, tagged, written

import re

RESPONSE_LIMIT = 67108864
U64_MAX = 18446744073709551615
RANKS_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "third_party", "o200k_base",
                          "o200k_base.tiktoken")

# --- Independent token counter ------------------------------------------------

_PATTERN = None
_RANKS = None


# The o200k_base pre-splitting pattern restricted to ASCII text, where its
# Unicode classes reduce to these ranges (letters A-Z and a-z, digits, and
# the White_Space characters tab to carriage return and space).
_WS = "\t\n\x0b\x0c\r "


def _load_counter():
    global _PATTERN, _RANKS
    if _PATTERN is None:
        _PATTERN = re.compile("|".join([
            r"[^\r\nA-Za-z0-9]?[A-Z]*[a-z]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?",
            r"[^\r\nA-Za-z0-9]?[A-Z]+[a-z]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?",
            r"[0-9]{1,3}", f" ?[^{_WS}A-Za-z0-9]+[\\r\\n/]*", f"[{_WS}]*[\\r\\n]+", f"[{_WS}]+(?![^{_WS}])",
            f"[{_WS}]+"]))
        ranks = {}
        with open(RANKS_PATH, "rb") as f:
            for row in f:
                token, rank = row.split()
                ranks[base64.b64decode(token)] = int(rank)
        _RANKS = ranks


@functools.lru_cache(maxsize=None)
def _piece_tokens(piece):
    if piece in _RANKS:
        return 1
    parts = [bytes([b]) for b in piece]
    while len(parts) > 1:
        best = None
        for i in range(len(parts) - 1):
            rank = _RANKS.get(parts[i] + parts[i + 1])
            if rank is not None and (best is None or rank < best[0]):
                best = (rank, i)
        if best is None:
            break
        i = best[1]
        parts[i:i + 2] = [parts[i] + parts[i + 1]]
    return len(parts)


def tokens(text):
    assert text.isascii(), "the test counter knows ASCII classes only"
    _load_counter()
    return sum(_piece_tokens(piece.encode()) for piece in _PATTERN.findall(text))


needs_counter = unittest.skipUnless(os.path.exists(RANKS_PATH), "needs the rank table")

# --- Canonical forms and digests --------------------------------------------


def escape(text):
    """A JSON string as the worker writes it, byte for byte."""
    out = ['"']
    for ch in text:
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch in "\b\t\n\f\r":
            out.append({"\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)





def doc(i, text, source="src", start=1):
    return {"id": i, "source": source, "text": text, "start_line": start}


def doc_digest(d):
    return tagged("morix.document.v1", canonical({k: d[k] for k in ("id", "source", "text", "start_line")}))


def line_count(text):
    return text.count("\n") + (0 if text.endswith("\n") else 1)


def cite(node, source="src", start=1, end=None, digest=None):
    return {"node_id": node, "source": source, "document_digest": digest or hashlib.sha256(node.encode()).hexdigest(),
            "start_line": start, "end_line": start if end is None else end}


def full_citation(d):
    return cite(d["id"], d["source"], d["start_line"], d["start_line"] + line_count(d["text"]) - 1, doc_digest(d))


def block(text, *citations):
    return {"text": text, "citations": list(citations)}


def canonical_block(b):
    return {"text": b["text"], "citations": [{k: c[k] for k in CITATION_ORDER} for c in b["citations"]]}


def block_digest(b):
    return tagged("morix.evidence-block.v1", canonical(canonical_block(b)))


def render_evidence(blocks):
    return "\n".join(canonical({"sources": [[c["node_id"], c["source"], c["start_line"], c["end_line"]]
                                            for c in b["citations"]], "text": b["text"]}).decode() for b in blocks)


def seal(s):
    return tagged("morix.context-snapshot.v1", canonical(
        [s["domain"], s["policy_revision"], s["tokenizer"], s["graph_revision"],
         [canonical_block(b) for b in s["blocks"]], {k: s["stats"][k] for k in STATS_ORDER}]))


def snapshot(blocks, domain="demo", policy="local-owner.v1", revision=0, available=4096, **counters):
    """A sealed snapshot that passes verification."""
    stats = {k: 0 for k in STATS_ORDER}
    stats.update(selected_blocks=len(blocks), available_tokens=available,
                 selected_sources=len({c["node_id"] for b in blocks for c in b["citations"]}),
                 rendered_tokens=tokens(render_evidence(blocks)))
    stats.update(counters)
    s = {"id": "", "domain": domain, "policy_revision": policy, "tokenizer": TOKENIZER, "graph_revision": revision,
         "blocks": blocks, "stats": stats}
    s["id"] = seal(s)
    return s


def prompt_lines(s):
    lines = []
    for n, b in enumerate(s["blocks"], 1):
        ranges = sorted({(c["source"], c["start_line"], c["end_line"]) for c in b["citations"]})
        lines.append(canonical({"cite": f"c{n}", "sources": [list(r) for r in ranges], "text": b["text"]}).decode())
    return "\n".join(lines)


def expected_prompt(s, max_tokens):
    rendered = prompt_lines(s)
    citations = {f"c{n}": b["citations"] for n, b in enumerate(s["blocks"], 1)}
    p = {"schema": "morix.context-prompt.v1", "id": "", "snapshot_id": s["id"], "tokenizer": TOKENIZER,
         "rendered": rendered, "rendered_tokens": tokens(rendered), "max_tokens": max_tokens,
         "citations": {k: [{f: c[f] for f in CITATION_ORDER} for c in citations[k]] for k in sorted(citations)}}
    p["id"] = tagged("morix.context-prompt.v1", canonical(p))
    return p


def cmd(i, op, **fields):
    return {"id": i, "command": {"op": op, **fields}}


def responses(out):
    # Split on line feeds only: results may hold U+2028, which is written raw.
    return [json.loads(l) for l in out.split(b"\n") if l]


class Worker:
    """One worker process, driven a line at a time."""

    def __init__(self, test, domain="demo", **limits):
        self.test = test
        self.p = subprocess.Popen([harness.EXE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        self.next_id = 1
        test.addCleanup(self.close)
        if domain is not None:
            self.ok("init", domain=domain, **({"limits": limits} if limits else {}))

    def close(self):
        if self.p.poll() is None:
            self.p.stdin.close()
            self.p.wait(timeout=120)
        self.p.stdout.close()
        self.p.stderr.close()

    def send(self, op, **fields):
        """The response object, with its written bytes checked for sorted keys."""
        i = self.next_id
        self.next_id += 1
        self.p.stdin.write(harness.line({"id": i, "command": {"op": op, **fields}}))
        self.p.stdin.flush()
        out = self.p.stdout.readline()
        self.test.assertTrue(out.endswith(b"\n"), (op, out[-200:]))
        response = json.loads(out)
        self.test.assertEqual(out, written(response) + b"\n")
        self.test.assertEqual(response["id"], i)
        return response

    def __call__(self, op, **fields):
        """The result, or the error kind's name."""
        r = self.send(op, **fields)
        return r["result"] if r["ok"] else r["error"]

    def ok(self, op, **fields):
        r = self.send(op, **fields)
        self.test.assertTrue(r["ok"], (op, r))
        return r["result"]

    def stats(self):
        return self.ok("stats")

    def cache(self):
        return self.stats()["cache"]


# --- Framing and reading -------------------------------------------------------


class Framing(unittest.TestCase):
    def test_a_response_of_exactly_the_limit_is_written_and_one_byte_more_ends_the_run(self):
        # Windows of 64 lines moving one line at a time over lines of quotes
        # (each written as two bytes); the last line, which only the last
        # window holds, tunes the response length byte by byte.
        width, windows = 64, 1023
        lines = ['"' * 511 + "\n"] * (windows + width - 2)

        def response_for(extra):
            text = "".join(lines) + "x" * extra + "\n"
            rows = text.splitlines(keepends=True)
            chunks = [{"id": f"d:L{1 + s}", "source": "s", "start_line": 1 + s, "text": "".join(rows[s:s + width])}
                      for s in range(windows)]
            return text, b'{"id":2,"ok":true,"result":' + written(chunks) + b"}\n"

        _, short = response_for(0)
        extra = RESPONSE_LIMIT - len(short)
        self.assertGreater(extra, 0)
        for pad, expect_written in ((extra, True), (extra + 1, False)):
            text, expected = response_for(pad)
            self.assertEqual(len(expected), RESPONSE_LIMIT + (0 if expect_written else 1))
            request = cmd(2, "chunks", document=doc("d", text, "s"), max_lines=width, overlap_lines=width - 1)
            status, out, err = harness.run(harness.line(cmd(1, "init", domain="d")) + harness.line(request) +
                                           harness.line(cmd(3, "stats")), timeout=300)
            self.assertEqual((status, err), (0, b""))
            rows = out.split(b"\n")
            if expect_written:
                self.assertEqual(len(rows), 4)
                self.assertEqual(rows[1] + b"\n", expected)
                self.assertEqual(json.loads(rows[2])["id"], 3)
            else:
                # Nothing of the response, and no later line is read.
                self.assertEqual(len(rows), 2)

    def test_refused_lines_end_the_run_after_init_too(self):
        d = b'{"id":"a","source":"s","text":"t","start_line":1}'
        s = b'{"id":"' + b"a" * 64 + b'","domain":"d","policy_revision":"p","tokenizer":"t","graph_revision":0,' \
            b'"blocks":[],"stats":[0,0,0,0,0,0,0,0,0,0,0,0]}'
        p = b'["morix.context-prompt.v1","","","","",0,1,{}]'
        bad = [
            b'{"id":7,"id":7,"command":{"op":"stats"}}',
            b'{"id":7}', b"[7]", b'[7,{"op":"stats"},0]', b'{"id":7,"command":{"op":"stats"},"x":1}',
            b'{"id":7,"command":{"op":"Stats"}}', b'{"id":7,"command":{"op":18}}', b'{"id":7,"command":{"op":null}}',
            b'{"id":7,"command":{}}', b'{"id":7,"command":[]}', b'{"id":7,"command":null}',
            b'{"id":7,"command":{"op":"stats","op":"stats"}}', b'{"id":7,"command":{"op":"stats","\\u006fp":"stats"}}',
            b'{"id":7,"command":["stats",1]}', b'{"id":7,"command":{"op":"clear_cache","x":null}}',
            b'{"id":-0,"command":{"op":"stats"}}', b'{"id":7e0,"command":{"op":"stats"}}',
            b'{"id":"7","command":{"op":"stats"}}', b'{"id":null,"command":{"op":"stats"}}',
            b'[4294967296,["stats"]]', b'{"id":07,"command":{"op":"stats"}}', b'[7,["stats"],]',
            b'{"id":7,"command":{"op":"stats"}}\x0c', b'{"id":7,"command":{"op":"stats"}}\x00',
            # enumeration forms
            b'[7,["link","a","b",2]]', b'[7,["link","a","b","Supports"]]', b'[7,["link","a","b",{"supports":1}]]',
            b'[7,["link","a","b",{}]]', b'[7,["link","a","b",{"supports":null,"related":null}]]',
            b'[7,["link","a","b",{"supports":[]}]]', b'[7,["link","a","b",{"supports":{"x":null}}]]',
            # command fields
            b'[7,["init","d",null]]', b'{"id":7,"command":{"op":"init","domain":"d","limits":null}}',
            b'[7,["init"]]', b'[7,["init","d",[1,2,3,4,5,6,7,8]]]', b'[7,["init","d",{"max_edges":-1}]]',
            b'{"id":7,"command":{"op":"chunks","document":' + d + b',"max_lines":40}}',
            b'{"id":7,"command":{"op":"remove","node_id":5}}', b'{"id":7,"command":{"op":"revoke_view"}}',
            b'{"id":7,"command":{"op":"upsert","document":["a","s","t"]}}',
            b'{"id":7,"command":{"op":"upsert","document":["a","s","t",18446744073709551616]}}',
            b'{"id":7,"command":{"op":"upsert","document":["a","s","t",1.0]}}',
            b'{"id":7,"command":{"op":"prompt_view","snapshot":' + s + b'}}', b'[7,["prompt_view",' + s + b']]',
            b'{"id":7,"command":{"op":"resolve_citation","snapshot":' + s + b',"prompt":' + p + b',"reference":1}}',
            b'{"id":7,"command":{"op":"verify","snapshot":' + s + b',"x":1}}',
            b'{"id":7,"command":{"op":"verify","snapshot":' + s.replace(b'"blocks":[]', b'"blocks":[["t",[["a","s","'
                                                                        b'd",1]]]]') + b'}}',
            b'{"id":7,"command":{"op":"verify","snapshot":' + s.replace(b'"blocks":[]', b'"blocks":[["t",[["a","s","'
                                                                        b'd",1,1,1]]]]') + b'}}',
            b'{"id":7,"command":{"op":"verify","snapshot":' + s.replace(b'"blocks":[]', b'"blocks":[["t",[{"node_id":'
                                                                        b'"a","source":"s","document_digest":"d",'
                                                                        b'"start_line":1}]]]') + b'}}',
            b'{"id":7,"command":{"op":"verify","snapshot":' + s.replace(b'"blocks":[]', b'"blocks":[["t",[["a","s","'
                                                                        b'd",1,-1]]]]') + b'}}',
            b'{"id":7,"command":{"op":"verify","snapshot":' + s.replace(b'"blocks":[]', b'"blocks":[["t",null]]') +
            b'}}',
            b'{"id":7,"command":{"op":"compile","request":{"max_tokens":null,"query":"q"}}}',
            b'{"id":7,"command":{"op":"compile","request":["q",1,0,[],null,[],"p",1,1,0,1,"full",0]}}',
            b'{"id":7,"command":{"op":"compile","request":{"query":"q","excerpt_mode":1}}}',
            b'{"id":7,"command":{"op":"compile","request":{"query":"q","excerpt_mode":"Full"}}}',
            b'{"id":7,"command":{"op":"define_view","spec":["v",["s"],["s"]]}}',
            b'{"id":7,"command":{"op":"review_keys","draft":["' + b"a" * 64 + b'",[["t",[]]]]}}',
            b'{"id":7,"command":{"op":"review_keys","draft":["' + b"a" * 64 + b'",[["t",[],65536]]]}}',
            b'{"id":7,"command":{"op":"review_keys","draft":["' + b"a" * 64 + b'",[],false,0]}}',
            b'[7,["check_answer",{"query":"q"},["' + b"a" * 64 + b'",[]],[],null]]',
            b'[7,["check_answer",{"query":"q"},["' + b"a" * 64 + b'",[]],[],[1,2,3]]]',
            b'[7,["check_answer",{"query":"q"},["' + b"a" * 64 + b'",[]],[["k",2]]]]',
            b'[7,["check_answer",{"query":"q"},["' + b"a" * 64 + b'",[]],[["k","supported",[],0]]]]',
            # strings: lone or reversed surrogates, bad UTF-8, a raw control byte
            b'[7,["remove","\\ud800"]]', b'[7,["remove","\\udc00\\ud800"]]', b'[7,["remove","\\ud800\\u0041"]]',
            b'[7,["remove","\xc0\xaf"]]', b'[7,["remove","\xed\xa0\x80"]]', b'[7,["remove","\xf4\x90\x80\x80"]]',
            b'[7,["remove","a\tb"]]', b'[7,["remove","\\x"]]',
        ]
        # The same pieces in a readable shape are answered.
        readable = [
            b'[7,["verify",' + s + b']]', b'[7,["resolve_citation",' + s + b',' + p + b',"c1"]]',
            b'[7,["chunks",' + d + b',40,0]]', b'[7,["link","a","b",{"supports":{}}]]',
            b'[7,["init","d",[1,2,3,4,5,6,7]]]', b'[7,["upsert",["a","s","t",18446744073709551615]]]',
            b'[7,["review_keys",["' + b"a" * 64 + b'",[["t",[],65535]],false]]]',
            b'[7,["check_answer",{"query":"q"},["' + b"a" * 64 + b'",[]],[["k","supported"]],[]]]',
            b'{"id":7,"command":{"op":"verify","snapshot":' + s.replace(b'"blocks":[]', b'"blocks":[["t",[["a","s","'
                                                                        b'd",0,0]]]]') + b'}}',
            b'{"id":7,"command":{"op":"define_view","spec":["v",["s"],["s"],"p"]}}',
        ]
        init = harness.line(cmd(1, "init", domain="d"))
        for line in readable:
            status, out, err = harness.run(init + line + b"\n")
            self.assertEqual((status, err), (0, b""), line[:60])
            self.assertEqual(json.loads(out.split(b"\n")[1])["id"], 7, line[:80])
        for line in bad:
            status, out, err = harness.run(init + line + b"\n" + harness.line(cmd(9, "stats")))
            self.assertEqual((status, err), (0, b""), line[:60])
            self.assertEqual(out.split(b"\n", 1)[1], MALFORMED, line[:80])

    def test_values_at_the_edges_of_reading(self):
        w = Worker(self, domain="d")
        # The largest unsigned 64-bit value is read, never wrapped.
        self.assertIs(w("upsert", document=doc("a", "x\n", start=U64_MAX)), True)
        # "-0" inside strings is text, not a number.
        self.assertIs(w("upsert", document=doc("b", 'a-0 "-0" \\-0 -', source="-0")), True)
        self.assertEqual(w.stats()["documents"], 2)
        lines = [
            b'{"command":{"op":"stats"},"id":7}', b'[7,{"op":"stats"}]', b'[7,["stats"]]',
            b'{"id":7,"command":{"\\u006fp":"st\\u0061ts"}}', b'{"i\\u0064":7,"command":{"op":"stats"}}',
            b' \t{ "id" : 7 , "command" : [ "stats" ] } \t\r',
        ]
        expected = b'{"id":7,"ok":true,"result":' + written(w.stats()) + b"}\n"
        for line in lines:
            w.p.stdin.write(line + b"\n")
            w.p.stdin.flush()
            self.assertEqual(w.p.stdout.readline(), expected, line)
        # Enumeration names by string or by a one-key object.
        self.assertIs(w("link", **{"from": "a", "to": "b", "kind": {"supports": {}}}), True)
        self.assertIs(w("link", **{"from": "a", "to": "b", "kind": {"supports": None}}), False)
        self.assertIs(w("link", **{"from": "a", "to": "b", "kind": "supports"}), False)
        # An escaped surrogate pair is one four-byte character.
        w.p.stdin.write(b'[8,["chunks",["d","s","\\ud83d\\ude00 x",1],1,0]]\n')
        w.p.stdin.flush()
        self.assertEqual(w.p.stdout.readline(),
                         b'{"id":8,"ok":true,"result":[{"id":"d:L1","source":"s","start_line":1,'
                         b'"text":"\xf0\x9f\x98\x80 x"}]}\n')

    def test_a_line_arriving_in_pieces_is_read_whole(self):
        w = Worker(self, domain="d")
        line = harness.line(cmd(5, "upsert", document=doc("a", "alpha " * 5000)))
        for k in range(0, len(line), 4096):
            w.p.stdin.write(line[k:k + 4096])
            w.p.stdin.flush()
        self.assertEqual(w.p.stdout.readline(), b'{"id":5,"ok":true,"result":true}\n')
        # Two lines in one write are answered in order.
        w.p.stdin.write(harness.line(cmd(6, "remove", node_id="a")) + harness.line(cmd(7, "remove", node_id="a")))
        w.p.stdin.flush()
        self.assertEqual(w.p.stdout.readline() + w.p.stdout.readline(),
                         b'{"id":6,"ok":true,"result":true}\n{"id":7,"ok":true,"result":false}\n')

    def test_strings_come_back_escaped_byte_for_byte(self):
        text = "".join(chr(c) for c in range(0x20)) + '"\\/\x7f\u00e9\u2028\u2029\U0001f600 end'
        source = "s\u00a0/\u00e9"
        status, out, err = harness.run(harness.line(cmd(1, "init", domain="d")) + harness.line(
            cmd(2, "chunks", document=doc("d", text, source), max_lines=5, overlap_lines=0)))
        self.assertEqual((status, err), (0, b""))
        lines = text.splitlines(keepends=True)
        # The text holds one line feed: two lines, one window.
        self.assertEqual(len([ch for ch in text if ch == "\n"]), 1)
        expected = ('{"id":2,"ok":true,"result":[{"id":"d:L1","source":' + escape(source) + ',"start_line":1,"text":' +
                    escape("".join(lines)) + "}]}\n").encode()
        self.assertEqual(out.split(b"\n", 1)[1], expected)
        self.assertIn(b"\\u0000\\u0001", expected)
        self.assertIn(b"\\b\\t\\n\\u000b\\f\\r\\u000e", expected)

    def test_failed_reads_and_writes_end_with_status_1(self):
        # A standard input that cannot be read (a directory).
        fd = os.open(os.path.dirname(os.path.abspath(__file__)), os.O_RDONLY)
        try:
            p = subprocess.run([harness.EXE], stdin=fd, capture_output=True)
        finally:
            os.close(fd)
        self.assertEqual((p.returncode, p.stdout), (1, b""))
        self.assertTrue(p.stderr.startswith(b"Error: ") and p.stderr.count(b"\n") == 1, p.stderr)
        # The fixed line for a malformed request written to a closed pipe.
        r, w = os.pipe()
        os.close(r)
        p = subprocess.Popen([harness.EXE], stdin=subprocess.PIPE, stdout=w, stderr=subprocess.PIPE)
        os.close(w)
        _, err = p.communicate(b"{not json}\n")
        self.assertEqual(p.returncode, 1)
        self.assertTrue(err.startswith(b"Error: ") and err.count(b"\n") == 1, err)

    def test_non_blocking_pipes_are_waited_on(self):
        # A host may hand over pipes in non-blocking mode: the worker waits for
        # its first line and for a slow reader instead of failing.
        in_r, in_w = os.pipe()
        out_r, out_w = os.pipe()
        for fd in (in_r, out_w):
            fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)
        p = subprocess.Popen([harness.EXE], stdin=in_r, stdout=out_w, stderr=subprocess.PIPE)
        os.close(in_r)
        os.close(out_w)
        try:
            time.sleep(0.2)  # nothing to read yet
            text = "".join("line %d %s\n" % (i, "x" * 200) for i in range(1000))  # a reply far over a pipe's buffer
            requests = harness.line({"id": 1, "command": {"op": "init", "domain": "d"}}) + harness.line(
                {"id": 2, "command": {"op": "chunks", "document": {"id": "d", "source": "s", "text": text, "start_line": 1},
                                      "max_lines": 100000, "overlap_lines": 0}})
            os.write(in_w, requests)
            os.close(in_w)
            time.sleep(0.3)  # let the worker meet a full pipe
            out = b""
            while True:
                chunk = os.read(out_r, 1 << 16)
                if not chunk:
                    break
                out += chunk
            p.wait(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
            os.close(out_r)
            p.stderr.close()
        self.assertEqual(p.returncode, 0)
        lines = out.split(b"\n")
        self.assertEqual(len(lines), 3)
        self.assertEqual(json.loads(lines[1])["result"][0]["text"], text)


# --- init and the worker state -------------------------------------------------


class InitState(unittest.TestCase):
    def test_a_second_init_changes_nothing(self):
        w = Worker(self, domain="first", cache_entries=0, max_documents=2)
        self.assertIs(w("upsert", document=doc("a", "alpha\n")), True)
        handle = w("define_view", spec={"id": "v", "allowed_sources": ["src"], "policy_revision": "p"})
        before = w.stats()
        for again in ({"domain": "second"}, {"domain": "first", "limits": {"cache_entries": 5, "max_documents": 9}},
                      {"domain": ""}, {"domain": "d", "limits": {"max_edges": 0}}):
            self.assertEqual(w("init", **again), "InvalidInput", again)
        self.assertEqual(w.stats(), before)
        # The domain, the limits and the memo bound of the first init hold.
        compiled = w.ok("compile", request={"required": ["a"]})["snapshot"]
        self.assertEqual(compiled["domain"], "first")
        self.assertIs(w("upsert", document=doc("b", "beta\n")), True)
        self.assertEqual(w("upsert", document=doc("c", "gamma\n")), "LimitExceeded")
        self.assertEqual(w.cache()["entries"], 0)
        # The view defined before is still there under its handle.
        self.assertEqual(handle, {"generation": 1, "id": "v"})
        self.assertIn("context", w.ok("compile_view", view=handle, request={"required": ["a"]}))

    def test_failed_inits_keep_nothing_and_the_next_one_decides(self):
        w = Worker(self, domain=None)
        for bad in ({"domain": "x" * 257}, {"domain": "\u00e9" * 129}, {"domain": "d", "limits": {"max_documents": 0}},
                    {"domain": "d", "limits": [1, 1, 1, 1, 0]}):
            self.assertEqual(w("init", **bad), "InvalidInput", bad)
            self.assertEqual(w("stats"), "InvalidInput")
        # Any characters make a domain up to 256 bytes: NUL, controls, two-byte letters.
        domain = "\u0000\t\u001f\u007f/" + "\u00e9" * 125 + "z"
        self.assertEqual(len(domain.encode()), 256)
        self.assertEqual(w.ok("init", domain=domain, limits=[1, 6, 100])["core_version"], "0.14.0")
        # The array of three limits sets the first three fields only.
        self.assertEqual(w("upsert", document=doc("a", "abcdefg")), "LimitExceeded")
        self.assertIs(w("upsert", document=doc("a", "abcdef")), True)
        self.assertEqual(w("upsert", document=doc("b", "b")), "LimitExceeded")
        s = w.ok("compile", request={"required": ["a"]})["snapshot"]
        self.assertEqual(s["domain"], domain)
        self.assertEqual(s["id"], seal(s))

    def test_default_graph_limits(self):
        w = Worker(self, domain="d")
        self.assertIs(w("upsert", document=doc("big", "x" * 262144)), True)
        self.assertEqual(w("upsert", document=doc("big2", "x" * 262145)), "LimitExceeded")
        w("replace_source", source="hub", documents=[doc(f"t{k:03}", "t", "hub") for k in range(129)])
        for k in range(128):
            self.assertIs(w("link", **{"from": "big", "to": f"t{k:03}", "kind": "related"}), True)
        self.assertEqual(w("link", **{"from": "big", "to": "t128", "kind": "related"}), "LimitExceeded")
        self.assertIs(w("link", **{"from": "t128", "to": "big", "kind": "related"}), True)
        many = [doc(f"n{k}", "n", "bulk") for k in range(100000 - 130)]
        self.assertEqual(w("replace_source", source="bulk", documents=many)["inserted"], len(many))
        self.assertEqual(w.stats()["documents"], 100000)
        self.assertEqual(w("upsert", document=doc("one-more", "x")), "LimitExceeded")
        self.assertIs(w("upsert", document=doc("n0", "changed", "bulk")), True)
        self.assertIs(w("upsert", document=doc("n0", "changed", "bulk")), False)


# --- Graph commands --------------------------------------------------------------


class GraphChanges(unittest.TestCase):
    def test_document_rules(self):
        w = Worker(self)
        cases = [
            (doc("i" * 128, "t"), True), (doc("i" * 129, "t"), "InvalidInput"), (doc("", "t"), "InvalidInput"),
            (doc("a b", "t"), "InvalidInput"), (doc("a\x7f", "t"), "InvalidInput"), (doc("!~", "t"), True),
            (doc("s2048", "t", "s" * 2048), True), (doc("s2049", "t", "s" * 2049), "InvalidInput"),
            (doc("tab", "t", "a\tb"), "InvalidInput"), (doc("nel", "t", "a\u0085b"), "InvalidInput"),
            (doc("del", "t", "a\u007fb"), "InvalidInput"), (doc("nbsp", "t", "a\u00a0b"), True),
            (doc("empty-source", "t", ""), "InvalidInput"),
            (doc("blank", " \t\n\r\u3000\u2028\u00a0\u0085\u000b\u000c"), "InvalidInput"),
            (doc("visible", " \t\n\u3000x"), True), (doc("zero", "t", start=0), "InvalidInput"),
            (doc("max-start", "one line", start=U64_MAX), True),
        ]
        for d, expected in cases:
            self.assertEqual(w("upsert", document=d), expected, d["id"][:20])
        self.assertEqual(w.stats()["revision"], sum(1 for _, e in cases if e is True))

    def test_line_numbers_must_fit(self):
        w = Worker(self)
        for text, start, expected in (("a\nb", U64_MAX - 1, True), ("a\nb\n", U64_MAX - 1, True),
                                      ("a\nb\nc", U64_MAX - 1, "LimitExceeded"), ("a\n", U64_MAX, True),
                                      ("a\n\n", U64_MAX, "LimitExceeded"), ("a\r\n", U64_MAX, True)):
            self.assertEqual(w("upsert", document=doc("d", text, start=start)), expected, (text, start))

    def test_upsert_limits(self):
        w = Worker(self, max_total_bytes=110, max_document_bytes=60, max_documents=3)
        self.assertIs(w("upsert", document=doc("x", "a" * 40)), True)
        self.assertIs(w("upsert", document=doc("y", "b" * 60)), True)
        self.assertEqual(w("upsert", document=doc("y", "b" * 61)), "LimitExceeded")
        # 100 stored bytes, 40 of them x's: x with 50 bytes makes exactly 110.
        self.assertIs(w("upsert", document=doc("x", "c" * 50)), True)
        self.assertEqual(w("upsert", document=doc("x", "c" * 51)), "LimitExceeded")
        self.assertEqual(w("upsert", document=doc("z", "z")), "LimitExceeded")
        self.assertIs(w("upsert", document=doc("x", "c" * 10)), True)
        self.assertIs(w("upsert", document=doc("z", "z")), True)
        self.assertEqual(w("upsert", document=doc("new", "n")), "LimitExceeded")
        # At the document limit an identical or a changed existing document passes.
        self.assertIs(w("upsert", document=doc("z", "z")), False)
        self.assertIs(w("upsert", document=doc("z", "zz")), True)
        self.assertEqual(w.stats()["revision"], 6)

    def test_a_failed_replacement_changes_nothing(self):
        w = Worker(self)
        w("replace_source", source="s", documents=[doc("a", "alpha", "s"), doc("b", "beta", "s")])
        w("upsert", document=doc("o", "other", "t"))
        before = w.stats()
        for documents in ([doc("a", "changed", "s"), doc("new", "new", "s"), doc("bad", " ", "s")],
                          [doc("new", "new", "s"), doc("o", "taken", "s")],
                          [doc("new", "new", "s"), doc("new", "again", "s")],
                          [doc("new", "new", "s"), doc("elsewhere", "x", "t")]):
            self.assertEqual(w("replace_source", source="s", documents=documents), "InvalidInput", documents)
            self.assertEqual(w.stats(), before)
        # The stored documents are the old ones, and nothing new came in.
        self.assertIs(w("upsert", document=doc("a", "alpha", "s")), False)
        self.assertIs(w("upsert", document=doc("b", "beta", "s")), False)
        self.assertIs(w("remove", node_id="new"), False)
        self.assertEqual(w.stats(), before)

    def test_replacement_checks_in_order(self):
        w = Worker(self, max_documents=3, max_document_bytes=10)
        w("replace_source", source="s", documents=[doc("a", "alpha", "s"), doc("b", "beta", "s")])
        w("upsert", document=doc("o", "other", "t"))
        too_many = [doc(f"n{k}", "n", "x") for k in range(4)]
        for source, documents, expected in (
                # The source label first, then the list length before any document.
                ("", too_many, "InvalidInput"), ("s\tx", [], "InvalidInput"), ("s", too_many, "LimitExceeded"),
                # The first document that fails decides.
                ("s", [doc("a", "x" * 11, "s"), doc("c", "c", "x")], "LimitExceeded"),
                ("s", [doc("c", "c", "x"), doc("a", "x" * 11, "s")], "InvalidInput"),
                # Three given for two stored of the source and one other: 4 documents.
                ("s", [doc("a", "alpha", "s"), doc("b", "beta", "s"), doc("c", "c", "s")], "LimitExceeded")):
            self.assertEqual(w("replace_source", source=source, documents=documents), expected, (source, documents))
        self.assertEqual(w("replace_source", source="s", documents=[doc("c", "c", "s"), doc("d", "d", "s")]),
                         {"inserted": 2, "removed": 2, "replaced": 0, "revision": 3, "unchanged": 0})

    def test_a_document_that_changes_source_leaves_the_old_one(self):
        w = Worker(self)
        self.assertIs(w("upsert", document=doc("a", "alpha", "s1")), True)
        self.assertIs(w("upsert", document=doc("a", "alpha", "s2")), True)
        self.assertEqual(w("replace_source", source="s1", documents=[]),
                         {"inserted": 0, "removed": 0, "replaced": 0, "revision": 2, "unchanged": 0})
        self.assertEqual(w("replace_source", source="s1", documents=[doc("a", "alpha", "s1")]), "InvalidInput")
        self.assertEqual(w("replace_source", source="s2", documents=[]),
                         {"inserted": 0, "removed": 1, "replaced": 0, "revision": 3, "unchanged": 0})

    def test_link_limits(self):
        w = Worker(self, max_edges_per_document=2, max_edges=5)
        for i in "abcd":
            w("upsert", document=doc(i, i + i))
        link = lambda a, b, kind: w("link", **{"from": a, "to": b, "kind": kind})
        self.assertIs(link("a", "b", "requires"), True)
        self.assertIs(link("a", "b", "supports"), True)
        self.assertEqual(link("a", "c", "related"), "LimitExceeded")
        # The entry from c is new and under the bound; the one back from a is not.
        self.assertEqual(link("c", "a", "contradicts"), "LimitExceeded")
        self.assertIs(link("c", "a", "requires"), True)
        self.assertIs(link("b", "d", "contradicts"), True)
        revision = w.stats()["revision"]
        # Five entries now: a repeat is false, anything new is over the total.
        self.assertIs(link("a", "b", "requires"), False)
        self.assertIs(link("d", "b", "contradicts"), False)
        self.assertEqual(link("c", "d", "related"), "LimitExceeded")
        self.assertEqual(w.stats()["revision"], revision)
        self.assertIs(w("unlink", **{"from": "d", "to": "b", "kind": "contradicts"}), True)
        self.assertIs(w("unlink", **{"from": "b", "to": "d", "kind": "contradicts"}), False)
        self.assertIs(link("c", "d", "related"), True)
        # Links outlive documents: a removed target can be unlinked, not linked.
        self.assertIs(w("remove", node_id="d"), True)
        self.assertEqual(link("a", "d", "related"), "InvalidInput")
        self.assertEqual(link("d", "a", "related"), "InvalidInput")
        self.assertIs(w("unlink", **{"from": "c", "to": "d", "kind": "related"}), True)
        self.assertEqual(w.stats()["revision"], revision + 4)


class Chunking(unittest.TestCase):
    def test_counts_of_windows_and_starts(self):
        w = Worker(self)
        text = "".join(f"l{k}\n" for k in range(4097))
        self.assertEqual(len(w("chunks", document=doc("d", text), max_lines=2, overlap_lines=1)), 4096)
        self.assertEqual(w("chunks", document=doc("d", text + "x\n"), max_lines=2, overlap_lines=1), "LimitExceeded")
        # Blank windows make no chunk and count toward nothing.
        gappy = "".join(f"l{k}\n \n" for k in range(4096))
        self.assertEqual(len(w("chunks", document=doc("d", gappy), max_lines=1, overlap_lines=0)), 4096)
        self.assertEqual(len(w("chunks_at_lines", document=doc("d", text), starts=list(range(2, 4097)))), 4096)
        self.assertEqual(w("chunks_at_lines", document=doc("d", text), starts=list(range(2, 4098))), "LimitExceeded")

    def test_the_two_operations_check_differently(self):
        w = Worker(self)
        five = "a\nb\nc\nd\ne\n"
        for document, args, expected in (
                (doc("d", five, ""), {"max_lines": 9, "overlap_lines": 0}, [doc("d:L1", five, "")]),
                (doc("d", five, ""), {"starts": []}, "InvalidInput"),
                (doc("d" * 100, five), {"starts": []}, [doc("d" * 100 + ":L1", five)]),
                (doc("d" * 101, five), {"starts": []}, "InvalidInput"),
                (doc("d" * 101, five), {"max_lines": 9, "overlap_lines": 0}, "InvalidInput"),
                (doc("d", five, start=0), {"max_lines": 9, "overlap_lines": 0}, "InvalidInput"),
                (doc("d", five), {"max_lines": 3, "overlap_lines": 3}, "InvalidInput"),
                (doc("d", five), {"max_lines": 0, "overlap_lines": 0}, "InvalidInput"),
                (doc("d", "a\n\n\n\n\nb"), {"max_lines": 2, "overlap_lines": 0},
                 [doc("d:L1", "a\n\n"), doc("d:L5", "\nb", start=5)]),
                (doc("d", "a\n \n\t\nb\n"), {"starts": [2, 4]}, "InvalidInput"),
                (doc("d", five), {"starts": [3]}, [doc("d:L1", "a\nb\n"), doc("d:L3", "c\nd\ne\n", start=3)]),
                (doc("d", five), {"starts": [1]}, "InvalidInput"), (doc("d", five), {"starts": [3, 3]}, "InvalidInput"),
                (doc("d", five), {"starts": [4, 3]}, "InvalidInput"), (doc("d", five), {"starts": [6]}, "InvalidInput"),
                (doc("d", "x\n", start=U64_MAX), {"starts": []}, [doc("d:L%d" % U64_MAX, "x\n", start=U64_MAX)]),
                (doc("d", "x\n", start=U64_MAX), {"max_lines": 1, "overlap_lines": 0},
                 [doc("d:L%d" % U64_MAX, "x\n", start=U64_MAX)]),
                (doc("d", "x\ny", start=U64_MAX), {"starts": []}, "LimitExceeded"),
                (doc("d", "x\ny", start=U64_MAX), {"max_lines": 1, "overlap_lines": 0}, "LimitExceeded"),
                (doc("d", "x\n ", start=U64_MAX), {"max_lines": 1, "overlap_lines": 0},
                 [doc("d:L%d" % U64_MAX, "x\n", start=U64_MAX)]),
                (doc("d", "x\ny", start=U64_MAX), {"max_lines": 2, "overlap_lines": 0},
                 [doc("d:L%d" % U64_MAX, "x\ny", start=U64_MAX)])):
            op = "chunks_at_lines" if "starts" in args else "chunks"
            self.assertEqual(w(op, document=document, **args), expected, (op, document["id"][:8], document["text"], args))
        self.assertEqual(w.stats()["revision"], 0)

    def test_text_size_limit(self):
        w = Worker(self)
        exact = ("x" * 1023 + "\n") * 16384
        self.assertEqual(len(exact), 16777216)
        self.assertEqual(len(w("chunks", document=doc("d", exact), max_lines=16384, overlap_lines=0)), 1)
        self.assertEqual(len(w("chunks_at_lines", document=doc("d", exact), starts=[])), 1)
        self.assertEqual(w("chunks", document=doc("d", exact + "x"), max_lines=9, overlap_lines=0), "LimitExceeded")
        # A blank text over the size: the window form tests the blank text
        # first, the form with starts its limits first.
        blank = " " * 16777217
        self.assertEqual(w("chunks", document=doc("d", blank), max_lines=9, overlap_lines=0), "InvalidInput")
        self.assertEqual(w("chunks_at_lines", document=doc("d", blank), starts=[]), "LimitExceeded")
        self.assertEqual(w("chunks_at_lines", document=doc("d" * 101, exact + "x"), starts=[]), "LimitExceeded")


# --- Snapshots, prompts and deltas ---------------------------------------------


class Memo:
    """The token-count memo's bookkeeping: first in, first out, bounded by
    entries and by text bytes; a text over the byte bound is never kept."""

    def __init__(self, max_entries=2048, max_text_bytes=8388608):
        self.max_entries, self.max_text_bytes = max_entries, max_text_bytes
        self.queue, self.hits, self.misses = [], 0, 0

    def count(self, text):
        b = text.encode()
        if b in self.queue:
            self.hits += 1
            return
        self.misses += 1
        if self.max_entries == 0 or self.max_text_bytes == 0 or len(b) > self.max_text_bytes:
            return
        while self.queue and (len(self.queue) >= self.max_entries or
                              sum(map(len, self.queue)) + len(b) > self.max_text_bytes):
            self.queue.pop(0)
        self.queue.append(b)

    def stats(self):
        return {"entries": len(self.queue), "hits": self.hits, "misses": self.misses,
                "text_bytes": sum(map(len, self.queue))}


@needs_counter
class SnapshotCommands(unittest.TestCase):
    def setUp(self):
        # Text that spells special tokens is counted as ordinary text.
        self.s = snapshot([block("alpha text\n", cite("a", "src/a", 1, 1)),
                           block("beta \"quoted\"\nnext\n", cite("b", "src/b", 3, 4), cite("c", "src/b", 3, 4)),
                           block("<|endoftext|> <|endofprompt|>", cite("d", "src/d", 7, 7))])

    def test_compile_of_required_roots_worked_out(self):
        w = Worker(self)
        a = doc("a", "first line\nsecond line\n", "src/a.md", 5)
        b = doc("b", "shared\n", "src/b.md")
        c = doc("c", "shared\n", "src/c.md", 3)
        for d in (a, b, c, doc("z", "unrelated\n", "src/z.md")):
            w("upsert", document=d)
        w("link", **{"from": "a", "to": "b", "kind": "requires"})
        w("link", **{"from": "b", "to": "c", "kind": "contradicts"})
        w("link", **{"from": "z", "to": "a", "kind": "requires"})
        request = {"query": " ", "required": ["a"], "max_tokens": 1000}
        result = w.ok("compile", request=request)
        # a's closure is a, b and c; c's equal text folds into b's block.
        blocks = [block(a["text"], full_citation(a)), block("shared\n", full_citation(b), full_citation(c))]
        rendered = render_evidence(blocks)
        expected = snapshot(blocks, revision=7, available=1000, documents=4)
        self.assertEqual(result, {"rendered": rendered, "snapshot": expected})
        self.assertEqual(expected["stats"]["selected_sources"], 3)
        # Counted once after the required roots, once for the counters, once
        # by the seal check and once more for the answer.
        self.assertEqual(w.cache(), {"entries": 1, "hits": 3, "misses": 1, "text_bytes": len(rendered.encode())})
        explanation = w.ok("explain", request=request, snapshot=result["snapshot"])
        self.assertEqual(explanation["steps"], [{"added_ids": ["a", "b", "c"], "root_id": "a", "signals": ["required"]}])
        self.assertEqual(explanation["checked_graph_revision"], 7)

    def test_compile_counts_what_it_renders(self):
        r, z, needed = doc("r", "required words here\n", "s/r"), doc("z", "zeta appears once\n", "s/z"), \
            doc("w", "what it needs\n", "s/w")
        full = {d["id"]: block(d["text"], full_citation(d)) for d in (r, z, needed)}
        t_r = render_evidence([full["r"]])
        t_z = render_evidence([full["z"]])
        t_wz = render_evidence([full["w"], full["z"]])
        t_rz = render_evidence([full["r"], full["z"]])
        base = {"query": "zeta", "required": ["r"], "graph_depth": 0}
        cases = [
            # the required evidence, the one option, its trial; then the
            # counters, the seal check and the answer count the result again
            (base, False, [t_r, t_z, t_rz], [t_rz] * 3, [full["r"], full["z"]], 0),
            # the trial over the budget is counted, then refused
            (dict(base, max_tokens=tokens(t_rz) - 1), False, [t_r, t_z, t_rz], [t_r] * 3, [full["r"]], 1),
            # no room for a trial at all
            (dict(base, max_blocks=1), False, [t_r, t_z], [t_r] * 3, [full["r"]], 0),
            # a trial over the block limit is refused before it is counted
            (dict(base, max_blocks=2), True, [t_r, t_wz], [t_r] * 3, [full["r"]], 1),
        ]
        for request, linked, missed, hit, blocks, refused in cases:
            w = Worker(self)
            for d in (r, z, needed):
                w("upsert", document=d)
            if linked:
                w("link", **{"from": "z", "to": "w", "kind": "requires"})
            s = w.ok("compile", request=request)["snapshot"]
            memo = Memo()
            for text in missed + hit:
                memo.count(text)
            self.assertEqual(w.cache(), memo.stats(), request)
            self.assertEqual(memo.misses, len(missed))
            counters = {"documents": 3, "lexical_matches": 1, "candidates": 1, "query_terms": 1,
                        "covered_terms": 1 if len(blocks) == 2 else 0, "budget_rejected_roots": refused}
            self.assertEqual(s, snapshot(blocks, revision=4 if linked else 3, available=request.get("max_tokens", 4096),
                                         **counters), request)

    def test_lines_as_citations_count_them(self):
        w = Worker(self)
        texts = ["a\r\nb\rc\n", "a\n\nb", "a\n", "a", "a\r", "\na\n\n", "a\rb\rc"]
        docs = [doc(f"d{k}", t, f"s{k}", 10) for k, t in enumerate(texts)]
        for d in docs:
            w("upsert", document=d)
        s = w.ok("compile", request={"required": [d["id"] for d in docs]})["snapshot"]
        self.assertEqual(s["blocks"], [block(d["text"], full_citation(d)) for d in docs])
        self.assertEqual([b["citations"][0]["end_line"] for b in s["blocks"]], [11, 12, 10, 10, 10, 12, 10])

    def test_cache_counters_after_each_kind_of_command(self):
        w = Worker(self)
        s = self.s
        memo = Memo()
        p = expected_prompt(s, 1000)
        evidence, prompt_text = render_evidence(s["blocks"]), p["rendered"]
        resealed = lambda **stats: dict(s, stats=dict(s["stats"], **stats), id=seal(dict(s, stats=dict(s["stats"],
                                                                                                        **stats))))
        broken = dict(s, tokenizer="other")
        other = snapshot(s["blocks"], domain="elsewhere")
        same = {"base_id": s["id"], "target_id": s["id"], "graph_revision": 0, "stats": s["stats"],
                "order": [block_digest(b) for b in s["blocks"]], "added": []}
        steps = [
            # (command, fields, expected result or error kind, texts counted)
            ("verify", {"snapshot": s}, None, [evidence]),
            ("verify", {"snapshot": broken}, "Integrity", []),
            ("verify", {"snapshot": dict(s, id=s["id"].upper())}, "Integrity", []),
            ("verify", {"snapshot": dict(s, policy_revision="")}, "Integrity", []),
            ("verify", {"snapshot": dict(s, blocks=s["blocks"] + s["blocks"][:1])}, "Integrity", []),
            ("verify", {"snapshot": dict(s, blocks=[block("x", cite("a", start=0))])}, "Integrity", []),
            ("verify", {"snapshot": dict(s, blocks=[block("x", cite("b"), cite("a"))])}, "Integrity", []),
            ("verify", {"snapshot": dict(s, blocks=[block(f"t{k}", cite("a")) for k in range(4097)])}, "Integrity", []),
            # Counted before the seal and the counters are compared.
            ("verify", {"snapshot": dict(s, id="0" * 64)}, "Integrity", [evidence]),
            ("verify", {"snapshot": resealed(rendered_tokens=s["stats"]["rendered_tokens"] + 1)}, "Integrity",
             [evidence]),
            ("verify", {"snapshot": resealed(available_tokens=s["stats"]["rendered_tokens"] - 1)}, "Integrity",
             [evidence]),
            ("verify", {"snapshot": resealed(selected_sources=2)}, "Integrity", [evidence]),
            ("prompt_view", {"snapshot": s, "max_tokens": 1000}, p, [evidence, prompt_text]),
            ("prompt_view", {"snapshot": s, "max_tokens": 0}, "InvalidInput", [evidence]),
            ("prompt_view", {"snapshot": s, "max_tokens": 1000001}, "InvalidInput", [evidence]),
            ("prompt_view", {"snapshot": broken, "max_tokens": 0}, "Integrity", []),
            ("prompt_view", {"snapshot": s, "max_tokens": p["rendered_tokens"]},
             expected_prompt(s, p["rendered_tokens"]), [evidence, prompt_text]),
            ("prompt_view", {"snapshot": s, "max_tokens": p["rendered_tokens"] - 1}, "BudgetUnsatisfiable",
             [evidence, prompt_text]),
            ("verify_prompt", {"snapshot": broken, "prompt": dict(p, snapshot_id="f" * 64)}, "BaseMismatch", []),
            ("verify_prompt", {"snapshot": s, "prompt": p}, p, [evidence, prompt_text]),
            ("resolve_citation", {"snapshot": s, "prompt": p, "reference": "c2"}, s["blocks"][1]["citations"],
             [evidence, prompt_text]),
            ("resolve_citation", {"snapshot": s, "prompt": p, "reference": "C1"}, "InvalidInput",
             [evidence, prompt_text]),
            ("delta", {"base": s, "target": s}, same, [evidence, evidence]),
            # The target is verified first; a broken one stops before the base.
            ("delta", {"base": s, "target": broken}, "Integrity", []),
            ("delta", {"base": broken, "target": s}, "Integrity", [evidence]),
            ("delta", {"base": s, "target": other}, "BaseMismatch", [render_evidence(other["blocks"]), evidence]),
            ("apply_delta", {"base": s, "delta": same}, {"rendered": evidence, "snapshot": s},
             [evidence, evidence, evidence]),
            ("apply_delta", {"base": s, "delta": dict(same, base_id=other["id"])}, "BaseMismatch", [evidence]),
            ("apply_delta", {"base": broken, "delta": same}, "Integrity", []),
            # Nothing else counts.
            ("upsert", {"document": doc("a", "alpha text\n", "src/a")}, True, []),
            ("chunks", {"document": doc("a", "x\ny\n"), "max_lines": 1, "overlap_lines": 0},
             [doc("a:L1", "x\n"), doc("a:L2", "y\n", start=2)], []),
            ("review_keys", {"draft": {"snapshot_id": s["id"], "claims": []}}, [], []),
            ("define_view", {"spec": {"id": "v", "allowed_sources": ["src/a"], "policy_revision": "p"}},
             {"generation": 1, "id": "v"}, []),
            ("revoke_view", {"view_id": "v"}, True, []),
            ("remove", {"node_id": "a"}, True, []),
        ]
        for op, fields, expected, counted in steps:
            result = w(op, **fields)
            if expected is not None:
                self.assertEqual(result, expected, op)
            for text in counted:
                memo.count(text)
            self.assertEqual(w.cache(), memo.stats(), (op, expected if isinstance(expected, str) else ""))
        self.assertIsNone(w("clear_cache"))
        self.assertEqual(w.stats(), {"cache": Memo().stats(), "documents": 0, "revision": 2})
        self.assertEqual(w("verify", snapshot=s)["snapshot"], s)
        self.assertEqual(w.cache(), {"entries": 1, "hits": 0, "misses": 1, "text_bytes": len(evidence.encode())})

    def test_memo_bounds(self):
        snaps = [snapshot([block(text, cite(node))]) for text, node in (("alpha text\n", "a"), ("beta\n", "b"),
                                                                          ("gamma gamma\n", "g"))]
        sizes = [len(render_evidence(x["blocks"]).encode()) for x in snaps]
        order = [0, 1, 2, 0, 2, 1, 1]
        for limits in ({"cache_entries": 2}, {"cache_entries": 1}, {"cache_entries": 0}, {"cache_text_bytes": 0},
                       {"cache_text_bytes": sizes[0]}, {"cache_text_bytes": sizes[0] - 1},
                       {"cache_text_bytes": sizes[0] + sizes[1]}, {"cache_entries": 2, "cache_text_bytes": sum(sizes)}):
            w = Worker(self, **limits)
            memo = Memo(limits.get("cache_entries", 2048), limits.get("cache_text_bytes", 8388608))
            for k in order:
                w.ok("verify", snapshot=snaps[k])
                memo.count(render_evidence(snaps[k]["blocks"]))
                self.assertEqual(w.cache(), memo.stats(), (limits, k))

    def test_prompts_worked_out(self):
        w = Worker(self)
        docs = [doc("p", "shared line\n", "src", 10), doc("q", "shared line\n", "src", 9),
                doc("r", "same range\n", "one"), doc("s", "same range\n", "one"),
                doc("t", 'say "hi"\\ \ttab\nline two', "zz")]
        docs += [doc(f"n{k}", f"note {k}\n", "notes") for k in range(8)]
        for d in docs:
            w("upsert", document=d)
        result = w.ok("compile", request={"required": [d["id"] for d in docs]})
        s = result["snapshot"]
        self.assertEqual(len(s["blocks"]), 11)
        self.assertEqual(result["rendered"], render_evidence(s["blocks"]))
        self.assertEqual(s["stats"]["rendered_tokens"], tokens(result["rendered"]))
        p = w.ok("prompt_view", snapshot=s, max_tokens=1000000)
        self.assertEqual(p, expected_prompt(s, 1000000))
        self.assertEqual(list(p["citations"]), ["c1", "c10", "c11", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9"])
        rows = p["rendered"].split("\n")
        self.assertEqual([json.loads(r)["cite"] for r in rows], [f"c{n}" for n in range(1, 12)])
        # Lines 9 and 10 of one source: numeric order, two triples; two
        # documents with one source and range: one triple, both citations.
        by_text = {json.loads(r)["text"]: json.loads(r)["sources"] for r in rows}
        self.assertEqual(by_text["shared line\n"], [["src", 9, 9], ["src", 10, 10]])
        self.assertEqual(by_text["same range\n"], [["one", 1, 1]])
        merged = next(n for n, b in enumerate(s["blocks"], 1) if b["text"] == "same range\n")
        self.assertEqual([c["node_id"] for c in p["citations"][f"c{merged}"]], ["r", "s"])
        self.assertEqual(w("resolve_citation", snapshot=s, prompt=p, reference=f"c{merged}"),
                         p["citations"][f"c{merged}"])
        for reference in ("c0", "c01", "c12", "", " c1", "c1 "):
            self.assertEqual(w("resolve_citation", snapshot=s, prompt=p, reference=reference), "InvalidInput")

    def test_prompt_checks(self):
        w = Worker(self)
        empty = snapshot([])
        for budget in (1, 1000000):
            p = w.ok("prompt_view", snapshot=empty, max_tokens=budget)
            self.assertEqual(p, expected_prompt(empty, budget))
            self.assertEqual((p["rendered"], p["rendered_tokens"], p["citations"]), ("", 0, {}))
        s = self.s
        p = expected_prompt(s, 500)
        self.assertEqual(w("verify_prompt", snapshot=s, prompt=p), p)
        wrong_end = json.loads(json.dumps(p))
        wrong_end["citations"]["c1"][0]["end_line"] = 2
        for changed in (dict(p, schema="x"), dict(p, id="0" * 64), dict(p, tokenizer="t"),
                        dict(p, rendered=p["rendered"] + " "), dict(p, rendered_tokens=p["rendered_tokens"] + 1),
                        dict(p, max_tokens=600), dict(p, citations={"c1": p["citations"]["c1"],
                                                                    "c3": p["citations"]["c2"]}),
                        wrong_end):
            self.assertEqual(w("verify_prompt", snapshot=s, prompt=changed), "Integrity")
        self.assertEqual(w("verify_prompt", snapshot=s, prompt=dict(p, max_tokens=p["rendered_tokens"] - 1)),
                         "BudgetUnsatisfiable")
        self.assertEqual(w("verify_prompt", snapshot=s, prompt=dict(p, max_tokens=0)), "InvalidInput")
        # A prompt rendered for another budget, with its own id, is genuine.
        other = expected_prompt(s, p["rendered_tokens"])
        self.assertEqual(w("verify_prompt", snapshot=s, prompt=other), other)
        # A label given twice in the citations object keeps its last list.
        snapshot_json = canonical(s)
        good = canonical(p["citations"]["c1"])
        wrong = canonical(p["citations"]["c2"])
        prompt_json = canonical(p)
        for first, last, expected in ((wrong, good, b'"ok":true'), (good, wrong, b'"error":"Integrity"')):
            twice = prompt_json.replace(b'"citations":{"c1":' + good,
                                        b'"citations":{"c1":' + first + b',"c1":' + last, 1)
            self.assertNotEqual(twice, prompt_json)
            status, out, _ = harness.run(harness.line(cmd(1, "init", domain="demo")) + b'{"id":2,"command":{"op":'
                                         b'"verify_prompt","snapshot":' + snapshot_json + b',"prompt":' + twice +
                                         b"}}\n")
            self.assertIn(expected, out.split(b"\n")[1])

    def test_deltas_worked_out(self):
        w = Worker(self)
        a, b, c = (block("alpha\n", cite("a")), block("beta\n", cite("b")), block("gamma\n", cite("c")))
        base = snapshot([a, b], revision=3)
        target = snapshot([c, b], revision=9, documents=7)
        empty = snapshot([], revision=11)
        delta = w.ok("delta", base=base, target=target)
        self.assertEqual(delta, {"added": [c], "base_id": base["id"], "graph_revision": 9,
                                 "order": [block_digest(c), block_digest(b)], "stats": target["stats"],
                                 "target_id": target["id"]})
        self.assertEqual(w.ok("apply_delta", base=base, delta=delta),
                         {"rendered": render_evidence(target["blocks"]), "snapshot": target})
        from_empty = w.ok("delta", base=empty, target=target)
        self.assertEqual((from_empty["added"], from_empty["order"]), ([c, b], delta["order"]))
        to_empty = w.ok("delta", base=base, target=empty)
        self.assertEqual((to_empty["added"], to_empty["order"], to_empty["graph_revision"]), ([], [], 11))
        self.assertEqual(w.ok("apply_delta", base=base, delta=to_empty), {"rendered": "", "snapshot": empty})
        self.assertEqual(w("delta", base=base, target=snapshot([c], policy="other")), "BaseMismatch")
        self.assertEqual(w("delta", base=base, target=snapshot([c], domain="other")), "BaseMismatch")
        for changed in (dict(delta, order=delta["order"][::-1]), dict(delta, graph_revision=8),
                        dict(delta, stats=dict(delta["stats"], candidates=1)),
                        dict(delta, added=[c, b]), dict(delta, added=[c, c]), dict(delta, added=[a]),
                        dict(delta, order=delta["order"] + delta["order"][:1]), dict(delta, added=[]),
                        dict(delta, order=[block_digest(a)] * 4097),
                        dict(delta, added=[block("gamma\n", cite("c", start=0))])):
            self.assertEqual(w("apply_delta", base=base, delta=changed), "Integrity")
        self.assertEqual(w("apply_delta", base=target, delta=delta), "BaseMismatch")


# --- Review and view commands ------------------------------------------------------


def claim_key(claim, snapshot_id):
    return tagged("morix.claim-review.v1", canonical([snapshot_id, {
        "text": claim["text"], "citations": sorted(set(claim["citations"])),
        "confidence_bps": claim.get("confidence_bps")}]))


class ReviewLimits(unittest.TestCase):
    def test_claim_and_draft_bounds(self):
        w = Worker(self)
        snap = "0123456789abcdef" * 4
        claim = lambda text="c", citations=(), **kw: {"text": text, "citations": list(citations), **kw}
        ids64 = [f"n{k}" for k in range(64)]
        cases = [
            ([claim(f"c{k}") for k in range(128)], True), ([claim(f"c{k}") for k in range(129)], False),
            ([claim("\u00e9" * 4096)], True), ([claim("\u00e9" * 4096 + "x")], False),
            ([claim(" \t\n\u00a0\u3000\u2028")], False), ([claim(" \u3000x ")], True), ([claim("")], False),
            ([claim(citations=ids64)], True), ([claim(citations=ids64 + ["n64"])], False),
            ([claim(citations=ids64 + ["n0"])], True), ([claim(citations=["i" * 128])], True),
            ([claim(citations=["i" * 129])], False), ([claim(citations=["a b"])], False),
            ([claim(citations=[""])], False), ([claim(citations=['q"\\'])], True),
            ([claim(confidence_bps=10000)], True), ([claim(confidence_bps=10001)], False),
            ([claim(confidence_bps=65535)], False), ([claim(confidence_bps=0)], True),
            ([claim(), claim(confidence_bps=0)], True), ([claim(citations=["b", "a"]), claim(citations=["a", "b", "a"])],
                                                       False),
        ]
        for claims, accepted in cases:
            result = w("review_keys", draft={"snapshot_id": snap, "claims": claims})
            if accepted:
                self.assertEqual(result, [claim_key(c, snap) for c in claims], claims[0])
            else:
                self.assertEqual(result, "InvalidInput", (len(claims), claims[0]["text"][:10], claims[0]["citations"][:2]))
        for draft in ({"snapshot_id": snap[:63], "claims": []}, {"snapshot_id": snap + "0", "claims": []},
                      {"snapshot_id": snap.upper(), "claims": []}, {"snapshot_id": snap, "claims": [claim()],
                                                                    "abstain": True}):
            self.assertEqual(w("review_keys", draft=draft), "InvalidInput")
        self.assertEqual(w("review_keys", draft={"snapshot_id": snap, "claims": [], "abstain": True}), [])

    def test_the_answer_check_prepares_before_it_compares_snapshots(self):
        # A draft for another snapshot fails with BaseMismatch only once the
        # reviews and the policy have passed their own checks.
        w = Worker(self)
        w("upsert", document=doc("a", "alpha\n"))
        request = {"required": ["a"]}
        claims = [{"text": f"claim {k}", "citations": ["a"]} for k in range(128)]
        other = "f" * 64
        keys = [claim_key(c, other) for c in claims]
        review = lambda k, **kw: {"claim_key": keys[k], "verdict": "supported", **kw}
        seen = lambda n: [f"x{k}" for k in range(n)]
        cases = [
            ([review(k) for k in range(128)], {}, "BaseMismatch"),
            ([review(k) for k in range(128)] + [review(0)], {}, "InvalidInput"),
            ([review(0), review(0)], {}, "InvalidInput"),
            ([{"claim_key": claim_key(claims[0], "e" * 64), "verdict": "supported"}], {}, "InvalidInput"),
            ([review(0, reviewed_counterevidence=seen(4096))], {}, "BaseMismatch"),
            ([review(0, reviewed_counterevidence=seen(4096) + ["x0"])], {}, "BaseMismatch"),
            ([review(0, reviewed_counterevidence=seen(4097))], {}, "InvalidInput"),
            ([review(0, reviewed_counterevidence=["i" * 129])], {}, "InvalidInput"),
            ([review(0, reviewed_counterevidence=["a b"])], {}, "InvalidInput"),
            ([], {"min_sources": 4, "high_confidence_bps": 10000}, "BaseMismatch"),
            ([], {"min_sources": 0}, "InvalidInput"), ([], {"min_sources": 5}, "InvalidInput"),
            ([], {"min_sources": U64_MAX}, "InvalidInput"), ([], {"high_confidence_bps": 10001}, "InvalidInput"),
        ]
        for reviews, policy, expected in cases:
            self.assertEqual(w("check_answer", request=request, draft={"snapshot_id": other, "claims": claims},
                               reviews=reviews, policy=policy), expected, (len(reviews), policy))
        # A review of a draft without claims names no key of it.
        self.assertEqual(w("check_answer", request=request, draft={"snapshot_id": other, "claims": []},
                           reviews=[review(0)]), "InvalidInput")
        self.assertEqual(w("check_answer", request=request, draft={"snapshot_id": other, "claims": []}, reviews=[]),
                         "BaseMismatch")
        # A failing compilation comes after the preparation and before the comparison.
        self.assertEqual(w("check_answer", request={"required": ["gone"]}, draft={"snapshot_id": other, "claims": []},
                           reviews=[]), "RequiredUnavailable")
        self.assertEqual(w("check_answer", request={"required": ["gone"]}, draft={"snapshot_id": "F" * 64,
                                                                                  "claims": []}, reviews=[]),
                         "InvalidInput")


    def test_claims_assessed_through_the_links_of_the_graph(self):
        w = Worker(self)
        texts = {"A": ("alpha fact\n", "s1"), "B": ("beta\n", "s4"), "C": ("gamma\n", "s2"), "D": ("delta\n", "s3"),
                 "E": ("alpha fact\n", "s5"), "X": ("xray\n", "s6"), "Y": ("yankee\n", "s6")}
        for i, (text, source) in texts.items():
            w("upsert", document=doc(i, text, source))
        for a, b, kind in (("A", "C", "requires"), ("C", "D", "contradicts"), ("A", "X", "supports"),
                           ("X", "Y", "contradicts"), ("B", "A", "contradicts"), ("A", "Y", "related")):
            w("link", **{"from": a, "to": b, "kind": kind})
        request = {"required": sorted(texts)}
        s = w.ok("compile", request=request)["snapshot"]
        self.assertEqual({c["node_id"] for b in s["blocks"] for c in b["citations"]}, set(texts))

        def claim(text, citations, bps=None):
            c = {"text": text, "citations": citations}
            if bps is not None:
                c["confidence_bps"] = bps
            return c

        claims = [
            # From A: B (contradicts A), and through C (required by A) D,
            # and C again as what D contradicts.
            (claim("a1", ["A"], 9000), ("supported", ["B", "D"]), 1, ["unreviewed_counterevidence"]),
            (claim("a2", ["A"]), ("supported", ["B", "C", "D"]), 1, []),
            (claim("a3", ["A", "B", "C"], 7999), ("supported", ["D"]), 3, []),
            # supports and related are never followed; X's own contradiction is.
            (claim("x1", ["X"], 8000), ("supported", []), 1, ["unreviewed_counterevidence"]),
            (claim("x2", ["X"]), ("contradicted", ["Y"]), 1, ["contradicted"]),
            (claim("x3", ["X"], 10000), ("contradicted", []), 1, ["contradicted", "unreviewed_counterevidence"]),
            # Equal texts under two sources are one source; a chain joins three.
            (claim("e1", ["A", "E"]), ("supported", ["B", "C", "D"]), 1, []),
            (claim("e2", ["C", "D"]), ("unknown", []), 2, ["unknown"]),
            # Unreviewed: no counterevidence issue, whatever is needed.
            (claim("u1", ["A"], 8000), None, 1, ["unreviewed"]),
            (claim("n1", ["A", "nowhere"]), ("supported", ["B", "C", "D"]), 1, ["invalid_citation"]),
            (claim("n2", ["nowhere", "Y"]), ("unsupported", ["X"]), 1, ["invalid_citation", "unsupported"]),
            (claim("n3", ["nowhere"], 9999), ("supported", []), 0, ["invalid_citation", "insufficient_sources"]),
        ]
        draft = {"snapshot_id": s["id"], "claims": [c for c, _, _, _ in claims]}
        reviews = [{"claim_key": claim_key(c, s["id"]), "verdict": r[0], "reviewed_counterevidence": r[1]}
                   for c, r, _, _ in claims if r is not None]
        result = w.ok("check_answer", request=request, draft=draft, reviews=reviews)
        self.assertEqual(result["claims"], [{"claim_key": claim_key(c, s["id"]), "independent_sources": n, "issues": i}
                                            for c, _, n, i in claims])
        self.assertEqual((result["decision"], result["confident_failures"], result["missing_confidence"]),
                         ("abstain", 5, 6))
        # min_sources 2 leaves only the claim with two sources without that issue.
        stricter = w.ok("check_answer", request=request, draft=draft, reviews=reviews, policy=[2])
        self.assertEqual([("insufficient_sources" in c["issues"]) for c in stricter["claims"]],
                         [n < 2 for _, _, n, _ in claims])


def scope_digest(domain, handle, spec, visible_docs, links):
    return tagged("morix.context-view-scope.v1", canonical([
        domain, {"id": handle["id"], "generation": handle["generation"]},
        {"id": spec["id"], "allowed_sources": sorted(set(spec["allowed_sources"])),
         "writable_sources": sorted(set(spec.get("writable_sources", []))), "policy_revision": spec["policy_revision"]},
        [[d["id"], doc_digest(d)] for d in sorted(visible_docs, key=lambda d: d["id"].encode())],
        [[i, links[i]] for i in sorted((d["id"] for d in visible_docs), key=str.encode) if i in links]]))


class Views(unittest.TestCase):
    def test_registry_bounds_and_generations(self):
        w = Worker(self)
        spec = lambda i: {"id": i, "allowed_sources": ["s"], "policy_revision": "p"}
        self.assertEqual(w("define_view", spec=spec("A")), {"generation": 1, "id": "A"})
        self.assertEqual(w("define_view", spec=spec("B")), {"generation": 2, "id": "B"})
        self.assertEqual(w("define_view", spec=spec("A")), {"generation": 3, "id": "A"})
        self.assertEqual(w("compile_view", view={"id": "A", "generation": 1}, request={"query": "q"}),
                         "RequiredUnavailable")
        self.assertIn("context", w("compile_view", view={"id": "A", "generation": 3}, request={"query": "q"}))
        for k in range(126):
            self.assertEqual(w("define_view", spec=spec(f"v{k}"))["generation"], 4 + k)
        self.assertEqual(w("define_view", spec=spec("one-too-many")), "LimitExceeded")
        self.assertEqual(w("define_view", spec=spec("v7")), {"generation": 130, "id": "v7"})
        self.assertIs(w("revoke_view", view_id="B"), True)
        self.assertIs(w("revoke_view", view_id="B"), False)
        self.assertEqual(w("define_view", spec=spec("fresh")), {"generation": 131, "id": "fresh"})
        self.assertEqual(w("define_view", spec=spec("B")), "LimitExceeded")

    def test_view_spec_rules(self):
        w = Worker(self)
        base = {"id": "v", "allowed_sources": ["s"], "policy_revision": "p"}
        cases = [
            ({"id": "i" * 128}, True), ({"id": "i" * 129}, False), ({"id": ""}, False), ({"id": "a b"}, False),
            ({"id": "a\x7f"}, False), ({"allowed_sources": []}, True),
            ({"allowed_sources": [f"s{k}" for k in range(256)]}, True),
            ({"allowed_sources": [f"s{k}" for k in range(257)]}, False),
            ({"allowed_sources": [f"s{k % 256}" for k in range(300)]}, True),
            ({"allowed_sources": ["s" * 2048]}, True), ({"allowed_sources": ["s" * 2049]}, False),
            ({"allowed_sources": [""]}, False), ({"allowed_sources": ["\u00e9"]}, True),
            ({"allowed_sources": ["a\u0085"]}, False), ({"allowed_sources": ["a\tb"]}, False),
            ({"writable_sources": ["s"]}, True), ({"writable_sources": ["t"]}, False),
            ({"policy_revision": "p" * 256}, True), ({"policy_revision": "p" * 257}, False),
            ({"policy_revision": ""}, False), ({"policy_revision": "\u0000\n"}, True),
        ]
        generation = 0
        for change, accepted in cases:
            result = w("define_view", spec=dict(base, **change))
            if accepted:
                generation += 1
                self.assertEqual(result["generation"], generation, change)
            else:
                self.assertEqual(result, "InvalidInput", change)

    def test_scope_covers_the_links_held_under_visible_documents(self):
        w = Worker(self)
        docs = {d["id"]: d for d in (doc("w1", "The parser reads.\n", "wiki"), doc("w2", "The parser writes.\n", "wiki"),
                                     doc("n1", "parser news\n", "news"), doc("p1", "private parser\n", "private"),
                                     doc("p", "private\n", "private"), doc("Pz", "private\n", "private"))}
        for d in docs.values():
            w("upsert", document=d)
        link = lambda a, b, kind: w("link", **{"from": a, "to": b, "kind": kind})
        link("w1", "p1", "related")
        link("p1", "w2", "supports")
        link("n1", "p1", "contradicts")
        # Kind first, then target bytes: upper case before lower case, a
        # prefix before its extensions.
        for target, kind in (("w1", "related"), ("p1", "requires"), ("n1", "requires"), ("p", "requires"),
                             ("p1", "supports"), ("Pz", "requires")):
            link("w2", target, kind)
        spec = {"id": "v", "allowed_sources": ["wiki", "news"], "policy_revision": "p"}
        handle = w("define_view", spec=spec)
        visible = [docs[i] for i in ("w1", "w2", "n1")]
        links = {"n1": [["contradicts", "p1"]], "w1": [["related", "p1"]],
                 "w2": [["requires", "Pz"], ["requires", "n1"], ["requires", "p"], ["requires", "p1"],
                        ["supports", "p1"], ["related", "w1"]]}
        request = {"query": "parser", "max_blocks": 2}
        context = w("compile_view", view=handle, request=request)["context"]
        self.assertEqual(context["scope_id"], scope_digest("demo", handle, spec, visible, links))
        self.assertEqual(context["snapshot"]["policy_revision"], context["scope_id"])
        # Changes held only under invisible documents leave the scope alone.
        self.assertIs(link("p1", "w1", "requires"), True)
        self.assertIs(w("upsert", document=doc("p1", "private parser, changed\n", "private")), True)
        self.assertEqual(w("compile_view", view=handle, request=request)["context"]["scope_id"], context["scope_id"])
        self.assertIn("steps", w("explain_view", view=handle, context=context))
        # A link that leaves a visible document moves it.
        self.assertIs(link("w1", "p1", "supports"), True)
        links["w1"] = [["supports", "p1"], ["related", "p1"]]
        fresh = w("compile_view", view=handle, request=request)["context"]
        self.assertEqual(fresh["scope_id"], scope_digest("demo", handle, spec, visible, links))
        self.assertEqual(w("explain_view", view=handle, context=context), "BaseMismatch")

    def test_a_view_that_sees_nothing(self):
        w = Worker(self)
        w("upsert", document=doc("a", "alpha parser\n", "wiki"))
        spec = {"id": "v", "allowed_sources": ["nowhere"], "policy_revision": "p"}
        handle = w("define_view", spec=spec)
        result = w("compile_view", view=handle, request={"query": "parser"})
        context = result["context"]
        self.assertEqual(context["scope_id"], scope_digest("demo", handle, spec, [], {}))
        self.assertEqual((context["snapshot"]["blocks"], context["snapshot"]["stats"]["documents"], result["rendered"]),
                         ([], 0, ""))
        self.assertIsNone(context["request"]["allowed"])
        self.assertEqual(w("compile_view", view=handle, request={"query": "parser", "required": ["a"]}),
                         "RequiredUnavailable")

    def test_failures_in_step_order(self):
        w = Worker(self)
        for d in (doc("alpha", "The parser reads tokens.\n", "wiki"), doc("gamma", "The parser is slow.\n", "news"),
                  doc("priv", "private parser\n", "private")):
            w("upsert", document=d)
        handle = w("define_view", spec={"id": "v", "allowed_sources": ["wiki", "news"], "writable_sources": ["news"],
                                        "policy_revision": "p"})
        stale = {"id": "v", "generation": 7}
        context = w("compile_view", view=handle, request={"query": "parser", "required": ["alpha"]})["context"]
        bad_draft = {"snapshot_id": "X", "claims": []}
        tampered_block = dict(context["snapshot"], blocks=[dict(context["snapshot"]["blocks"][0], text="x")] +
                              context["snapshot"]["blocks"][1:])
        self.assertEqual(w("compile_view", view=stale, request={}), "RequiredUnavailable")
        self.assertEqual(w("compile_view", view=handle, request={}), "InvalidInput")
        self.assertEqual(w("check_view_answer", view=stale, context=context, draft=bad_draft, reviews=[]),
                         "RequiredUnavailable")
        self.assertEqual(w("explain_view", view=handle, context=dict(context, view=stale, snapshot=tampered_block)),
                         "BaseMismatch")
        self.assertEqual(w("explain_view", view=handle, context=dict(context, snapshot=tampered_block)), "Integrity")
        self.assertEqual(w("check_view_answer", view=handle, context=context, draft=bad_draft, reviews=[]),
                         "InvalidInput")
        revision = w.stats()["revision"]
        news = lambda i, text="news\n", source="news": doc(i, text, source)
        for source, documents in (("news", [news("n1", " "), news("n2", "x", "wiki")]),
                                  ("news", [news("n1", " "), news("alpha")]),
                                  ("wiki", [news("n1", " ", "wiki")]), ("private", [])):
            self.assertEqual(w("replace_view_source", view=handle, source=source, documents=documents),
                             "RequiredUnavailable", (source, documents))
        self.assertEqual(w("replace_view_source", view=stale, source="wiki", documents=[]), "RequiredUnavailable")
        self.assertEqual(w("replace_view_source", view=handle, source="news", documents=[news("n1", " ")]),
                         "InvalidInput")
        self.assertEqual(w("replace_view_source", view=handle, source="news", documents=[news("n1"), news("n1")]),
                         "InvalidInput")
        self.assertEqual(w.stats()["revision"], revision)
        # A graph change visible to the view: the tampered id still reports
        # Integrity, before the fresh compilation is compared.
        self.assertEqual(w("replace_view_source", view=handle, source="news", documents=[news("gamma")])["replaced"], 1)
        self.assertEqual(w("explain_view", view=handle, context=dict(context, id="0" * 64)), "Integrity")
        self.assertEqual(w("explain_view", view=handle, context=context), "BaseMismatch")
        self.assertEqual(w("check_view_answer", view=handle, context=context, draft=bad_draft, reviews=[]),
                         "BaseMismatch")


class CompilingCommands(unittest.TestCase):
    """Every command that compiles counts what the compilation counts; the
    ones that answer a snapshot verify it once more, and the ones that take
    a view context verify its snapshot first."""

    def counters(self, limits, command, **fields):
        w = Worker(self, **limits)
        for d in (doc("alpha", "The parser reads tokens.\n", "wiki"), doc("beta", "The parser builds trees.\n", "wiki"),
                  doc("gamma", "The parser is slow.\n", "news"), doc("delta", "fast parser\n", "news")):
            w("upsert", document=d)
        w("link", **{"from": "alpha", "to": "beta", "kind": "requires"})
        w("define_view", spec={"id": "v", "allowed_sources": ["wiki", "news"], "policy_revision": "p"})
        self.assertEqual(w.cache()["misses"], 0)
        self.assertIsInstance(w(command, **fields), (dict, list), command)
        return w.cache()

    def test_counts_of_compiling_commands(self):
        request = {"query": "parser trees", "required": ["alpha"]}
        handle = {"id": "v", "generation": 1}
        w = Worker(self)
        for d in (doc("alpha", "The parser reads tokens.\n", "wiki"), doc("beta", "The parser builds trees.\n", "wiki"),
                  doc("gamma", "The parser is slow.\n", "news"), doc("delta", "fast parser\n", "news")):
            w("upsert", document=d)
        w("link", **{"from": "alpha", "to": "beta", "kind": "requires"})
        w("define_view", spec={"id": "v", "allowed_sources": ["wiki", "news"], "policy_revision": "p"})
        s = w.ok("compile", request=request)["snapshot"]
        context = w.ok("compile_view", view=handle, request=request)["context"]
        draft = {"snapshot_id": s["id"], "claims": []}
        view_draft = {"snapshot_id": context["snapshot"]["id"], "claims": []}
        for limits in ({}, {"cache_entries": 0}):
            plain = self.counters(limits, "check_answer", request=request, draft=draft, reviews=[])
            self.assertGreater(plain["misses"], 0)
            answered = dict(plain)
            answered["hits" if not limits else "misses"] += 1
            self.assertEqual(self.counters(limits, "compile", request=request), answered, limits)
            self.assertEqual(self.counters(limits, "explain", request=request, snapshot=s), plain, limits)
            viewed = self.counters(limits, "compile_view", view=handle, request=request)
            checked = dict(viewed)
            checked["hits" if not limits else "misses"] += 1
            self.assertEqual(self.counters(limits, "explain_view", view=handle, context=context), checked, limits)
            self.assertEqual(self.counters(limits, "check_view_answer", view=handle, context=context, draft=view_draft,
                                           reviews=[]), checked, limits)


if __name__ == "__main__":
    harness.setup_from_argv()
    unittest.main(verbosity=2)
