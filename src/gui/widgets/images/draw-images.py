#!/usr/bin/env python3
"""Draws the widgets' images: the navigation buttons' three looks for both
image sets (with their double-resolution copies), the caption backgrounds,
the application icon and the logo of the folder-name question. Simple shapes,
four-by-four supersampled; run it again after changing a shape."""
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
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def shape_image(path, w, h, inside, colour, background=None):
    """inside(u, v): whether the point, in units where the height is 1, is covered."""
    n = 4
    def pixel(x, y):
        hits = 0
        for sy in range(n):
            for sx in range(n):
                u = (x + (sx + 0.5) / n) / h
                v = (y + (sy + 0.5) / n) / h
                hits += inside(u - w / h / 2, v - 0.5)
        a = hits / (n * n)
        if background:
            r, g, b = (round(colour[i] * a + background[i] * (1 - a)) for i in range(3))
            return (r, g, b, 255)
        return (colour[0], colour[1], colour[2], round(255 * a))
    png(path, w, h, pixel)


# Shapes centred on (0, 0), the image being 1 high.
def house(u, v):  # the overview: a cloud with an arrow up
    cloud = (math.hypot(u + 0.12, v - 0.05) < 0.17 or math.hypot(u - 0.1, v - 0.02) < 0.2
             or math.hypot(u + 0.0, v + 0.1) < 0.17) and v < 0.2
    arrow = (abs(u) < 0.04 and -0.02 < v < 0.16) or (v > -0.12 and v < 0.0 and abs(u) < (0.0 - v) * 1.0 + 0.0 and v > -0.12)
    return cloud and not arrow


def gear(u, v):
    r = math.hypot(u, v)
    a = math.atan2(v, u)
    teeth = 0.3 if (math.cos(8 * a) > 0.3) else 0.25
    return 0.1 < r < teeth


def arrow_down(u, v):
    stem = abs(u) < 0.06 and -0.32 < v < 0.05
    head = 0.0 < v + 0.05 < 0.28 and abs(u) < 0.28 - (v + 0.05)
    base = 0.3 < v < 0.36 and abs(u) < 0.3
    return stem or head or base


def folder(u, v):
    tab = -0.28 < v < -0.18 and -0.36 < u < -0.06
    body = -0.2 < v < 0.3 and abs(u) < 0.36
    return tab or body


ICONS = {"general": house, "settings": gear, "status": arrow_down, "folders": folder}
LOOKS = {"": (0x8A, 0x8F, 0x98), "-over": (0x4A, 0x90, 0xD9), "-selected": (0x1F, 0x6F, 0xC5)}
CAPTIONS = {"": (0x3A, 0x3F, 0x47), "-over": (0x4A, 0x90, 0xD9), "-selected": (0x1F, 0x6F, 0xC5)}


def main():
    for base in ("images/buttons", "non-wl-images/guibuttons"):
        for name, shape in ICONS.items():
            for look, colour in LOOKS.items():
                for scale, suffix in ((1, ""), (2, "@2x")):
                    path = os.path.join(HERE, base, name, f"{name}{look}{suffix}.png")
                    shape_image(path, 86 * scale, 46 * scale, shape, colour)
        for look, colour in CAPTIONS.items():
            png(os.path.join(HERE, base, f"txtbg{look}.png"), 86, 26, lambda x, y, c=colour: (*c, 255))
    def app_icon(u, v):
        return math.hypot(u, v) < 0.46
    def logo_mark(u, v):
        return folder(u, v)
    # The application icon: a blue disc with a white cloud.
    n = 4
    def icon_pixel(x, y, size=80):
        disc = cloud = 0
        for sy in range(n):
            for sx in range(n):
                u = (x + (sx + 0.5) / n) / size - 0.5
                v = (y + (sy + 0.5) / n) / size - 0.5
                if app_icon(u, v):
                    disc += 1
                    if house(u * 1.3, v * 1.3):
                        cloud += 1
        a = disc / (n * n)
        c = cloud / max(disc, 1)
        blue = (0x1F, 0x6F, 0xC5)
        return (round(blue[0] + (255 - blue[0]) * c), round(blue[1] + (255 - blue[1]) * c),
                round(blue[2] + (255 - blue[2]) * c), round(255 * a))
    png(os.path.join(HERE, "appicons", "app-icon-80.png"), 80, 80, icon_pixel)
    shape_image(os.path.join(HERE, "appicons", "gui_logo_left.png"), 96, 96, logo_mark, (0x1F, 0x6F, 0xC5))


if __name__ == "__main__":
    main()
