"""Independent wire peer of the schema tests.

Pure-Python protobuf (not a wrapper around the C++ library) with modules that
protoc generated from the same .proto files. For every case of the envelope
file it parses the bytes that the C++ side wrote, checks them against its own
reading of the case, and writes its own serialization for the C++ side.

usage: python_peer.py CASES_FILE CPP_DIR PY_DIR
"""
import os
import sys

from google.protobuf import text_format
from google.protobuf.internal import api_implementation

import transport_pb2


def read_cases(path):
    cases = {}
    name = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("### "):
                name = line[4:].strip()
                cases[name] = ""
            elif name is not None:
                cases[name] += line
    return cases


def selection(message):
    """The chain of selected oneof members, "none" when nothing is selected."""
    path = []
    while True:
        oneofs = message.DESCRIPTOR.oneofs
        member = message.WhichOneof(oneofs[0].name) if oneofs else None
        if member is None:
            return ".".join(path) or "none"
        path.append(member)
        message = getattr(message, member)


def check(name, text, cpp_bytes):
    expected = text_format.Parse(text, transport_pb2.VexaTovrenMessage())
    received = transport_pb2.VexaTovrenMessage()
    received.ParseFromString(cpp_bytes)
    problems = []
    if selection(received) != name:
        problems.append("selects %s" % selection(received))
    # Message equality compares map contents, not the order of map entries,
    # and takes unknown fields into account.
    if received != expected:
        problems.append("differs:\n%s\nexpected:\n%s" % (received, expected))
    return problems


def main(cases_path, cpp_dir, py_dir):
    if api_implementation.Type() != "python":
        print("protobuf implementation is %s, not pure python" % api_implementation.Type())
        return 2
    failures = 0
    for name, text in read_cases(cases_path).items():
        try:
            with open(os.path.join(cpp_dir, name + ".bin"), "rb") as f:
                problems = check(name, text, f.read())
        except Exception as e:  # a parse error or a missing file is a failure of this case
            problems = ["%s: %s" % (type(e).__name__, e)]
        for problem in problems:
            failures += 1
            print("%s: %s" % (name, problem))
        expected = text_format.Parse(text, transport_pb2.VexaTovrenMessage())
        with open(os.path.join(py_dir, name + ".bin"), "wb") as f:
            f.write(expected.SerializeToString())
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
