#!/usr/bin/env python3
"""Writes the product logo: a dark rounded square holding a mosaic "T" whose cells fade from white to teal.
assets/logo.png is the 400 x 400 RGBA PNG; the desktop icons are the same shapes, drawn again at each size
of the icon theme (not scaled from the 400-pixel picture) and once as SVG, in assets/icons/hicolor.
Standard library only; run it again (from the tree's root) to regenerate them all."""

import math
import struct
import sys
import zlib
from pathlib import Path

SIZE = 400  # the logo's own coordinates; every other size is these scaled
SAMPLES = 4  # per axis and logo pixel, for smooth edges
ICON_NAME = "io.github.tessaly.Tessaly"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)

# The rounded square: inset from the edges, with a corner radius.
INSET, RADIUS = 8.0, 72.0
BACKGROUND = (24, 32, 40)
# The "T": cells of a 5 x 5 grid of 56-pixel cells with 6-pixel gaps, starting at (55, 55).
ORIGIN, CELL, PITCH = 55.0, 56.0, 58.0
CELLS = {(c, 0) for c in range(5)} | {(2, r) for r in range(1, 5)} | {(1, 1), (3, 1)}


def rounded_square(x, y):
    lo, hi = INSET + RADIUS, SIZE - INSET - RADIUS
    dx = max(lo - x, 0.0, x - hi)
    dy = max(lo - y, 0.0, y - hi)
    return dx * dx + dy * dy <= RADIUS * RADIUS


def cell_at(x, y):
    gx, gy = (x - ORIGIN) / PITCH, (y - ORIGIN) / PITCH
    c, r = int(gx // 1), int(gy // 1)
    if (c, r) not in CELLS or gx < 0 or gy < 0:
        return None
    if gx - c > CELL / PITCH or gy - r > CELL / PITCH:
        return None
    return c, r


def cell_colour(cell):
    t = (cell[0] + cell[1]) / 8.0
    return (round(255 - t * 215), round(255 - t * 75), round(255 - t * 95))


def colour(x, y):
    if not rounded_square(x, y):
        return (0, 0, 0, 0)
    cell = cell_at(x, y)
    if cell is None:
        return (*BACKGROUND, 255)
    return (*cell_colour(cell), 255)


def pixel(x, y, scale, samples):
    """The pixel at (x, y) of a picture `scale` times the logo's size, from samples x samples points."""
    acc = [0, 0, 0, 0]
    for sy in range(samples):
        for sx in range(samples):
            r, g, b, a = colour((x + (sx + 0.5) / samples) / scale, (y + (sy + 0.5) / samples) / scale)
            acc[0] += r * a
            acc[1] += g * a
            acc[2] += b * a
            acc[3] += a
    n = samples * samples
    if acc[3] == 0:
        return b"\0\0\0\0"
    return bytes([round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(acc[3] / n)])


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(size):
    # As many samples per output pixel as the 400-pixel logo takes per logo pixel, so that a small icon's
    # edges and gaps are covered as finely.
    scale = size / SIZE
    samples = max(SAMPLES, math.ceil(SAMPLES / scale))
    rows = b"".join(b"\0" + b"".join(pixel(x, y, scale, samples) for x in range(size)) for y in range(size))
    data = b"\x89PNG\r\n\x1a\n"
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(rows, 9))
    data += chunk(b"IEND", b"")
    return data


def svg():
    side = SIZE - 2 * INSET
    shapes = [f'<rect x="{INSET:g}" y="{INSET:g}" width="{side:g}" height="{side:g}" rx="{RADIUS:g}" '
              f'fill="#{"".join(f"{v:02x}" for v in BACKGROUND)}"/>']
    for c, r in sorted(CELLS, key=lambda cell: (cell[1], cell[0])):
        fill = "".join(f"{v:02x}" for v in cell_colour((c, r)))
        shapes.append(f'<rect x="{ORIGIN + c * PITCH:g}" y="{ORIGIN + r * PITCH:g}" width="{CELL:g}" '
                      f'height="{CELL:g}" fill="#{fill}"/>')
    body = "\n  ".join(shapes)
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{SIZE}" height="{SIZE}" viewBox="0 0 {SIZE} {SIZE}">\n'
            f"  {body}\n</svg>\n").encode()


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def main(root):
    assets = root / "assets"
    write(assets / "logo.png", png(SIZE))
    theme = assets / "icons" / "hicolor"
    for size in ICON_SIZES:
        write(theme / f"{size}x{size}" / "apps" / f"{ICON_NAME}.png", png(size))
    write(theme / "scalable" / "apps" / f"{ICON_NAME}.svg", svg())


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path("."))
