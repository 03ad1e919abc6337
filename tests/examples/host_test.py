"""examples/host.py against the real worker: it loads a directory of text
files as chunks (file names with spaces and bytes that are not UTF-8
included), compiles and renders a prompt for a question, resolves a citation
to the file and lines it came from, and after a line that ends the worker it
starts a new one whose replayed state still accepts the records kept from the
old one."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))
import host  # noqa: E402

EXE = None
QUESTION = "how the backoff grows"


def write_files(root):
    """50 lines of retries.md, the backoff described on lines 41 to 45 only."""
    os.makedirs(os.path.join(root, "guide"))
    lines = [f"Line {n} says nothing in particular." for n in range(1, 41)]
    lines += ["The backoff starts at 0.1 seconds.", "Each retry doubles the backoff.",
              "The backoff grows until it reaches 10 seconds.", "After that it stays at 10 seconds.",
              "A success resets the backoff."]
    lines += [f"Closing line {n}." for n in range(46, 51)]
    with open(os.path.join(root, "guide", "retries.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(root, "notes with spaces.txt"), "wb") as f:
        f.write(b"Caf\xe9 notes: the backoff is a delay.\n")  # Latin-1, not UTF-8
    with open(os.path.join(root, "blank.txt"), "w") as f:
        f.write(" \n\t\n")
    with open(os.path.join(root, "image.bin"), "wb") as f:
        f.write(b"\x89PNG\0\0\0")


class ExampleHost(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        write_files(self.root)
        self.worker = host.Worker(EXE, domain="files")

    def tearDown(self):
        self.worker.close()
        self.dir.cleanup()

    def test_loads_asks_and_resolves(self):
        stored, refused = host.load_directory(self.worker, self.root)
        # retries.md: windows from lines 1 and 36; the notes: one; blank and binary files left out
        self.assertEqual((stored, refused), (3, []))
        stats = self.worker.request("stats")
        self.assertEqual((stats["documents"], stats["revision"]), (3, 2))
        snapshot, prompt = host.ask(self.worker, QUESTION)
        cited = [b["citations"][0]["node_id"] for b in snapshot["blocks"]]
        self.assertEqual(sorted(cited), ["guide/retries.md:L36", "notes_with_spaces.txt:L1"])
        label = f"c{cited.index('guide/retries.md:L36') + 1}"
        self.assertIn('{"cite":"%s","sources":[["guide/retries.md",36,50]]' % label, prompt["rendered"])
        self.assertLessEqual(prompt["rendered_tokens"], prompt["max_tokens"])
        self.assertEqual(host.cited_lines(self.worker, snapshot, prompt, label), [("guide/retries.md", 36, 50)])
        notes = [b["text"] for b in snapshot["blocks"] if b["citations"][0]["source"] == "notes with spaces.txt"]
        self.assertEqual(notes, ["Caf\ufffd notes: the backoff is a delay.\n"])
        with self.assertRaises(host.CommandError) as e:
            host.cited_lines(self.worker, snapshot, prompt, "c9")
        self.assertEqual(e.exception.kind, "InvalidInput")
        self.assertEqual(self.worker.restarts, 0)

    def test_ending_reply_restarts_and_replays(self):
        host.load_directory(self.worker, self.root)
        request = {"query": QUESTION, "max_tokens": 2000, "max_blocks": 8, "reserve_tokens": 32, "evidence_per_term": 2}
        snapshot, prompt = host.ask(self.worker, QUESTION)
        with self.assertRaises(host.WorkerEnded):
            self.worker.send_line('{"id":1,"command":{"op":"resolve_citation","label":"c1"}}')
        self.assertEqual(self.worker.restarts, 1)
        stats = self.worker.request("stats")
        self.assertEqual((stats["documents"], stats["revision"]), (3, 2))
        explanation = self.worker.request("explain", request=request, snapshot=snapshot)
        self.assertEqual(explanation["snapshot_id"], snapshot["id"])
        self.assertEqual(self.worker.request("verify_prompt", snapshot=snapshot, prompt=prompt), prompt)

    def test_silent_end_is_recognised_too(self):
        # A line over the frame limit ends the worker without any reply.
        with self.assertRaises(host.WorkerEnded):
            self.worker.send_line('{"id":1,"command":{"op":"stats"},"x":"' + "x" * 33554432 + '"}')
        self.assertEqual(self.worker.request("stats")["documents"], 0)

    def test_command_line(self):
        p = subprocess.run([sys.executable, host.__file__, EXE, self.root, QUESTION], capture_output=True,
                           timeout=120)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        lines = p.stdout.decode().splitlines()
        self.assertRegex(lines[0], r"^# 3 chunks loaded; 2 blocks, \d+ tokens$")
        self.assertTrue({"# c1: guide/retries.md lines 36-50", "# c2: guide/retries.md lines 36-50"} & set(lines))
        self.assertTrue(any(line.startswith('{"cite":"c2",') for line in lines))


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
