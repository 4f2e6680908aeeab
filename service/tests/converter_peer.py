"""Independent reader of the converter's envelopes.

Pure-Python protobuf (not a wrapper around the C++ library) over modules that
protoc generated from the same .proto files. Parses every NAME.bin of a folder
and prints one line per file: "NAME: " and the envelope in one-line text form,
or "NAME: parse error".

usage: converter_peer.py DIR
"""
import os
import sys

from google.protobuf import text_format
from google.protobuf.internal import api_implementation

import transport_pb2


def main(folder):
    if api_implementation.Type() != "python":
        print("protobuf implementation is %s, not pure python" % api_implementation.Type())
        return 2
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".bin"):
            continue
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        message = transport_pb2.VexaTovrenMessage()
        try:
            message.ParseFromString(data)
        except Exception:  # the peer's verdict is the point, whatever the error's kind
            print("%s: parse error" % name[:-4])
            continue
        print("%s: %s" % (name[:-4], text_format.MessageToString(message, as_one_line=True, as_utf8=True)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
