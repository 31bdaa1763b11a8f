#!/usr/bin/env python3
"""Draws the Restore page's small icons: the search field's magnifier and the
download wizard's check and error marks. Four-by-four supersampled; run it
again after changing a shape."""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def png(path, w, h, pixel):
    rows = bytearray()
    for y in range(h):
        rows.append(0)
        for x in range(w):
            rows += bytes(pixel(x, y))
    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
    with open(os.path.join(HERE, path), "wb") as f:
        f.write(data)


def draw(path, size, layers):
    """layers: list of (inside(u, v) in 0..1 units, rgb); later layers on top."""
    n = 4
    def pixel(x, y):
        colour = None
        alpha = 0.0
        out = [0.0, 0.0, 0.0]
        for inside, rgb in layers:
            hits = 0
            for sy in range(n):
                for sx in range(n):
                    hits += inside((x + (sx + 0.5) / n) / size, (y + (sy + 0.5) / n) / size)
            a = hits / (n * n)
            if a > 0:
                out = [out[i] * (1 - a) + rgb[i] * a for i in range(3)]
                alpha = alpha + a * (1 - alpha)
        return [int(min(255, c)) for c in out] + [int(alpha * 255)]
    png(path, size, size, pixel)


def seg_dist(u, v, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((u - ax) * dx + (v - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(u - ax - t * dx, v - ay - t * dy)


grey = (90, 90, 90)
draw("system-search_16x.png", 16, [
    (lambda u, v: 0.20 < math.hypot(u - 0.42, v - 0.42) < 0.30, grey),
    (lambda u, v: seg_dist(u, v, (0.62, 0.62), (0.9, 0.9)) < 0.08, grey),
])
draw("check_icon_24.png", 24, [
    (lambda u, v: math.hypot(u - 0.5, v - 0.5) < 0.46, (46, 160, 67)),
    (lambda u, v: seg_dist(u, v, (0.27, 0.52), (0.43, 0.68)) < 0.07
     or seg_dist(u, v, (0.43, 0.68), (0.74, 0.34)) < 0.07, (255, 255, 255)),
])
draw("error_icon_24.png", 24, [
    (lambda u, v: math.hypot(u - 0.5, v - 0.5) < 0.46, (200, 40, 40)),
    (lambda u, v: seg_dist(u, v, (0.32, 0.32), (0.68, 0.68)) < 0.07
     or seg_dist(u, v, (0.32, 0.68), (0.68, 0.32)) < 0.07, (255, 255, 255)),
])
