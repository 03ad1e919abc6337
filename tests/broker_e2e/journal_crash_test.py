"""Crash safety of the broker's store: rounds of a broker that streams
journaled writes (replacements and link changes of one source) and is
killed with SIGKILL at a random moment. Each restart must come up restored
with every acknowledged write and at most the one write that was sent but
not answered; the store left by the last round is then read back
independently. Prints the counts; the seed makes a run repeatable.

    journal_crash_test.py EXE [--rounds 50] [--seed N]
"""
import json
import os
import random
import shutil
import signal
import sys
import tempfile
import threading
import time

from broker_client import Broker, sanitized
from journal_reference import read_store

PROV = {"authority": "host", "upstream_revision": "r", "observed_at_ms": 1, "valid_until_ms": None,
        "origin": "host", "derived_from": []}
BUDGET_S = 50.0


def fail(message):
    raise AssertionError(message)


class Round:
    def __init__(self, exe, directory):
        self.b = Broker(exe)
        self.storage = {"directory": directory, "create_directory": True}

    def start(self):
        env = self.b.request({"op": "init", "domain": "docs", "storage": self.storage}, 1)
        if env["outcome"]["status"] != "ok":
            fail("the store refused to start: %r" % env)
        hello = env["outcome"]["result"]
        self.epoch = hello["epoch"]
        return hello

    def r(self, version):
        return {"epoch": self.epoch, "version": str(version)}

    def call(self, command):
        try:
            raw = self.b.request_raw(command)
        except BrokenPipeError:
            return None  # killed before the line was taken
        if raw is None:
            return None  # killed before the reply
        outcome = json.loads(raw)["outcome"]
        if outcome["status"] != "ok":
            fail("%s refused: %r" % (command["op"], outcome))
        return outcome["result"]

    def version(self, source):
        return int(self.call({"op": "source_revision", "source": source})["version"])

    def write(self, n, version):
        """The n-th write of the run, expecting `version` of src/a."""
        if n % 3 == 2:
            return {"op": "set_edge", "from": "a1", "to": "b1", "kind": "requires", "present": n % 2 == 0,
                    "expected": {"src/a": self.r(version)}}
        return {"op": "replace_source", "source": "src/a", "expected": self.r(version),
                "documents": [{"id": "a1", "source": "src/a", "text": "write %d\n" % n, "start_line": 1}],
                "provenance": PROV}


def main(argv):
    exe = os.path.abspath(argv[1])
    args = dict(zip(argv[2::2], argv[3::2]))
    rounds = int(args.get("--rounds", 50))
    seed = int(args.get("--seed", int.from_bytes(os.urandom(4), "big")))
    rng = random.Random(seed)
    slow = sanitized(exe)
    tmp = tempfile.mkdtemp(prefix="morix-crash-")
    directory = os.path.join(tmp, "store")
    acknowledged = 0   # writes answered, over all rounds
    in_flight_kept = 0  # writes killed before their answer but found durable
    in_flight_lost = 0  # writes killed before their answer and not durable
    texts = {}          # src/a version -> the text of a1 at it (replacements only)
    expected_version = 0
    sent_unanswered = False
    done = 0
    started = time.monotonic()
    try:
        # The first start creates the store and a second source to link to.
        first = Round(exe, directory)
        try:
            first.start()
            first.call({"op": "replace_source", "source": "src/b", "expected": first.r(0),
                        "documents": [{"id": "b1", "source": "src/b", "text": "b" * 65536, "start_line": 1}],
                        "provenance": PROV})
        finally:
            first.b.kill()
        for done in range(1, rounds + 1):
            rd = Round(exe, directory)
            try:
                hello = rd.start()
                if not hello["storage"]["restored"]:
                    fail("round %d: not restored" % done)
                version = rd.version("src/a")
                if version == expected_version + 1 and sent_unanswered:
                    in_flight_kept += 1
                elif version == expected_version:
                    in_flight_lost += int(sent_unanswered)
                else:
                    fail("round %d: src/a at %d, %d writes acknowledged before the kill" %
                         (done, version, expected_version))
                if rd.version("src/b") != 1:
                    fail("round %d: src/b lost" % done)
                expected_version = version
                delay = rng.uniform(0.002, 0.4 if slow else 0.15)
                timer = threading.Timer(delay, lambda p=rd.b.proc: p.send_signal(signal.SIGKILL))
                timer.start()
                sent_unanswered = False
                # Every write changes src/a, so its version counts the
                # writes that are durable and names the next one.
                while True:
                    command = rd.write(expected_version, expected_version)
                    if command["op"] == "replace_source":
                        texts[expected_version + 1] = command["documents"][0]["text"]
                    sent_unanswered = True
                    if rd.call(command) is None:
                        break
                    sent_unanswered = False
                    acknowledged += 1
                    expected_version += 1
                timer.join()
            finally:
                rd.b.kill()
            if time.monotonic() - started > (BUDGET_S * (4 if slow else 1)):
                break
        # The last store, started once more, closed, and read back.
        last = Round(exe, directory)
        try:
            last.start()
            version = last.version("src/a")
            if not (version == expected_version or (sent_unanswered and version == expected_version + 1)):
                fail("after the last round: src/a at %d, %d acknowledged" % (version, expected_version))
            last.call({"op": "close"})
            if last.b.wait()[0] != 0:
                fail("the last broker did not end cleanly")
        finally:
            last.b.kill()
        state = read_store(directory)
        (a,) = [s for s in state["sources"] if s["source"] == "src/a"]
        if a["version"] != version:
            fail("the checkpoint holds src/a at %d, the broker said %d" % (a["version"], version))
        text = [d["text"] for d in state["documents"] if d["id"] == "a1"]
        latest = max((v for v in texts if v <= version), default=None)
        if text != ([texts[latest]] if latest else []):
            fail("a1 holds %r, the write acknowledged at %d was %r" % (text, latest, texts[latest]))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("seed %d: %d rounds killed, %d writes acknowledged, 0 lost, %d unanswered writes found durable, "
          "%d not, 0 stores refused, %.1f s" % (seed, done, acknowledged, in_flight_kept, in_flight_lost,
                                                time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
