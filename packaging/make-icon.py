#!/usr/bin/env python3
"""Draws the program's icon (a TV screen with a check mark on a teal tile) and writes it as
PNG files and one Windows .ico holding them. Standard library only; the files it writes are
kept in the tree, so the build does not run this.

    python3 packaging/make-icon.py packaging/icon
"""
import math
import os
import struct
import sys
import zlib

TEAL = (11, 110, 121)
WHITE = (255, 255, 255)
DARK = (16, 42, 48)


def rounded_box(x, y, cx, cy, hw, hh, r):
    """Signed distance from (x, y) to a rounded rectangle (negative inside)."""
    qx = abs(x - cx) - (hw - r)
    qy = abs(y - cy) - (hh - r)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def segment(x, y, ax, ay, bx, by, w):
    """Signed distance to a stroke of width w from a to b (round ends)."""
    px, py, vx, vy = x - ax, y - ay, bx - ax, by - ay
    t = max(0.0, min(1.0, (px * vx + py * vy) / (vx * vx + vy * vy)))
    return math.hypot(px - vx * t, py - vy * t) - w / 2


def colour_at(x, y):
    """The colour of the point (x, y) of the unit square, or None outside the tile."""
    if rounded_box(x, y, 0.5, 0.5, 0.47, 0.47, 0.12) > 0:
        return None
    frame = rounded_box(x, y, 0.5, 0.46, 0.36, 0.26, 0.05)
    screen = rounded_box(x, y, 0.5, 0.46, 0.31, 0.21, 0.03)
    stand = min(segment(x, y, 0.5, 0.72, 0.5, 0.80, 0.06), segment(x, y, 0.36, 0.82, 0.64, 0.82, 0.06))
    check = min(segment(x, y, 0.37, 0.47, 0.46, 0.56, 0.075), segment(x, y, 0.46, 0.56, 0.64, 0.37, 0.075))
    if screen <= 0:
        return TEAL if check <= 0 else WHITE
    if frame <= 0 or stand <= 0:
        return DARK if frame <= 0 else WHITE
    return TEAL


def render(size, ss=4):
    rows = []
    for j in range(size):
        row = bytearray()
        for i in range(size):
            r = g = b = a = 0
            for sj in range(ss):
                for si in range(ss):
                    c = colour_at((i + (si + 0.5) / ss) / size, (j + (sj + 0.5) / ss) / size)
                    if c is not None:
                        r, g, b, a = r + c[0], g + c[1], b + c[2], a + 1
            n = ss * ss
            row += bytes((r // a, g // a, b // a, 255 * a // n) if a else (0, 0, 0, 0))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b"", b""
    for size, blob in images:
        s = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return head + entries + data


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(out, exist_ok=True)
    images = []
    for size in (16, 32, 48, 256):
        blob = png(size, render(size))
        images.append((size, blob))
        if size in (48, 256):
            with open(os.path.join(out, f"zandolin-setup-{size}.png"), "wb") as f:
                f.write(blob)
    with open(os.path.join(out, "zandolin-setup.ico"), "wb") as f:
        f.write(ico(images))


if __name__ == "__main__":
    main()
