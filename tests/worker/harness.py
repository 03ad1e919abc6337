"""Runs the worker executable over its standard streams."""
import json
import os
import subprocess
import sys

EXE = None


def setup_from_argv():
    """Takes the executable's path from the command line (left for unittest)."""
    global EXE
    EXE = os.path.abspath(sys.argv.pop(1))


def run(stdin_bytes, args=(), timeout=120):
    """Returns (exit status, stdout bytes, stderr bytes)."""
    p = subprocess.run([EXE, *args], input=stdin_bytes, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def line(obj):
    """A request line in compact JSON, non-ASCII kept raw."""
    return (json.dumps(obj, separators=(",", ":"), ensure_ascii=False) + "\n").encode()


def session(requests, **kw):
    """Sends request objects (or raw byte lines); returns status and parsed response objects."""
    data = b"".join(r if isinstance(r, bytes) else line(r) for r in requests)
    status, out, err = run(data, **kw)
    responses = [json.loads(l) for l in out.decode().splitlines()]
    return status, responses, out, err
