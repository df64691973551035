#!/usr/bin/env python3
"""An independent reader of archived message bodies, the reference of the extraction benchmark.

It follows the typedstream grammar from the stream's header (shared strings, classes and objects
kept in their tables, integers in their tagged forms) and returns the first '+' string of the
first NSString object: the text of the archived attributed string. Written apart from the
application's reader, which finds the string by its markers.

    typedstream_text.py DIR [--min-time SECONDS]

reads DIR/NN.body, checks that each one's text equals DIR/NN.txt, then decodes the bodies one
after another, round after round, for at least the given time (0.5 s) and prints
"ns_per_body <N>".
"""

import pathlib
import struct
import sys
import time

NEW, NIL, END, FIRST_REF = 0x84, 0x85, 0x86, 0x92


class Found(Exception):
    def __init__(self, text):
        super().__init__()
        self.text = text


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0
        self.strings = []
        self.objects = []

    def byte(self):
        b = self.data[self.pos]
        self.pos += 1
        return b

    def integer(self, tag=None):
        t = self.byte() if tag is None else tag
        if t == 0x81:
            (v,) = struct.unpack_from("<h", self.data, self.pos)
            self.pos += 2
            return v
        if t == 0x82:
            (v,) = struct.unpack_from("<i", self.data, self.pos)
            self.pos += 4
            return v
        return t - 256 if t > 0x7F else t

    def shared_string(self):
        t = self.byte()
        if t == NIL:
            return None
        if t >= FIRST_REF:
            return self.strings[t - FIRST_REF]
        if t != NEW:
            raise ValueError("bad shared string tag %#x" % t)
        n = self.integer()
        s = bytes(self.data[self.pos:self.pos + n])
        self.pos += n
        self.strings.append(s)
        return s

    def klass(self):
        t = self.byte()
        if t == NIL:
            return None
        if t >= FIRST_REF:
            return self.objects[t - FIRST_REF]
        if t != NEW:
            raise ValueError("bad class tag %#x" % t)
        cls = {"name": self.shared_string().decode("ascii"), "version": self.integer()}
        self.objects.append(cls)
        cls["super"] = self.klass()
        return cls

    def object(self):
        t = self.byte()
        if t == NIL:
            return None
        if t >= FIRST_REF:
            return self.objects[t - FIRST_REF]
        if t != NEW:
            raise ValueError("bad object tag %#x" % t)
        obj = {"class": self.klass(), "fields": []}
        self.objects.append(obj)
        while self.data[self.pos] != END:
            types = self.shared_string().decode("ascii")
            for code in types:
                obj["fields"].append(self.value(code, obj))
        self.pos += 1
        return obj

    def value(self, code, owner):
        if code == "@":
            return self.object()
        if code == "+":
            n = self.integer()
            raw = bytes(self.data[self.pos:self.pos + n])
            self.pos += n
            text = raw.decode("utf-8")
            if owner["class"]["name"] == "NSString":
                raise Found(text)
            return text
        if code == "*":
            return self.shared_string()
        if code in "cCsSiIlLqQ":
            return self.integer()
        if code == "f":
            (v,) = struct.unpack_from("<f", self.data, self.pos + 1)
            self.pos += 5
            return v
        if code == "d":
            (v,) = struct.unpack_from("<d", self.data, self.pos + 1)
            self.pos += 9
            return v
        raise ValueError("type %r not read" % code)


def body_text(data):
    r = Reader(data)
    version = r.byte()
    signature = r.data[r.pos + 1:r.pos + 1 + r.data[r.pos]]
    r.pos += 1 + len(signature)
    if version != 4 or signature != b"streamtyped":
        return None
    r.integer()  # system version
    try:
        while r.pos < len(r.data):
            types = r.shared_string().decode("ascii")
            for code in types:
                r.value(code, {"class": {"name": ""}})
    except Found as found:
        return found.text
    return None


def main():
    folder = pathlib.Path(sys.argv[1])
    min_time = float(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[2] == "--min-time" else 0.5
    bodies = [p.read_bytes() for p in sorted(folder.glob("*.body"))]
    texts = [p.read_bytes().decode("utf-8") for p in sorted(folder.glob("*.txt"))]
    for i, (body, text) in enumerate(zip(bodies, texts)):
        if body_text(body) != text:
            sys.exit("body %d: the reference read another text" % i)
    decoded = 0
    start = time.perf_counter()
    while True:
        for body in bodies:
            body_text(body)
        decoded += len(bodies)
        elapsed = time.perf_counter() - start
        if elapsed >= min_time:
            break
    print("ns_per_body %.1f" % (elapsed / decoded * 1e9))


if __name__ == "__main__":
    main()
