#!/usr/bin/env python3
"""Writes the frame painting tests' fixture, a 256 x 160 opaque RGB PNG: a horizontal red ramp (red = x)
over a vertical green ramp (green = 64 + y / 2), blue 128, with 4-pixel black and white columns in the
square (32, 32)-(96, 96). Standard library only."""

import struct
import sys
import zlib

W, H = 256, 160


def pixel(x, y):
    if 32 <= x < 96 and 32 <= y < 96:
        return b"\xff\xff\xff" if (x // 4) % 2 else b"\0\0\0"
    return bytes([x, 64 + y // 2, 128])


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def main(path):
    rows = b"".join(b"\0" + b"".join(pixel(x, y) for x in range(W)) for y in range(H))
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tests/censoring/frames/ramps_and_stripes.png")
