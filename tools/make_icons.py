#!/usr/bin/env python3
"""Draws the application icon and writes it in the sizes the builds use:
icons/32x32.png, 128x128.png, 128x128@2x.png, icon.icns and icon.ico (16, 24,
32, 48, 64 and 256 pixels, each stored as PNG). Standard library only.

    python3 tools/make_icons.py [OUT_DIR]
    python3 tools/make_icons.py --ico FILE     (only the Windows icon)
"""
import math
import os
import struct
import sys
import zlib

BG_TOP = (54, 92, 214)
BG_BOTTOM = (32, 54, 148)
FG = (255, 255, 255)


def coverage(size, x, y):
    """Colour of one pixel, supersampled 4x4."""
    samples = 4
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(samples):
        for sx in range(samples):
            u = (x + (sx + 0.5) / samples) / size
            v = (y + (sy + 0.5) / samples) / size
            r, g, b, a = shade(u, v)
            acc[0] += r * a
            acc[1] += g * a
            acc[2] += b * a
            acc[3] += a
    n = samples * samples
    alpha = acc[3] / n
    if alpha <= 0:
        return (0, 0, 0, 0)
    return (round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(alpha * 255))


def inside_rounded(u, v, margin=0.04, radius=0.2):
    lo, hi = margin, 1 - margin
    if u < lo or u > hi or v < lo or v > hi:
        return False
    cx = min(max(u, lo + radius), hi - radius)
    cy = min(max(v, lo + radius), hi - radius)
    return (u - cx) ** 2 + (v - cy) ** 2 <= radius ** 2


def shade(u, v):
    if not inside_rounded(u, v):
        return (0, 0, 0, 0.0)
    t = v
    bg = tuple(BG_TOP[i] * (1 - t) + BG_BOTTOM[i] * t for i in range(3))
    # A ring with a tail: a plug socket / the letter Q.
    d = math.hypot(u - 0.48, v - 0.47)
    ring = 0.19 <= d <= 0.29
    tail = abs((u - 0.62) - (v - 0.62)) < 0.07 and 0.6 <= u <= 0.8 and 0.6 <= v <= 0.8
    dot = math.hypot(u - 0.48, v - 0.47) <= 0.07
    if ring or tail or dot:
        return (*FG, 1.0)
    return (*bg, 1.0)


def png(size):
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            row.extend(coverage(size, x, y))
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(tag, data):
        c = struct.pack(">I", len(data)) + tag + data
        return c + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    data = b""
    for size, blob in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return header + entries + data


def icns(images):
    body = b""
    for tag, blob in images:
        body += tag + struct.pack(">I", len(blob) + 8) + blob
    return b"icns" + struct.pack(">I", len(body) + 8) + body


# The sizes of the Windows application icon.
ICO_SIZES = (16, 24, 32, 48, 64, 256)


def main():
    cache = {}

    def get(size):
        if size not in cache:
            cache[size] = png(size)
        return cache[size]

    def write(path, blob):
        with open(path, "wb") as f:
            f.write(blob)

    # The Windows build makes its application icon alone, into its build folder.
    if len(sys.argv) == 3 and sys.argv[1] == "--ico":
        write(sys.argv[2], ico([(s, get(s)) for s in ICO_SIZES]))
        return
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "icons")
    os.makedirs(out, exist_ok=True)
    files = {
        "32x32.png": get(32),
        "128x128.png": get(128),
        "128x128@2x.png": get(256),
        "icon.ico": ico([(s, get(s)) for s in ICO_SIZES]),
        "icon.icns": icns([(b"icp4", get(16)), (b"icp5", get(32)), (b"ic07", get(128)), (b"ic08", get(256))]),
    }
    for name, blob in files.items():
        write(os.path.join(out, name), blob)


if __name__ == "__main__":
    main()
