#!/usr/bin/env python3
"""Draws the images of the account-warning pop-up: the warning logo of its
header (a triangle with an exclamation mark, then a bar standing for the
word mark) and the close button in its two looks. Simple shapes, four-by-four
supersampled; run it again after changing a shape."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SS = 4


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
    with open(path, "wb") as f:
        f.write(data)


def layered(w, h, layers):
    """layers: list of (inside(x, y) -> bool, (r, g, b)); later ones on top."""
    def pixel(px, py):
        acc = [0, 0, 0, 0]
        for sy in range(SS):
            for sx in range(SS):
                x = px + (sx + 0.5) / SS
                y = py + (sy + 0.5) / SS
                colour = None
                for inside, c in layers:
                    if inside(x, y):
                        colour = c
                if colour is not None:
                    acc[0] += colour[0]
                    acc[1] += colour[1]
                    acc[2] += colour[2]
                    acc[3] += 255
        n = SS * SS
        covered = acc[3] // 255
        if covered == 0:
            return (0, 0, 0, 0)
        return (acc[0] // covered, acc[1] // covered, acc[2] // covered, acc[3] // n)
    return pixel


def triangle(ax, ay, bx, by, cx, cy):
    def side(px, py, x1, y1, x2, y2):
        return (px - x2) * (y1 - y2) - (x1 - x2) * (py - y2)

    def inside(x, y):
        d1 = side(x, y, ax, ay, bx, by)
        d2 = side(x, y, bx, by, cx, cy)
        d3 = side(x, y, cx, cy, ax, ay)
        neg = d1 < 0 or d2 < 0 or d3 < 0
        pos = d1 > 0 or d2 > 0 or d3 > 0
        return not (neg and pos)
    return inside


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x < x1 and y0 <= y < y1


def disc(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def cross(cx, cy, half, width):
    def inside(x, y):
        dx, dy = x - cx, y - cy
        if abs(dx) > half or abs(dy) > half:
            return False
        return abs(dx - dy) <= width or abs(dx + dy) <= width
    return inside


ORANGE = (255, 110, 32)
WHITE = (255, 255, 255)
GREY = (120, 120, 120)
DARK = (40, 40, 40)

# 200 x 40, shown at 100 x 20.
png(os.path.join(HERE, "warning_logo@2x.png"), 200, 40, layered(200, 40, [
    (triangle(20, 2, 2, 38, 38, 38), ORANGE),
    (rect(18, 13, 22, 29), WHITE),
    (disc(20, 33, 2.2), WHITE),
    (rect(50, 14, 180, 26), (200, 200, 200)),
]))
png(os.path.join(HERE, "close_button.png"), 16, 16, layered(16, 16, [
    (cross(8, 8, 5.5, 1.1), GREY),
]))
png(os.path.join(HERE, "close_button_dark.png"), 16, 16, layered(16, 16, [
    (cross(8, 8, 5.5, 1.1), DARK),
]))
