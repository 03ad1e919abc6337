"""scripts/check_includes on small fixture trees: a tree in order passes, and
each single wrong include added to it fails, naming the file, the line and
the folders."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_includes")

# A tree in order: arrows down the core, a folder's internal header used by
# the folder and by its tests, the broker's lower layer on the core, and
# main.cpp alone reaching the broker.
GOOD = {
    "src/common/value.h": "",
    "src/protocol/reader.h": '#include "common/value.h"\n',
    "src/graph/graph.h": '#include "common/value.h"\n#include "protocol/reader.h"\n#include <vector>\n',
    "src/tokenizer/token_cache.h": '#include "common/value.h"\n',
    "src/tokenizer/keyed_hash_internal.h": "",
    "src/tokenizer/token_cache.cpp": '#include "tokenizer/keyed_hash_internal.h"\n#include "tokenizer/token_cache.h"\n',
    "src/tokenizer/oracle/splitter.h": '#include "tokenizer/token_cache.h"\n',
    "src/select/compile.h": '#include "graph/graph.h"\n#include "tokenizer/token_cache.h"\n',
    "src/views/context.h": '#include "select/compile.h"\n',
    "src/worker/loop.cpp": '#include "views/context.h"\n#include "common/value.h"\n',
    "src/worker/main.cpp": '#include "broker_worker/broker.h"\n#include "worker/loop.h"\n',
    "src/worker/loop.h": "",
    "src/broker_worker/base/error.h": '#include "common/value.h"\n',
    "src/broker/sources/core.h": '#include "broker_worker/base/error.h"\n#include "views/context.h"\n',
    "src/broker_worker/broker.h": '#include "broker/sources/core.h"\n',
    "tests/tokenizer/token_cache_test.cpp": '#include "tokenizer/keyed_hash_internal.h"\n',
    "tests/select/compile_test.cpp": '#include "tokenizer/oracle/splitter.h"\n#include "broker_worker/broker.h"\n',
    "bench/compile_bench.cpp": '#include "select/compile.h"\n#include "corpus.h"\n',
    "bench/corpus.h": "",
}

# (file, one include line, what the report must name)
BAD = [
    ("src/common/rules.cpp", '#include "graph/graph.h"', "common -> graph"),
    ("src/graph/terms.cpp", '#include "tokenizer/token_cache.h"', "graph -> tokenizer"),
    ("src/tokenizer/bpe.cpp", '#include "select/compile.h"', "tokenizer -> select"),
    ("src/select/delta.cpp", '#include "views/context.h"', "select -> views"),
    ("src/select/snapshot.cpp", '#include "broker_worker/base/error.h"', "select -> broker_worker/base"),
    ("src/views/registry.cpp", '#include "worker/loop.h"', "views -> worker"),
    ("src/select/request.cpp", '#include "tokenizer/oracle/splitter.h"', "select -> tokenizer/oracle"),
    ("src/worker/dispatch.cpp", '#include "broker_worker/broker.h"', "worker -> broker_worker"),
    ("src/broker_worker/base/admission.cpp", '#include "select/compile.h"', "broker_worker/base -> select"),
    ("src/broker/sources/grants.cpp", '#include "broker_worker/broker.h"', "broker/sources -> broker_worker"),
    ("src/broker/sources/core.cpp", '#include "worker/loop.h"', "broker/sources -> worker"),
    ("src/select/compile.cpp", '#include "tokenizer/keyed_hash_internal.h"', "private to src/tokenizer"),
    ("src/tokenizer/oracle/splitter.cpp", '#include "tokenizer/keyed_hash_internal.h"', "private to src/tokenizer"),
    ("tests/select/snapshot_test.cpp", '#include "tokenizer/keyed_hash_internal.h"', "private to src/tokenizer"),
    ("bench/token_count_bench.cpp", '#  include "tokenizer/keyed_hash_internal.h"', "private to src/tokenizer"),
    ("src/newfolder/thing.cpp", '#include "common/value.h"', "src/newfolder: a folder with no place"),
]


def make_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def run(root):
    p = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode()


class CheckIncludes(unittest.TestCase):
    def test_a_tree_in_order_passes(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, GOOD)
            status, out = run(root)
            self.assertEqual(status, 0, out)
            self.assertIn("all in order", out)

    def test_each_wrong_include_fails_with_its_place(self):
        for rel, include, named in BAD:
            with self.subTest(rel=rel, include=include), tempfile.TemporaryDirectory() as root:
                make_tree(root, GOOD)
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "a") as f:
                    f.write("// a comment first\n" + include + "\n")
                status, out = run(root)
                self.assertEqual(status, 1, out)
                self.assertIn(named, out)
                if "no place" not in named:
                    self.assertIn(f"{rel}:2:", out)
                self.assertIn("1 problem(s) in the layering", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
