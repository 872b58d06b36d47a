"""Stands in for the worker to show the package how failures look: it reads the "open" request
and then, by its first argument,
  crash      replies with the error text of a plug-in that crashed, and exits 1
  gone       writes to standard error and exits 3 without a reply
  hang       never replies
  wait:FILE  waits for FILE to appear (up to 20 s), then behaves as crash; if it never
             appears, replies "no go" instead
The last argument (the worker executable's path, as a launcher gets it) is ignored."""

import json
import os
import struct
import sys
import time

CRASH = "VST2 plug-in crashed with exception 0xC0000005 in effProcess"


def read_request():
    header = sys.stdin.buffer.read(8)
    control, payload = struct.unpack("<II", header)
    request = json.loads(sys.stdin.buffer.read(control))
    sys.stdin.buffer.read(payload)
    return request


def refuse(request, text):
    control = json.dumps({"error": text, "id": request["id"], "ok": False, "version": 1},
                         separators=(",", ":")).encode()
    sys.stdout.buffer.write(struct.pack("<II", len(control), 0) + control)
    sys.stdout.buffer.flush()
    sys.stderr.write(f"fake worker: {text}\n")
    sys.exit(1)


def main(mode):
    request = read_request()
    if mode == "crash":
        refuse(request, CRASH)
    if mode == "gone":
        sys.stderr.write("fake worker: gone without a reply\n")
        sys.exit(3)
    if mode == "hang":
        time.sleep(60)
    if mode.startswith("wait:"):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if os.path.exists(mode[5:]):
                refuse(request, CRASH)
            time.sleep(0.01)
        refuse(request, "no go")


main(sys.argv[1])
