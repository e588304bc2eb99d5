#!/usr/bin/env python3
"""Draws Corvane's application icon: a camera lens ring with aiming ticks over a dark rounded
square. Writes corvane.png (256 px) and corvane.ico (16, 32, 48 and 256 px, PNG-compressed
entries) beside this script. Only the standard library: run it again after changing a shape.
"""
import math
import struct
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
BG = (28, 33, 44)
RING = (64, 196, 178)
MARK = (240, 244, 248)


def coverage(size, x, y, inside, samples=4):
    """Fraction of pixel (x, y) whose subsamples fall inside the shape (unit coordinates)."""
    hit = 0
    for i in range(samples):
        for j in range(samples):
            u = (x + (i + 0.5) / samples) / size
            v = (y + (j + 0.5) / samples) / size
            hit += inside(u, v)
    return hit / (samples * samples)


def rounded_square(u, v, r=0.2):
    dx = max(abs(u - 0.5) - (0.5 - r), 0.0)
    dy = max(abs(v - 0.5) - (0.5 - r), 0.0)
    return dx * dx + dy * dy <= r * r and 0.0 <= u <= 1.0 and 0.0 <= v <= 1.0


def ring(u, v):
    d = math.hypot(u - 0.5, v - 0.5)
    return 0.22 <= d <= 0.32


def marks(u, v):
    d = math.hypot(u - 0.5, v - 0.5)
    if d <= 0.06:
        return True
    # Four ticks from the ring inward, as on a reticle.
    w = 0.025
    if abs(u - 0.5) <= w and 0.12 <= abs(v - 0.5) <= 0.2:
        return True
    if abs(v - 0.5) <= w and 0.12 <= abs(u - 0.5) <= 0.2:
        return True
    return False


def render(size):
    rows = []
    for y in range(size):
        row = bytearray([0])  # PNG filter byte
        for x in range(size):
            a = coverage(size, x, y, rounded_square)
            r = coverage(size, x, y, ring)
            m = coverage(size, x, y, marks)
            col = [BG[k] * (1 - r - m) + RING[k] * r + MARK[k] * m for k in range(3)]
            row += bytes(int(round(c)) for c in col) + bytes([int(round(a * 255))])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(render(size), 9)) + chunk(b"IEND", b""))


def ico(sizes):
    images = [png(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        dim = 0 if s >= 256 else s
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


if __name__ == "__main__":
    (HERE / "corvane.png").write_bytes(png(256))
    (HERE / "corvane.ico").write_bytes(ico([16, 32, 48, 256]))
    print("wrote", HERE / "corvane.png", "and", HERE / "corvane.ico")
