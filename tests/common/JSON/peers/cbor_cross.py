"""Independent CBOR check with cbor2.

  cbor_cross.py decode IN OUT    IN holds length-prefixed CBOR items written by
                                 us; OUT gets a JSON array of what cbor2 read.
  cbor_cross.py encode SEED N OUT_CBOR OUT_JSON
                                 N random values encoded by cbor2 (members in
                                 byte order of their keys), and the same values
                                 as a JSON array.
"""
import json
import random
import struct
import sys

import cbor2


def read_items(path):
    data = open(path, "rb").read()
    pos = 0
    while pos < len(data):
        (n,) = struct.unpack_from("<I", data, pos)
        pos += 4
        yield data[pos:pos + n]
        pos += n


def rand_text(rng):
    n = rng.choice([0, 1, 3, 8, 30, 300]) if rng.random() < 0.3 else rng.randrange(12)
    out = []
    for _ in range(n):
        r = rng.random()
        if r < 0.1:
            out.append(chr(rng.randrange(0x80, 0x800)))
        elif r < 0.2:
            out.append(chr(rng.randrange(0xE000, 0x10000)))
        elif r < 0.3:
            out.append(chr(rng.randrange(0x10000, 0x10FFFF)))
        elif r < 0.35:
            out.append(chr(rng.randrange(0, 32)))
        else:
            out.append(chr(rng.randrange(0x61, 0x7B)))
    return "".join(out)


EDGES = [0, 1, 23, 24, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**63 - 1, 2**63, 2**64 - 1]


def rand_value(rng, depth=0):
    kind = rng.randrange(9 if depth < 4 else 7)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        v = rng.choice(EDGES) if rng.random() < 0.3 else rng.getrandbits(rng.randrange(1, 65))
        return v
    if kind == 3:
        v = rng.choice(EDGES[:-2] + [2**63 - 1]) if rng.random() < 0.3 else rng.getrandbits(rng.randrange(1, 64))
        return -1 - v if v < 2**63 else -(2**63)
    if kind == 4:
        return rng.choice([0.0, 1.0, 1.5, -2.25, 1e-308, 5e-324, 1.7976931348623157e308]) \
            if rng.random() < 0.3 else rng.uniform(-1e12, 1e12)
    if kind in (5, 6):
        return rand_text(rng)
    if kind == 7:
        return [rand_value(rng, depth + 1) for _ in range(rng.randrange(6))]
    members = {rand_text(rng): rand_value(rng, depth + 1) for _ in range(rng.randrange(6))}
    return dict(sorted(members.items(), key=lambda kv: kv[0].encode("utf-8")))


def main():
    if sys.argv[1] == "decode":
        values = [cbor2.loads(item) for item in read_items(sys.argv[2])]
        with open(sys.argv[3], "w") as f:
            json.dump(values, f, allow_nan=False)
    else:
        rng = random.Random(int(sys.argv[2]))
        values = [rand_value(rng) for _ in range(int(sys.argv[3]))]
        with open(sys.argv[4], "wb") as f:
            for v in values:
                item = cbor2.dumps(v)
                f.write(struct.pack("<I", len(item)) + item)
        with open(sys.argv[5], "w") as f:
            json.dump(values, f, allow_nan=False)


if __name__ == "__main__":
    main()
