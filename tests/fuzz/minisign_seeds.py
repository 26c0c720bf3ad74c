#!/usr/bin/env python3
"""Writes seeds for the minisign fuzz target into the folder given: signature
and key texts whose comments hold names beyond ASCII (Cyrillic, CJK, emoji,
and a decomposed NFD form), and texts as long as a release feed may be (the
signature is a member of the feed, read up to 32 MiB): one endless line,
endless lines, an endless trusted comment, bytes that are not UTF-8.
scripts/fuzz.sh runs it before each run of the target. The first byte of a
seed picks its kind (see minisign_fuzz.cpp): 0 a key text, 1 a signature
text, 2 the base64 of a signature text, 3 a key text, NUL, a signature text."""
import base64
import os
import sys

LIMIT = 32 * 1024 * 1024  # the longest release feed that is read
KEY = ("untrusted comment: minisign public key 6C1708494311E928\n"
       "RWQo6RFDSQgXbLg3czyK2S+HNg+ZAM2XQU0+cSFFVMYZaQvNDwxpuDFS\n")
SIGNATURE_LINE = ("RUQo6RFDSQgXbGjT6t01x3heQmS5MACSg1RtEcxaGbutdwuJMfLKPTaO77GDTT/M2VXfZRuHyejh3TCTvGehZCTRfxwmZc4GCw8=")
GLOBAL_LINE = "Yl5d7sJEIgnTEMi6ezmQ7knBADHRW1HG0rJkmNFcUBNG5lFALK6xR8LCBRmiavkbplmWnLqRE0qH7o7fmCVKAg=="
NAMES = ["Плагин", "插件", "\U0001F3AC\U0001F39E", "Zoe\u0308", "ü"]


def signature(comment, untrusted="signature from minisign secret key"):
    return ("untrusted comment: " + untrusted + "\n" + SIGNATURE_LINE + "\ntrusted comment: " + comment + "\n" +
            GLOBAL_LINE + "\n")


def seeds():
    for i, name in enumerate(NAMES):
        comment = "timestamp:1\tfile:" + name + ".exe\tversion:" + ("v0.6.0" if i % 2 else "0.6.0-" + name)
        text = signature(comment, "signature of " + name).encode()
        yield "names-%d-text" % i, b"\x01" + text
        yield "names-%d-base64" % i, b"\x02" + base64.b64encode(text)
        yield "names-%d-key" % i, b"\x00" + KEY.replace("minisign public key", name).encode()
        yield "names-%d-both" % i, b"\x03" + KEY.encode() + b"\x00" + text
    room = LIMIT - 1
    # One line that never ends, of base64 characters.
    yield "long-line", b"\x02" + b"A" * room
    # A text of nothing but line ends, and one of carriage returns and line ends.
    yield "long-lines", b"\x01" + b"\n" * room
    yield "long-crlf", b"\x01" + b"\r\n" * (room // 2)
    # A trusted comment as long as the feed allows, with fields of names.
    fields = "\t".join("file:" + n for n in NAMES) + "\t"
    filler = fields * ((room * 3 // 4 - 400) // len(fields.encode()))
    yield "long-comment", b"\x02" + base64.b64encode(signature(filler + "version:0.6.0").encode())
    # Bytes that are not UTF-8 behind valid base64, at full length.
    yield "long-not-text", b"\x02" + base64.b64encode(b"\xff\xfe" * ((room * 3 // 4 - 8) // 2))
    # Padding and symbols where base64 allows none.
    yield "long-padding", b"\x02" + b"=" * room


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data in seeds():
        assert len(data) <= LIMIT, name
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
