"""scripts/bench_compare: Google Benchmark files are compared by the median of
their repetitions (or the single run), text outputs line by line by their
numbers."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "bench_compare")


def run(a, b):
    with tempfile.TemporaryDirectory() as d:
        paths = []
        for name, content in (("a", a), ("b", b)):
            paths.append(os.path.join(d, name))
            with open(paths[-1], "w") as f:
                f.write(content if isinstance(content, str) else json.dumps(content))
        p = subprocess.run([sys.executable, SCRIPT, *paths], capture_output=True, timeout=60)
        return p.returncode, p.stdout.decode()


def gbench(*rows):
    return {"context": {}, "benchmarks": [dict(zip(("name", "run_name", "run_type", "aggregate_name", "real_time"),
                                                   r), time_unit="us") for r in rows]}


class BenchCompare(unittest.TestCase):
    def test_medians_of_repetitions_and_single_runs(self):
        base = gbench(("BM_A/x", "BM_A/x", "iteration", None, 9.0), ("BM_A/x_mean", "BM_A/x", "aggregate", "mean", 7.0),
                      ("BM_A/x_median", "BM_A/x", "aggregate", "median", 4.0), ("BM_B", "BM_B", "iteration", None, 10.0),
                      ("BM_Gone", "BM_Gone", "iteration", None, 1.0))
        new = gbench(("BM_A/x_median", "BM_A/x", "aggregate", "median", 5.0), ("BM_B", "BM_B", "iteration", None, 5.0),
                     ("BM_New", "BM_New", "iteration", None, 1.0))
        status, out = run(base, new)
        rows = {line.split()[0]: line.split() for line in out.splitlines()[1:]}
        self.assertEqual(status, 0)
        self.assertEqual(rows["BM_A/x"][-1], "1.250")
        self.assertEqual(rows["BM_B"][-1], "0.500")
        self.assertIn("(only in baseline)", " ".join(rows["BM_Gone"]))
        self.assertIn("(only in new)", " ".join(rows["BM_New"]))

    def test_text_lines_pair_by_their_shape(self):
        base = "corpus: 8000 documents\ncompile: median 2.000 ms, p99 8.0 ms\nno numbers here\n"
        new = "compile: median 3.000 ms, p99 4.0 ms\ncorpus: 8000 documents\n"
        status, out = run(base, new)
        self.assertEqual(status, 0)
        self.assertIn("compile: median # ms, p99 # ms\n    2.000 -> 3.000 (1.500); 8.0 -> 4.0 (0.500)", out)
        self.assertIn("8000 -> 8000 (1.000)", out)
        self.assertNotIn("no numbers", out)


if __name__ == "__main__":
    sys.argv.pop(1)  # the worker's path, which these tests do not need
    unittest.main(verbosity=2)
