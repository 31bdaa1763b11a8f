#!/usr/bin/env python3
"""Draws the 32 x 32 loading indicator of the redirect page: eight dots on a
circle, the bright one going round. Writes loading.gif (animated, looping)."""
import math
import struct

SIZE = 32
FRAMES = 8
MIN_CODE = 7  # 128 colours, so that every code stays 8 bits wide
PALETTE = [(255, 255, 255), (0x2b, 0x7c, 0xd3), (0x9c, 0xc2, 0xeb), (0xd9, 0xe7, 0xf6)]


def frame(step):
    pixels = bytearray(SIZE * SIZE)
    for dot in range(FRAMES):
        angle = 2 * math.pi * dot / FRAMES
        cx = SIZE / 2 + 11 * math.cos(angle)
        cy = SIZE / 2 + 11 * math.sin(angle)
        age = (step - dot) % FRAMES
        colour = 1 if age == 0 else 2 if age < 3 else 3
        for y in range(SIZE):
            for x in range(SIZE):
                if (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= 3.2 ** 2:
                    pixels[y * SIZE + x] = colour
    return pixels


def lzw_plain(pixels):
    """Codes of 8 bits only: a clear code before the table would widen them."""
    clear, end = 1 << MIN_CODE, (1 << MIN_CODE) + 1
    codes = []
    for i, p in enumerate(pixels):
        if i % 120 == 0:
            codes.append(clear)
        codes.append(p)
    codes.append(end)
    data = bytearray()
    acc = bits = 0
    for c in codes:
        acc |= c << bits
        bits += MIN_CODE + 1
        while bits >= 8:
            data.append(acc & 0xFF)
            acc >>= 8
            bits -= 8
    if bits:
        data.append(acc & 0xFF)
    out = bytearray()
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        out.append(len(chunk))
        out += chunk
    out.append(0)
    return bytes(out)


def main():
    palette = PALETTE + [(0, 0, 0)] * ((1 << MIN_CODE) - len(PALETTE))
    gif = bytearray(b"GIF89a")
    gif += struct.pack("<HHBBB", SIZE, SIZE, 0x80 | ((MIN_CODE - 1) << 4) | (MIN_CODE - 1), 0, 0)
    for r, g, b in palette:
        gif += bytes((r, g, b))
    gif += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    for step in range(FRAMES):
        gif += b"\x21\xf9\x04" + struct.pack("<BHBB", 0x05, 10, 0, 0)  # 100 ms, colour 0 transparent
        gif += b"\x2c" + struct.pack("<HHHHB", 0, 0, SIZE, SIZE, 0)
        gif.append(MIN_CODE)
        gif += lzw_plain(frame(step))
    gif += b"\x3b"
    with open("loading.gif", "wb") as f:
        f.write(gif)


if __name__ == "__main__":
    main()
