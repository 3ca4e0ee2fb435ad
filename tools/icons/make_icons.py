#!/usr/bin/env python3
"""Draws the window icon and the navigation logo mark (assets/*.png).

Pure Python (zlib only) so it runs anywhere: a rounded square in the brand
gradient with a white camera-lens ring, its centre dot and the four tray
markers in the corners. Supersampled 4x for smooth edges.
"""
import math
import struct
import sys
import zlib
from pathlib import Path

STOPS = [(0.0, (0x4F, 0x46, 0xE5)), (0.55, (0x7C, 0x3A, 0xED)), (1.0, (0xEC, 0x48, 0x99))]


def gradient(t):
    for (t0, c0), (t1, c1) in zip(STOPS, STOPS[1:]):
        if t <= t1:
            f = 0 if t1 == t0 else (t - t0) / (t1 - t0)
            return tuple(c0[i] + (c1[i] - c0[i]) * f for i in range(3))
    return STOPS[-1][1]


def inside_rounded(x, y, size, r):
    cx = min(max(x, r), size - r)
    cy = min(max(y, r), size - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def sample(x, y, size):
    """Colour (r, g, b, a) of one sub-sample at (x, y) in a size x size icon."""
    if not inside_rounded(x, y, size, size * 0.22):
        return (0, 0, 0, 0)
    t = min(1.0, max(0.0, (x + y) / (2 * size)))
    base = gradient(t)
    c = size / 2
    d = math.hypot(x - c, y - c)
    ring_r, ring_w = size * 0.27, size * 0.075
    white = abs(d - ring_r) <= ring_w / 2 or d <= size * 0.085
    m, off = size * 0.13, size * 0.11
    for mx, my in ((off, off), (size - off - m, off), (off, size - off - m), (size - off - m, size - off - m)):
        if mx <= x <= mx + m and my <= y <= my + m:
            inner = size * 0.035
            hole = mx + inner <= x <= mx + m - inner and my + inner <= y <= my + m - inner
            white = not hole
    if white:
        return (255, 255, 255, 255)
    return (*base, 255)


def render(size, ss=4):
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    r, g, b, a = sample(px + (sx + 0.5) / ss, py + (sy + 0.5) / ss, size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = ss * ss
            a = acc[3] / n
            if a > 0:
                row += bytes(int(round(acc[i] / acc[3])) for i in range(3)) + bytes([int(round(a))])
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2] / "assets"
    out.mkdir(parents=True, exist_ok=True)
    for name, size in (("velmoidenta.png", 128), ("velmoidenta_logo.png", 64)):
        (out / name).write_bytes(png(size, render(size)))
        print(out / name)


if __name__ == "__main__":
    main()
