#!/usr/bin/env python3
"""Draws the Corvalto icons and writes every file the bundle lists.

Run once after changing the drawing; the outputs are committed:
  32x32.png, 128x128.png, 128x128@2x.png, icon.icns, icon.ico, 256x256.png
and 32x32.rgba, the raw pixels the program carries as its window icon.

The drawing: a navy rounded square (the window background, #040D20) holding a
thick teal "C" ring (the accent colour of the start page, #08D7BD) with a small
blue dot (#0050E6) in its opening. Everything is computed per pixel with 4x4
supersampling, so no imaging library is needed.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

NAVY = (0x04, 0x0D, 0x20)
TEAL = (0x08, 0xD7, 0xBD)
BLUE = (0x00, 0x50, 0xE6)


def coverage_sample(x, y):
    """Colour and alpha of one sample point in unit coordinates (0..1)."""
    # Rounded square, corner radius 0.22, inset 0.03.
    inset, radius = 0.03, 0.22
    lo, hi = inset + radius, 1 - inset - radius
    dx = max(lo - x, 0, x - hi)
    dy = max(lo - y, 0, y - hi)
    if dx * dx + dy * dy > radius * radius or not (inset <= x <= 1 - inset and inset <= y <= 1 - inset):
        return None
    cx, cy = 0.5, 0.5
    r = math.hypot(x - cx, y - cy)
    angle = math.degrees(math.atan2(cy - y, x - cx))  # 0 = right, counter-clockwise
    # The "C": a ring open to the right (between -40 and +40 degrees).
    if 0.20 <= r <= 0.32 and not (-40 < angle < 40):
        return TEAL
    if math.hypot(x - 0.74, y - 0.5) <= 0.065:
        return BLUE
    return NAVY


def render(size):
    """RGBA bytes, rows top to bottom."""
    samples = 4
    out = bytearray()
    for py in range(size):
        for px in range(size):
            acc = [0, 0, 0]
            hits = 0
            for sy in range(samples):
                for sx in range(samples):
                    c = coverage_sample((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size)
                    if c is not None:
                        hits += 1
                        for i in range(3):
                            acc[i] += c[i]
            if hits:
                out += bytes(round(acc[i] / hits) for i in range(3)) + bytes([round(255 * hits / samples ** 2)])
            else:
                out += b"\0\0\0\0"
    return bytes(out)


def png(size, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def icns(entries):
    """entries: list of (OSType, png bytes). PNG-based entries, as macOS 10.7+ reads them."""
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def ico(pngs):
    """pngs: list of (size, png bytes). PNG-compressed ICO entries (Windows Vista+)."""
    header = struct.pack("<HHH", 0, 1, len(pngs))
    offset = 6 + 16 * len(pngs)
    directory, images = b"", b""
    for size, data in pngs:
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset + len(images))
        images += data
    return header + directory + images


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def main():
    pixels = {size: render(size) for size in (16, 32, 64, 128, 256, 512)}
    pngs = {size: png(size, pixels[size]) for size in pixels}
    write("32x32.png", pngs[32])
    write("32x32.rgba", pixels[32])
    write("128x128.png", pngs[128])
    write("128x128@2x.png", pngs[256])
    write("256x256.png", pngs[256])
    write("icon.icns", icns([
        (b"icp4", pngs[16]), (b"icp5", pngs[32]), (b"ic11", pngs[32]), (b"ic12", pngs[64]),
        (b"ic07", pngs[128]), (b"ic13", pngs[256]), (b"ic08", pngs[256]), (b"ic09", pngs[512]),
    ]))
    write("icon.ico", ico([(16, pngs[16]), (32, pngs[32]), (64, pngs[64]), (128, pngs[128]), (256, pngs[256])]))


if __name__ == "__main__":
    main()
