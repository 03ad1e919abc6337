"""scripts/demo keeps its build log off standard output: with a stand-in for
the set-up and for cmake that both write to standard output, what the demo
writes there is exactly the worker's replies to the example session and then
the reply of the short broker session's agent compile."""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
EXE = None

FAKE_CMAKE = """#!/bin/sh
echo "cmake $*"
if [ "$1" = "--build" ]; then
  mkdir -p "$2" && ln -sf "{exe}" "$2/morix-context-worker"
fi
"""


def executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


class Demo(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        tree = self.tree = self.dir.name
        os.makedirs(os.path.join(tree, "scripts"))
        os.makedirs(os.path.join(tree, "examples"))
        os.makedirs(os.path.join(tree, "bin"))
        shutil.copy(os.path.join(ROOT, "scripts", "demo"), os.path.join(tree, "scripts", "demo"))
        shutil.copy(os.path.join(ROOT, "examples", "session.jsonl"), os.path.join(tree, "examples"))
        shutil.copy(os.path.join(ROOT, "examples", "broker_agent.py"), os.path.join(tree, "examples"))
        executable(os.path.join(tree, "scripts", "setup"), "#!/bin/sh\necho 'installing: nothing'\n")
        executable(os.path.join(tree, "bin", "cmake"), FAKE_CMAKE.format(exe=EXE))
        self.env = dict(os.environ, PATH=os.path.join(tree, "bin") + os.pathsep + os.environ["PATH"])

    def tearDown(self):
        self.dir.cleanup()

    def run_demo(self, *args, cwd=None):
        return subprocess.run([os.path.join(self.tree, "scripts", "demo"), *args], capture_output=True,
                              env=self.env, cwd=cwd or self.tree, timeout=120)

    def test_standard_output_carries_only_the_replies(self):
        with open(os.path.join(ROOT, "examples", "session.out"), "rb") as f:
            replies = f.read()
        p = self.run_demo()
        self.assertEqual(p.returncode, 0, p.stderr)
        worker, broker = p.stdout[:len(replies)], p.stdout[len(replies):]
        self.assertEqual(worker, replies)
        # Then exactly one line: the agent's compile through the broker.
        self.assertEqual((broker.count(b"\n"), broker[-1:]), (1, b"\n"))
        envelope = json.loads(broker)
        self.assertEqual((envelope["protocol"], envelope["outcome"]["status"]), ("morix.context-broker.v1", "ok"))
        self.assertIn("Retries wait 0.1 s", envelope["outcome"]["result"]["rendered"])
        self.assertIn(b"installing: nothing", p.stderr)
        self.assertIn(b"cmake --build build --target morix-context-worker", p.stderr)

    def test_a_session_named_from_another_folder(self):
        elsewhere = os.path.join(self.tree, "elsewhere")
        os.makedirs(elsewhere)
        with open(os.path.join(elsewhere, "mine.jsonl"), "w") as f:
            f.write('{"id":7,"command":{"op":"stats"}}\n')
        p = self.run_demo("mine.jsonl", cwd=elsewhere)
        self.assertEqual((p.returncode, p.stdout), (0, b'{"error":"InvalidInput","id":7,"ok":false}\n'))


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
