#!/usr/bin/env python3
"""Writes the product logo, a 400 x 400 RGBA PNG: a dark rounded square holding a mosaic "T" whose
cells fade from white to teal. Standard library only; run it again to regenerate assets/logo.png."""

import struct
import sys
import zlib

SIZE = 400
SAMPLES = 4  # per axis, for smooth edges


def rounded_square(x, y):
    r, inset = 72.0, 8.0
    lo, hi = inset + r, SIZE - inset - r
    dx = max(lo - x, 0.0, x - hi)
    dy = max(lo - y, 0.0, y - hi)
    return dx * dx + dy * dy <= r * r


# The "T": cells of a 5 x 5 grid of 56-pixel cells with 6-pixel gaps, starting at (55, 55).
CELLS = {(c, 0) for c in range(5)} | {(2, r) for r in range(1, 5)} | {(1, 1), (3, 1)}


def cell_at(x, y):
    gx, gy = (x - 55.0) / 58.0, (y - 55.0) / 58.0
    c, r = int(gx // 1), int(gy // 1)
    if (c, r) not in CELLS or gx < 0 or gy < 0:
        return None
    if gx - c > 56.0 / 58.0 or gy - r > 56.0 / 58.0:
        return None
    return c, r


def colour(x, y):
    if not rounded_square(x, y):
        return (0, 0, 0, 0)
    cell = cell_at(x, y)
    if cell is None:
        return (24, 32, 40, 255)
    t = (cell[0] + cell[1]) / 8.0
    return (round(255 - t * 215), round(255 - t * 75), round(255 - t * 95), 255)


def pixel(x, y):
    acc = [0, 0, 0, 0]
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            r, g, b, a = colour(x + (sx + 0.5) / SAMPLES, y + (sy + 0.5) / SAMPLES)
            acc[0] += r * a
            acc[1] += g * a
            acc[2] += b * a
            acc[3] += a
    n = SAMPLES * SAMPLES
    if acc[3] == 0:
        return b"\0\0\0\0"
    return bytes([round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(acc[3] / n)])


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def main(path):
    rows = b"".join(b"\0" + b"".join(pixel(x, y) for x in range(SIZE)) for y in range(SIZE))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(rows, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "assets/logo.png")
