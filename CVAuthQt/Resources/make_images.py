#!/usr/bin/env python3
"""Draws the sign-in dialog's images: the product icon at 48 and 96 pixels (PNG) and the busy
indicator (an animated GIF of eight frames). Run it from this folder; the outputs are checked in,
so the build needs no image tools.

PNG: signature, IHDR (RGBA, 8 bits), one IDAT of zlib-compressed scanlines (filter 0), IEND.
GIF: GIF89a, a global table of 4 colours, the looping extension, and per frame a graphic control
block (delay in 1/100 s, colour 0 transparent) and an image of LZW codes that start with a clear
code and clear again before the code width would grow, so every code is 3 bits wide.
"""
import math
import struct
import zlib


def png(path, size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    rows = bytearray()
    centre = (size - 1) / 2
    for y in range(size):
        rows.append(0)
        for x in range(size):
            dx, dy = x - centre, y - centre
            r = math.hypot(dx, dy) / size
            # A rounded blue square with a white ring open to the right: the "C" of the product.
            corner = max(abs(dx), abs(dy)) / size
            inside = corner < 0.46 and (math.hypot(max(abs(dx) - size * 0.3, 0),
                                                   max(abs(dy) - size * 0.3, 0)) < size * 0.16)
            if not inside:
                rows += bytes((0, 0, 0, 0))
                continue
            angle = math.degrees(math.atan2(dy, dx))
            ring = 0.2 < r < 0.32 and not (-40 < angle < 40)
            rows += bytes((255, 255, 255, 255)) if ring else bytes((28, 92, 170, 255))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
    data += chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as out:
        out.write(data)


def lzw(pixels):
    """Codes of 3 bits for 2-bit pixels: clear (4) before every 2 literals keeps the width."""
    codes = []
    for i, p in enumerate(pixels):
        if i % 2 == 0:
            codes.append(4)
        codes.append(p)
    codes.append(5)
    bits, count, out = 0, 0, bytearray()
    for code in codes:
        bits |= code << count
        count += 3
        while count >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            count -= 8
    if count:
        out.append(bits & 0xFF)
    blocks = bytearray()
    for i in range(0, len(out), 255):
        part = out[i:i + 255]
        blocks += bytes((len(part),)) + part
    return bytes((2,)) + bytes(blocks) + b"\x00"


def gif(path, size=16, frames=8):
    palette = bytes((255, 255, 255, 40, 40, 40, 150, 150, 150, 210, 210, 210))
    data = b"GIF89a" + struct.pack("<HHBBB", size, size, 0xF1, 0, 0) + palette
    data += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    centre = (size - 1) / 2
    for frame in range(frames):
        pixels = []
        for y in range(size):
            for x in range(size):
                dx, dy = x - centre, y - centre
                r = math.hypot(dx, dy)
                if not size * 0.22 < r < size * 0.48:
                    pixels.append(0)
                    continue
                spoke = int(((math.degrees(math.atan2(dy, dx)) + 360) % 360) // (360 / frames))
                age = (frame - spoke) % frames
                pixels.append(1 if age == 0 else 2 if age < 3 else 3)
        data += b"\x21\xf9\x04\x09" + struct.pack("<H", 10) + b"\x00\x00"
        data += b"\x2c" + struct.pack("<HHHHB", 0, 0, size, size, 0) + lzw(pixels)
    data += b"\x3b"
    with open(path, "wb") as out:
        out.write(data)


if __name__ == "__main__":
    png("Corvane_48.png", 48)
    png("Corvane_48@2x.png", 96)
    gif("busy.gif")
