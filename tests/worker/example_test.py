"""The README's example session answers every request, and its review abstains
for the claim that old, contradicted notes support."""
import os
import unittest

import harness

SESSION = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "session.jsonl")
REPLIES = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "session.out")


class ExampleSession(unittest.TestCase):
    def test_every_request_succeeds(self):
        with open(SESSION, "rb") as f:
            data = f.read()
        status, out, err = harness.run(data)
        self.assertEqual((status, err), (0, b""))
        responses = [__import__("json").loads(l) for l in out.decode().splitlines()]
        self.assertEqual(len(responses), data.count(b"\n"))
        for r in responses:
            self.assertTrue(r["ok"], r)
        review = responses[-2]["result"]
        self.assertEqual(review["decision"], "abstain")
        self.assertEqual(review["claims"][0]["issues"], [])
        self.assertIn("contradicted", review["claims"][1]["issues"])

    def test_replies_are_the_ones_kept_beside_it(self):
        with open(SESSION, "rb") as f:
            data = f.read()
        with open(REPLIES, "rb") as f:
            kept = f.read()
        self.assertEqual(harness.run(data), (0, kept, b""))


if __name__ == "__main__":
    harness.setup_from_argv()
    unittest.main(verbosity=2)
