"""Writes examples/session.jsonl, a worker session whose later requests carry
the records earlier responses returned (snapshot, prompt, claim keys), and
examples/session.out, the replies. Run by hand after a change that alters
digests: python3 examples/make_session.py build/morix-context-worker"""
import json
import subprocess
import sys

EXE = sys.argv[1]


def line(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def ask(requests):
    out = subprocess.run([EXE], input="".join(line(r) + "\n" for r in requests).encode(), capture_output=True,
                         check=True).stdout.decode().splitlines()
    return [json.loads(l) for l in out]


def cmd(i, op, **fields):
    return {"id": i, "command": {"op": op, **fields}}


DOCS = [
    {"id": "config", "source": "src/config.rs",
     "text": "/// Options read from the command line.\npub struct ParseConfig {\n    pub strict: bool,\n"
             "    pub max_depth: u32,\n}\n", "start_line": 1},
    {"id": "parser", "source": "src/parser.rs",
     "text": "fn parse(input: &str, config: &ParseConfig) -> Result<Tree, Error> {\n"
             "    if config.strict { check_depth(input, config.max_depth)?; }\n    build_tree(input)\n}\n",
     "start_line": 10},
    {"id": "notes", "source": "docs/notes.md",
     "text": "Parsing is strict by default; max_depth limits nesting.\n", "start_line": 1},
    {"id": "old-notes", "source": "docs/old.md",
     "text": "Parsing is lenient by default and has no depth limit.\n", "start_line": 1},
]
session = [cmd(1, "init", domain="demo")]
session += [cmd(2 + i, "upsert", document=d) for i, d in enumerate(DOCS)]
session += [cmd(6, "link", **{"from": "parser", "to": "config", "kind": "requires"}),
            cmd(7, "link", **{"from": "notes", "to": "old-notes", "kind": "contradicts"})]
request = {"query": "how strict is the parser config", "max_tokens": 1000, "evidence_per_term": 2}
session.append(cmd(8, "compile", request=request))
snapshot = ask(session)[-1]["result"]["snapshot"]
session.append(cmd(9, "prompt_view", snapshot=snapshot, max_tokens=1000))
cited = sorted({c["node_id"] for b in snapshot["blocks"] for c in b["citations"]})
draft = {"snapshot_id": snapshot["id"], "claims": [
    {"text": "Parsing is strict when ParseConfig.strict is set.", "citations": cited[:2], "confidence_bps": 9000},
    {"text": "There is no depth limit.", "citations": ["old-notes"]}]}
session.append(cmd(10, "review_keys", draft=draft))
keys = ask(session)[-1]["result"]
reviews = [{"claim_key": keys[0], "verdict": "supported",
            "reviewed_counterevidence": [i for i in cited if i in ("notes", "old-notes")]},
           {"claim_key": keys[1], "verdict": "contradicted"}]
session.append(cmd(11, "check_answer", request=request, draft=draft, reviews=reviews))
session.append(cmd(12, "stats"))
with open("examples/session.jsonl", "w") as f:
    for r in session:
        f.write(line(r) + "\n")
replies = subprocess.run([EXE], input="".join(line(r) + "\n" for r in session).encode(), capture_output=True,
                         check=True).stdout
for r in replies.decode().splitlines():
    assert json.loads(r)["ok"], r
with open("examples/session.out", "wb") as f:
    f.write(replies)
print("wrote examples/session.jsonl and examples/session.out")
