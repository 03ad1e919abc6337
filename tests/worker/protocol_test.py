"""The worker's command line, framing, malformed lines and response shapes."""
import json
import os
import subprocess
import tempfile
import unittest

import harness

MALFORMED = b'{"id":null,"ok":false,"error":"InvalidInput"}\n'
REFUSAL = b'Error: Custom { kind: Other, error: "worker accepts JSONL on stdin only" }\n'
STATS = b'{"id":1,"command":{"op":"stats"}}'
MAX_FRAME = 33554432


def invalid(i):
    return b'{"error":"InvalidInput","id":%d,"ok":false}\n' % i


class CommandLine(unittest.TestCase):
    def test_version(self):
        status, out, err = harness.run(b"", ["--version"])
        self.assertEqual((status, out, err), (0, b"morix-context-worker 0.14.0 morix.context-worker.v1\n", b""))
        self.assertEqual(len(out), 52)

    def test_refused_command_lines(self):
        for args in (["--version", "x"], ["--broker", "--version"], ["--Broker"], ["--versio"], ["-version"],
                     [""], ["--version", "--version"], ["--version=1"], [b"\xff".decode("latin-1")]):
            status, out, err = harness.run(STATS + b"\n", args)
            self.assertEqual((status, out, err), (1, b"", REFUSAL), args)

    def test_non_utf8_argument(self):
        p = subprocess.run([harness.EXE.encode(), b"--vers\xffion"], input=b"", capture_output=True)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (1, b"", REFUSAL))

    def test_broker_with_empty_input(self):
        self.assertEqual(harness.run(b"", ["--broker"]), (0, b"", b""))


# A crypto configuration that makes every digest fail when it is read:
# config_diagnostics turns the missing provider into a failed start.
BROKEN_CRYPTO_CONFIG = """config_diagnostics = 1
openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
missing = missing_sect
[missing_sect]
activate = 1
"""
SESSION = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "session.jsonl")


class Environment(unittest.TestCase):
    """Nothing outside the command line and `init` changes what the program does."""

    def run_with_crypto_config(self, stdin_bytes, args=()):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "openssl.cnf")
            with open(path, "w") as f:
                f.write(BROKEN_CRYPTO_CONFIG)
            env = dict(os.environ, OPENSSL_CONF=path)
            p = subprocess.run([harness.EXE, *args], input=stdin_bytes, capture_output=True, env=env, timeout=60)
            return p.returncode, p.stdout, p.stderr

    def test_worker_ignores_the_crypto_configuration(self):
        with open(SESSION, "rb") as f:
            session = f.read()
        self.assertEqual(self.run_with_crypto_config(session), harness.run(session))

    def test_broker_ignores_the_crypto_configuration(self):
        grant = harness.line({"id": 2, "command": {"op": "grant", "spec": {
            "view": {"id": "a", "allowed_sources": [], "writable_sources": [], "policy_revision": "p"},
            "limits": {}, "lease_ms": 1000}}})
        status, out, err = self.run_with_crypto_config(
            harness.line({"id": 1, "command": {"op": "init", "domain": "d"}}) + grant, ["--broker"])
        self.assertEqual((status, err), (0, b""))
        replies = [json.loads(l) for l in out.splitlines()]
        self.assertEqual([r["outcome"]["status"] for r in replies], ["ok", "ok"])
        self.assertEqual(len(replies[1]["outcome"]["result"]["secret"]), 64)


class Framing(unittest.TestCase):
    def test_empty_input(self):
        self.assertEqual(harness.run(b""), (0, b"", b""))

    def test_before_init_every_command_is_invalid_input(self):
        lines = [b'{"id":1,"command":{"op":"stats"}}', b'[2,["clear_cache"]]', b'{"command":["remove","x"],"id":3}',
                 b'[4294967295,{"op":"revoke_view","view_id":"v"}]', b'{"id":0,"command":{"op":"stats"}}\r']
        status, out, err = harness.run(b"\n".join(lines) + b"\n")
        self.assertEqual(status, 0)
        self.assertEqual(out, invalid(1) + invalid(2) + invalid(3) + invalid(4294967295) + invalid(0))

    def test_malformed_line_ends_the_loop(self):
        for bad in (b"", b"   \t", b"\xef\xbb\xbf" + STATS, STATS + b" {}", b'{"id":-0,"command":{"op":"stats"}}',
                    b'{"id":4294967296,"command":{"op":"stats"}}', b'{"id":1.0,"command":{"op":"stats"}}',
                    b'{"id":1,"command":{"op":"stats","x":1}}', b'{"id":1,"command":"stats"}',
                    b'{"id":1,"command":{"op":"nope"}}', b"[1," * 200000 + b"]", b"\x00", b'"\xc3"'):
            status, out, err = harness.run(STATS + b"\n" + bad + b"\n" + STATS + b"\n")
            self.assertEqual((status, out, err), (0, invalid(1) + MALFORMED, b""), bad[:40])

    def test_unterminated_last_line_is_not_answered(self):
        self.assertEqual(harness.run(STATS + b"\n" + STATS), (0, invalid(1), b""))
        self.assertEqual(harness.run(b"{not json"), (0, b"", b""))

    def test_longest_line_is_read_and_one_more_byte_ends_quietly(self):
        exact = STATS + b" " * (MAX_FRAME - len(STATS) - 1) + b"\n"
        self.assertEqual(len(exact), MAX_FRAME)
        self.assertEqual(harness.run(exact + STATS + b"\n"), (0, invalid(1) + invalid(1), b""))
        over = STATS + b" " * (MAX_FRAME - len(STATS)) + b"\n"
        self.assertEqual(harness.run(STATS + b"\n" + over + STATS + b"\n"), (0, invalid(1), b""))
        # Over the limit without any line feed at all.
        self.assertEqual(harness.run(b" " * (MAX_FRAME + 10)), (0, b"", b""))

    def test_closed_stdout_discards_and_closed_stdin_is_end(self):
        p = subprocess.run([harness.EXE], input=STATS + b"\n" + STATS + b"\n", stdout=subprocess.DEVNULL)
        self.assertEqual(p.returncode, 0)
        r, w = os.pipe()
        os.write(w, STATS + b"\n")
        os.close(w)
        p = subprocess.run(f'exec 1>&-; exec "{harness.EXE}" <&{r}', shell=True, pass_fds=(r,),
                           capture_output=True)
        os.close(r)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        p = subprocess.run(f'exec 0<&-; exec "{harness.EXE}"', shell=True, capture_output=True)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"", b""))

    def test_write_to_closed_pipe_fails_with_status_1(self):
        r, w = os.pipe()
        os.close(r)
        p = subprocess.Popen([harness.EXE], stdin=subprocess.PIPE, stdout=w, stderr=subprocess.PIPE)
        os.close(w)
        _, err = p.communicate(STATS + b"\n")
        self.assertEqual(p.returncode, 1)
        self.assertTrue(err.startswith(b"Error: ") and err.endswith(b"\n") and err.count(b"\n") == 1, err)


if __name__ == "__main__":
    harness.setup_from_argv()
    unittest.main(verbosity=2)
