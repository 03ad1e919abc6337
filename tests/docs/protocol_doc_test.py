"""docs/protocol.md run against the real worker, so the reference cannot
drift from the program:

- every `session` block is replayed and must be answered with exactly the
  reply lines it shows, in order, and nothing more;
- every `broker` block is played the same way against `--broker`, where a
  `$NAME` in a reply stands for a value that changes from run to run (see
  BrokerValues) and the process must end as the block says;
- every request of a session is sent once more in the array form that the
  document's field tables describe (field order, defaults filled in), and
  must get the same reply;
- every `console` block runs the command lines it shows and must print what
  it shows; every `python` block runs and its assertions hold;
- every command the worker serves has its section, and each is shown
  succeeding at least once;
- the requests the README shows (its `jsonl` blocks) all succeed.

Block grammar (the document explains it to its readers too): in a `session`
block `> ` starts a request line, `< ` the reply line the worker writes for
it, and `# ` a comment; `# session: NAME` as a block's first line continues
the worker of the earlier blocks with that name, and `# new worker` starts a
fresh process at that point.

    protocol_doc_test.py WORKER            check (as ctest runs it)
    protocol_doc_test.py WORKER --write    rewrite the replies shown from
        what the worker answers, and expand `@{ID.path}` placeholders in
        requests (the value at `path` of the latest reply with that id)"""
import json
import os
import re
import select
import shlex
import subprocess
import sys
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DOC = os.path.join(ROOT, "docs", "protocol.md")
README = os.path.join(ROOT, "README.md")
EXE = None
ENDING = '{"id":null,"ok":false,"error":"InvalidInput"}'
KINDS = ("session", "broker", "console", "python")
COMMANDS = ("init", "upsert", "replace_source", "remove", "link", "unlink", "compile", "explain", "review_keys",
            "check_answer", "chunks", "chunks_at_lines", "verify", "prompt_view", "verify_prompt", "resolve_citation",
            "delta", "apply_delta", "stats", "clear_cache", "define_view", "revoke_view", "compile_view",
            "explain_view", "replace_view_source", "check_view_answer")
HOST_COMMANDS = ("init", "grant", "revoke", "source_revision", "replace_source", "begin_source_replace",
                 "append_source_documents", "commit_source_replace", "abort_source_replace", "chunks_at_lines",
                 "provenance", "set_edge", "proposal", "admit_proposal", "reject_proposal", "submission",
                 "check_answer", "bind_execution", "take_execution_handoff", "close")
AGENT_COMMANDS = ("compile", "revalidate", "explain", "citations", "source_revision", "propose_source",
                  "proposal_status", "forget_proposal", "forget_ticket", "submit_answer")
BROKER_PART = "\n## Broker mode\n"
PLACEHOLDER = re.compile(r"@\{(\d+)((?:\.[a-z_0-9]+)*)\}")
REPLY_TIMEOUT = 60


def compact(value):
    """A value as the worker writes it: compact, keys sorted, UTF-8 raw."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=True)


def op_of(request_line):
    """The `op` of a request line in either form."""
    request = json.loads(request_line)
    command = request["command"] if isinstance(request, dict) else request[1]
    return command["op"] if isinstance(command, dict) else command[0]


# --- Reading the document ------------------------------------------------------

class Block:
    def __init__(self, kind, first_line, lines, heading):
        self.kind, self.first_line, self.lines, self.heading = kind, first_line, lines, heading


def read_blocks(text):
    blocks, heading, open_block = [], None, None
    for number, line in enumerate(text.split("\n")):
        if open_block is not None:
            if line.startswith("```"):
                blocks.append(open_block)
                open_block = None
            else:
                open_block.lines.append((number, line))
        elif line.startswith("```"):
            open_block = Block(line[3:].strip(), number, [], heading)
        elif line.startswith("#"):
            heading = line
    if open_block is not None:
        raise AssertionError(f"line {open_block.first_line + 1}: code block never closed")
    return blocks


def read_field_tables(text):
    """Field tables by section: `{name: [(field, type, mark, default)]}`, for
    the command sections (### `op`) and the record sections (### Name)."""
    tables, name, rows = {}, None, None
    for line in text.split("\n"):
        if line.startswith("#"):
            m = re.match(r"^####? (?:`([a-z_]+)`|([A-Z][A-Za-z]+))\s*$", line)
            name, rows = (m.group(1) or m.group(2)) if m else None, None
            continue
        if name is None:
            continue
        if line.startswith("| field |"):
            rows = []
            continue
        if rows is not None and line.startswith("|"):
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if set(cells[0]) <= set("-: "):
                continue
            field = re.fullmatch(r"`([a-z_]+)`", cells[0])
            if not field:
                raise AssertionError(f"section {name}: field cell {cells[0]!r} is not one `name`")
            default = re.fullmatch(r"`(.*)`", cells[3]) if len(cells) > 3 else None
            rows.append((field.group(1), cells[1], cells[2], json.loads(default.group(1)) if default else None))
            tables[name] = rows
        elif rows is not None:
            name, rows = None, None
    return tables


# --- Sessions ------------------------------------------------------------------

class Step:
    """One request line and the reply line shown for it (None: no reply)."""
    def __init__(self, request, request_line):
        self.request, self.request_line, self.reply, self.reply_line = request, request_line, None, None
        self.sent = request


def read_runs(blocks, kind="session", fresh="# new worker"):
    """A run is the example of one session: a list of segments, each one
    process, each a list of steps in document order. `fresh` starts a new
    process; in `broker` blocks `# ends with status N` after a request says
    that the broker ends by itself there (no reply, status N)."""
    runs, named = [], {}
    for block in (b for b in blocks if b.kind == kind):
        run = None
        for index, (number, line) in enumerate(block.lines):
            if index == 0 and line.startswith("# session: "):
                name = line[len("# session: "):].strip()
                if name not in named:
                    named[name] = [[]]
                    runs.append(named[name])
                run = named[name]
                continue
            if run is None:
                run = [[]]
                runs.append(run)
            ends = re.fullmatch(r"# ends with status (\d+)", line.strip()) if kind == "broker" else None
            if line.strip() == fresh:
                if run[-1]:
                    run.append([])
            elif ends:
                if not run[-1] or run[-1][-1].reply is not None:
                    raise AssertionError(f"line {number + 1}: an ending that follows no unanswered request")
                run[-1][-1].ends = int(ends.group(1))
                run.append([])
            elif not line.strip() or line.startswith("# "):
                continue
            elif line.startswith("> "):
                run[-1].append(Step(line[2:], number))
            elif line.startswith("< "):
                if not run[-1] or run[-1][-1].reply is not None:
                    raise AssertionError(f"line {number + 1}: a reply with no request before it")
                run[-1][-1].reply, run[-1][-1].reply_line = line[2:], number
            else:
                raise AssertionError(f"line {number + 1}: a {kind} line starts with '> ', '< ' or '# '")
    return [[seg for seg in run if seg] for run in runs if any(run)]


class BrokerValues:
    """The values of one broker run that change from run to run, written
    `$NAME` in the document: `$N` is any decimal number (timings), `$PORT`
    the listener's port, and any other name a 64-digit hexadecimal value (the
    epoch, a secret, a transaction id). The first reply that shows a name
    binds it; later replies must show the same value, and requests carry it."""
    NAME = re.compile(r"\$([A-Z][A-Z0-9_]*)")

    def __init__(self):
        self.bound = {}

    def request(self, line):
        def value(m):
            if m.group(1) not in self.bound:
                raise AssertionError(f"{m.group(0)} is sent before a reply has shown it")
            return self.bound[m.group(1)]
        return self.NAME.sub(value, line)

    def match(self, shown, got):
        """Binds what `got` shows for the names of `shown`; False if they differ."""
        pattern, new, at = [], [], 0
        for m in self.NAME.finditer(shown):
            pattern.append(re.escape(shown[at:m.start()]))
            name = m.group(1)
            if name == "N":
                pattern.append(r"\d+")
            elif name in self.bound:
                pattern.append(re.escape(self.bound[name]))
            elif name in new:
                pattern.append(f"(?P={name})")
            else:
                new.append(name)
                pattern.append(f"(?P<{name}>" + (r"\d+" if name == "PORT" else "[0-9a-f]{64}") + ")")
            at = m.end()
        pattern.append(re.escape(shown[at:]))
        m = re.fullmatch("".join(pattern), got or "")
        if m is None:
            return False
        self.bound.update({name: m.group(name) for name in new})
        return True


def play_broker(run, convert=None):
    """Plays a broker run, one `--broker` process per segment; returns per
    segment (replies written, (status, what was still written, stderr)) and
    whether every reply matched its shown form."""
    values, out, matched = BrokerValues(), [], []
    for segment in run:
        broker, answered = Worker(["--broker"]), []
        try:
            for step in segment:
                line = values.request(step.request)
                broker.send(convert(line) if convert else line)
                if step.reply is None:
                    answered.append(None)
                    continue
                got = broker.reply()
                answered.append(got)
                matched.append(values.match(step.reply, got))
                if got is None:
                    break
            out.append((answered, broker.finish()))
        finally:
            broker.kill()
    return out, matched


class Worker:
    """The worker as a child process, one request line at a time."""
    def __init__(self, args=()):
        self.p = subprocess.Popen([EXE, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  bufsize=0)
        self.pending = b""

    def send(self, line):
        try:
            self.p.stdin.write(line.encode() + b"\n")
        except BrokenPipeError:
            pass  # it has ended, as the reply before said

    def reply(self):
        while b"\n" not in self.pending:
            ready, _, _ = select.select([self.p.stdout], [], [], REPLY_TIMEOUT)
            if not ready:
                raise AssertionError("no reply within the time limit")
            chunk = os.read(self.p.stdout.fileno(), 1 << 20)
            if not chunk:
                return None
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()

    def finish(self):
        """Ends input; returns (status, what was still written, stderr)."""
        try:
            self.p.stdin.close()
        except BrokenPipeError:
            pass
        rest = self.pending + self.p.stdout.read()
        err = self.p.stderr.read()
        return self.p.wait(timeout=REPLY_TIMEOUT), rest, err

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        for stream in (self.p.stdin, self.p.stdout, self.p.stderr):
            try:
                stream.close()
            except BrokenPipeError:
                pass


def expand(line, replies):
    def value(m):
        if m.group(1) not in replies:
            raise AssertionError(f"placeholder {m.group(0)}: no reply with id {m.group(1)} before it")
        v = replies[m.group(1)]
        try:
            for key in m.group(2).split(".")[1:]:
                v = v[int(key)] if isinstance(v, list) else v[key]
        except (KeyError, IndexError, ValueError):
            raise AssertionError(f"placeholder {m.group(0)}: the reply {compact(replies[m.group(1)])[:200]} has no such value")
        return compact(v)
    return PLACEHOLDER.sub(value, line)


def nested(value, depth=3):
    """The objects and arrays inside a reply that later requests may carry."""
    if depth < 0 or not isinstance(value, (dict, list)):
        return
    yield value
    for v in value.values() if isinstance(value, dict) else value:
        yield from nested(v, depth - 1)


def play(run, convert=None, renewed=None):
    """Sends the requests of a run, one worker per segment. Returns, per
    segment, the reply lines actually written (None for a step that got none)
    and how the worker ended (status, what it wrote after, stderr). With
    `renewed` (old text to new), a reply that differs from the one shown
    renews the copies of its records in the requests after it."""
    replies, out = {}, []
    for segment in run:
        worker, answered = Worker(), []
        try:
            for step in segment:
                line = step.request
                for old, new in (renewed or {}).items():
                    line = line.replace(old, new)
                step.sent = line = expand(line, replies)
                worker.send(convert(line) if convert else line)
                if step.reply is None:
                    answered.append(None)
                    continue
                got = worker.reply()
                answered.append(got)
                if got is None:
                    break
                try:
                    parsed = json.loads(got)
                    replies[str(parsed["id"])] = parsed
                    if renewed is not None and got != step.reply:
                        for old, new in zip(nested(json.loads(step.reply)), nested(parsed)):
                            if type(old) is type(new) and len(compact(old)) > 64 and old != new:
                                renewed[compact(old)] = compact(new)
                except (ValueError, KeyError, TypeError):
                    pass
            out.append((answered, worker.finish()))
        finally:
            worker.kill()
    return out


# --- The array form, from the field tables --------------------------------------

class ArrayForm:
    RECORD = re.compile(r"\[([A-Z][A-Za-z]+)\]\(#[a-z-]+\)")

    def __init__(self, tables):
        self.tables = tables

    def value(self, v, type_text):
        m = self.RECORD.search(type_text)
        if not m or m.group(1) not in self.tables:
            return v
        name = m.group(1)
        if type_text.startswith("list of") and isinstance(v, list):
            return [self.record(e, name) for e in v]
        if type_text.startswith("map") and isinstance(v, dict):
            return {k: [self.record(e, name) for e in items] if isinstance(items, list) else self.record(items, name)
                    for k, items in v.items()}
        return self.record(v, name)

    def record(self, v, name):
        if not isinstance(v, dict):
            return v
        return self.fields(v, self.tables[name], name)

    def fields(self, v, rows, name):
        known = {r[0] for r in rows}
        unknown = set(v) - known
        if unknown:
            raise AssertionError(f"{name}: fields {sorted(unknown)} are not in its table")
        out = []
        for field, type_text, mark, default in rows:
            if field in v:
                out.append(self.value(v[field], type_text))
            elif "defaulted" in mark:
                out.append(self.value(default, type_text))
            elif "optional" in mark:
                out.append(None)
            else:
                raise AssertionError(f"{name}: required field {field} missing")
        return out

    def request(self, line):
        r = json.loads(line)
        if not isinstance(r, dict):
            return line
        command = r["command"]
        if isinstance(command, dict):
            op = command["op"]
            rest = {k: v for k, v in command.items() if k != "op"}
            command = [op] + self.fields(rest, self.tables.get(op, []), op)
        return json.dumps([r["id"], command], separators=(",", ":"), ensure_ascii=False)


# --- Console blocks --------------------------------------------------------------

def console_commands(block):
    """(line number, argv, expected output lines) per `$ ` line."""
    out = []
    for number, line in block.lines:
        if line.startswith("$ "):
            out.append((number, shlex.split(line[2:]), []))
        elif out:
            out[-1][2].append(line)
        elif line.strip():
            raise AssertionError(f"line {number + 1}: output before any command")
    return out


class ProtocolReference(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(DOC, encoding="utf-8") as f:
            cls.text = f.read()
        cls.blocks = read_blocks(cls.text)
        worker_part, _, broker_part = cls.text.partition(BROKER_PART)
        cls.broker_part = broker_part
        cls.tables = read_field_tables(worker_part)
        # The broker's commands and records over the worker's records, which
        # its commands carry too.
        cls.broker_tables = dict(cls.tables, **read_field_tables(broker_part))
        cls.runs = read_runs(cls.blocks)
        cls.broker_runs = read_runs(cls.blocks, "broker", "# new broker")

    def test_every_block_is_one_that_runs(self):
        for b in self.blocks:
            self.assertIn(b.kind, KINDS, f"line {b.first_line + 1}: a {b.kind!r} block is never run")
        self.assertFalse(PLACEHOLDER.search(self.text), "a placeholder is left: run with --write")

    def test_sessions_answer_as_shown(self):
        self.assertTrue(self.runs)
        for run in self.runs:
            with self.subTest(line=run[0][0].request_line + 1):
                self.check_run(run)

    def check_run(self, run, convert=None):
        for segment in run:
            ended = False
            for s in segment:
                if ended:
                    self.assertIsNone(s.reply, f"line {s.reply_line}: nothing is answered after the ending reply")
                elif s.reply is None:
                    self.fail(f"line {s.request_line + 1}: a request before the ending is shown without its reply")
                ended = ended or s.reply == ENDING
        for segment, (answered, (status, rest, err)) in zip(run, play(run, convert)):
            for s, got in zip(segment, answered):
                if s.reply is not None:
                    self.assertEqual(got, s.reply, f"reply to the request on line {s.request_line + 1}")
            self.assertEqual((status, rest, err), (0, b"", b""),
                             f"how the worker from line {segment[0].request_line + 1} ends")

    def test_array_forms_answer_alike(self):
        form = ArrayForm(self.tables)
        for run in self.runs:
            before_end = []
            for segment in run:
                steps = []
                for s in segment:
                    if s.reply == ENDING:
                        break
                    steps.append(s)
                if steps:
                    before_end.append(steps)
            if before_end:
                with self.subTest(line=run[0][0].request_line + 1):
                    self.check_run(before_end, form.request)

    def test_every_command_has_a_section_and_a_success(self):
        for op in COMMANDS:
            self.assertIn(f"### `{op}`", self.text, op)
        for op in COMMANDS:
            if op not in ("stats", "clear_cache"):
                self.assertIn(op, self.tables, f"{op}: no field table")
        succeeded = set()
        for segment in (seg for run in self.runs for seg in run):
            for s in segment:
                if s.reply and '"ok":true' in s.reply:
                    succeeded.add(op_of(PLACEHOLDER.sub("null", s.request)))
        self.assertEqual(sorted(set(COMMANDS) - succeeded), [])

    def test_broker_sessions_answer_as_shown(self):
        self.assertTrue(self.broker_runs)
        for run in self.broker_runs:
            with self.subTest(line=run[0][0].request_line + 1):
                self.check_broker_run(run)

    def check_broker_run(self, run, convert=None):
        played, matched = play_broker(run, convert)
        checked = iter(matched)
        for segment, (answered, (status, rest, err)) in zip(run, played):
            for s, got in zip(segment, answered):
                if s.reply is not None:
                    self.assertTrue(next(checked), f"reply to the request on line {s.request_line + 1}:\n"
                                                   f"shown: {s.reply}\n  got: {got}")
            ends = getattr(segment[-1], "ends", None)
            expected_err = b"" if ends in (None, 0) else b'Error: Custom { kind: Other, error: "broker transport unavailable" }\n'
            self.assertEqual((status, rest, err), (ends or 0, b"", expected_err),
                             f"how the broker from line {segment[0].request_line + 1} ends")

    def test_broker_array_forms_answer_alike(self):
        form = ArrayForm(self.broker_tables)
        for run in self.broker_runs:
            # Only runs that read every line (an unreadable one has no array
            # form) and that show no line refused for its length (the array
            # form is shorter).
            if any(getattr(seg[-1], "ends", None) for seg in run) or any(
                    s.reply and '"error":"Quota","dispatched":false' in s.reply for seg in run for s in seg):
                continue
            with self.subTest(line=run[0][0].request_line + 1):
                self.check_broker_run(run, form.request)

    def test_every_broker_command_has_a_section(self):
        host, _, agent = self.broker_part.partition("\n### Agent commands\n")
        self.assertTrue(agent, "the broker part has no agent command section")
        for op in HOST_COMMANDS:
            self.assertIn(f"#### `{op}`", host, f"host command {op}")
        for op in AGENT_COMMANDS:
            self.assertIn(f"#### `{op}`", agent, f"agent command {op}")
        for run in self.broker_runs:
            for s in (s for seg in run for s in seg if not getattr(s, "ends", None)):
                self.assertIn(op_of(s.request), HOST_COMMANDS, f"line {s.request_line + 1}")

    def test_console_examples(self):
        for block in (b for b in self.blocks if b.kind == "console"):
            status = None
            for number, argv, expected in console_commands(block):
                with self.subTest(line=number + 1):
                    if argv == ["echo", "$?"]:
                        self.assertEqual(expected, [str(status)])
                        continue
                    self.assertEqual(argv[0], "morix-context-worker", "console examples run the worker only")
                    p = subprocess.run([EXE, *argv[1:]], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                    status = p.returncode
                    self.assertEqual((p.stdout + p.stderr).decode().splitlines(), expected)

    def test_python_examples(self):
        for block in (b for b in self.blocks if b.kind == "python"):
            with self.subTest(line=block.first_line + 1):
                code = "\n".join(line for _, line in block.lines)
                exec(compile(code, f"{DOC}:{block.first_line + 1}", "exec"), {"WORKER": EXE, "__name__": "example"})


class ReadmeRequests(unittest.TestCase):
    def test_every_request_shown_succeeds(self):
        with open(README, encoding="utf-8") as f:
            blocks = [b for b in read_blocks(f.read()) if b.kind == "jsonl"]
        self.assertTrue(blocks)
        for block in blocks:
            requests = [line for _, line in block.lines if line.strip()]
            p = subprocess.run([EXE], input="".join(r + "\n" for r in requests).encode(), capture_output=True,
                               timeout=60)
            replies = [json.loads(line) for line in p.stdout.decode().splitlines()]
            self.assertEqual((p.returncode, len(replies), p.stderr), (0, len(requests), b""))
            for request, reply in zip(requests, replies):
                self.assertTrue(reply["ok"], request)


def write():
    """Rewrites the replies shown, and expands placeholders, from the worker."""
    with open(DOC, encoding="utf-8") as f:
        text = f.read()
    lines = text.split("\n")
    for run in read_runs(read_blocks(text)):
        for segment, (answered, _) in zip(run, play(run, renewed={})):
            for s, got in zip(segment, answered):
                lines[s.request_line] = "> " + s.sent
                if s.reply is not None and got is not None and got != s.reply:
                    lines[s.reply_line] = "< " + got
    with open(DOC, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    if "--write" in sys.argv:
        write()
    else:
        unittest.main(verbosity=2)
