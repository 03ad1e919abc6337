"""A small host for morix-context-worker, in Python's standard library only.

It starts the worker, loads a directory of text files as chunked documents,
compiles the evidence for a question, renders the prompt a model would read,
and resolves a citation label back to files and lines. When the worker ends
(it answers a malformed line with the ending reply and exits), the host starts
a new one and replays what it had loaded, so the snapshots and prompts it
kept stay valid.

    python3 examples/host.py build/morix-context-worker src "how is a snapshot verified"

The protocol is described in docs/protocol.md.
"""
import json
import os
import subprocess
import sys

ENDING = {"id": None, "ok": False, "error": "InvalidInput"}
# Commands whose successes change the worker's state; replaying them in order
# gives a new worker the same graph revision and view generations.
CHANGES = {"upsert", "replace_source", "remove", "link", "unlink", "define_view", "revoke_view",
           "replace_view_source"}
PROMPT_HEADROOM_PER_BLOCK = 4  # a prompt's labels cost a few tokens more per block than the evidence


class CommandError(Exception):
    """The worker answered a command with an error kind; it goes on."""
    def __init__(self, op, kind):
        super().__init__(f"{op}: {kind}")
        self.op, self.kind = op, kind


class WorkerEnded(Exception):
    """The worker refused a line as malformed and ended; a new one has been
    started and the state replayed. The refused request was not run."""


class Worker:
    """One worker process, restarted and replayed when it ends."""

    def __init__(self, exe, domain, limits=None):
        self.exe, self.init = exe, {"op": "init", "domain": domain, "limits": limits or {}}
        self.journal = []  # the successful commands that changed state, in order
        self.restarts = 0
        self.next_id = 1
        self._start()

    def _start(self):
        self.process = subprocess.Popen([self.exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        for command in [self.init] + self.journal:
            reply = self._exchange(json.dumps({"id": self._id(), "command": command}, ensure_ascii=False))
            if reply is None or not reply["ok"]:
                raise RuntimeError(f"the worker refused a replayed {command['op']}: {reply}")

    def _id(self):
        self.next_id = self.next_id % 4294967295 + 1
        return self.next_id

    def _exchange(self, line):
        """Sends one line; returns the parsed reply, or None when the worker
        ended without one (end of output, or a line or reply over its limit)."""
        try:
            self.process.stdin.write(line.encode() + b"\n")
            self.process.stdin.flush()
            reply = self.process.stdout.readline()
        except BrokenPipeError:
            reply = b""
        return json.loads(reply) if reply else None

    def send_line(self, line, op="request"):
        """Sends one raw request line; returns the reply's result. Raises
        CommandError for an error reply and WorkerEnded when the line ended
        the worker (after restarting and replaying)."""
        reply = self._exchange(line)
        if reply is None or reply == ENDING:
            self.close()
            self.restarts += 1
            self._start()
            raise WorkerEnded(line[:80])
        if not reply["ok"]:
            raise CommandError(op, reply["error"])
        return reply["result"]

    def request(self, op, **fields):
        command = {"op": op, **fields}
        result = self.send_line(json.dumps({"id": self._id(), "command": command}, ensure_ascii=False), op)
        if op in CHANGES:
            self.journal.append(command)
        return result

    def close(self):
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        self.process.wait(timeout=60)
        self.process.stdout.close()


def document_id(path, taken):
    """An id for a file: printable ASCII without spaces, at most 100 bytes so
    that its chunk ids are ids too, and unique."""
    base = "".join(c if "!" <= c <= "~" else "_" for c in path)[:100] or "_"
    candidate, n = base, 1
    while candidate in taken:
        n += 1
        suffix = f"~{n}"
        candidate = base[:100 - len(suffix)] + suffix
    taken.add(candidate)
    return candidate


def label(text):
    """A source label: no control characters, at most 2048 bytes."""
    cleaned = "".join(c if c >= " " and not "\x7f" <= c <= "\x9f" else "_" for c in text)
    return cleaned.encode()[:2048].decode(errors="ignore") or "_"


def load_directory(worker, root, max_lines=40, overlap_lines=5):
    """Stores every text file under root as chunks of max_lines lines, one
    source per file. Returns the number of chunks stored and the files left
    out because the worker refused them (too large, say)."""
    taken, stored, refused = set(), 0, []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                raw = f.read()
            if b"\0" in raw:
                continue  # not text
            # errors="replace", never "surrogateescape": the worker refuses lone surrogates.
            text = raw.decode("utf-8", errors="replace")
            if not text.strip():
                continue
            relative = os.path.relpath(path, root)
            source = label(relative)
            document = {"id": document_id(relative, taken), "source": source, "text": text, "start_line": 1}
            try:
                chunks = worker.request("chunks", document=document, max_lines=max_lines,
                                        overlap_lines=overlap_lines)
                worker.request("replace_source", source=source, documents=chunks)
            except CommandError as e:
                refused.append((relative, e.kind))
                continue
            stored += len(chunks)
    return stored, refused


def ask(worker, question, max_tokens=2000, max_blocks=8, evidence_per_term=2):
    """Compiles the evidence for a question (seeking evidence_per_term
    independent sources for each of its terms) and renders it as a prompt of
    at most max_tokens tokens. Returns (snapshot, prompt)."""
    request = {"query": question, "max_tokens": max_tokens, "max_blocks": max_blocks,
               "reserve_tokens": PROMPT_HEADROOM_PER_BLOCK * max_blocks, "evidence_per_term": evidence_per_term}
    snapshot = worker.request("compile", request=request)["snapshot"]
    prompt = worker.request("prompt_view", snapshot=snapshot, max_tokens=max_tokens)
    return snapshot, prompt


def cited_lines(worker, snapshot, prompt, label_text):
    """The files and line ranges behind a label the model cited (c1, c2, ...)."""
    citations = worker.request("resolve_citation", snapshot=snapshot, prompt=prompt, reference=label_text)
    return [(c["source"], c["start_line"], c["end_line"]) for c in citations]


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    exe, root, question = argv[1:]
    worker = Worker(exe, domain=os.path.basename(os.path.abspath(root)) or "files")
    try:
        chunks, refused = load_directory(worker, root)
        for path, kind in refused:
            print(f"# left out {path}: {kind}")
        snapshot, prompt = ask(worker, question)
        print(f"# {chunks} chunks loaded; {len(snapshot['blocks'])} blocks, {prompt['rendered_tokens']} tokens")
        print(prompt["rendered"])
        for n in range(1, len(snapshot["blocks"]) + 1):
            for source, start, end in cited_lines(worker, snapshot, prompt, f"c{n}"):
                print(f"# c{n}: {source} lines {start}-{end}")
    finally:
        worker.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
