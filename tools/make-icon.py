#!/usr/bin/env python3
"""Draws the program icon, src/ui/win32/quorvel.ico: a blue rounded square with a white
ring and tail, at 16, 32 and 48 pixels (32-bit colour with alpha), standard library only.

    python3 tools/make-icon.py [OUT.ico]
"""

import math
import os
import struct
import sys

SIZES = (16, 32, 48)
SAMPLES = 4  # per pixel and axis, for smooth edges
BLUE = (0x1F, 0x6F, 0xB5)
WHITE = (0xFF, 0xFF, 0xFF)


def coverage(x, y):
    """What covers the point (x, y) of the unit square: (background, mark) in 0 or 1."""
    # Rounded square.
    r = 0.18
    dx = max(abs(x - 0.5) - (0.5 - r), 0.0)
    dy = max(abs(y - 0.5) - (0.5 - r), 0.0)
    inside = dx * dx + dy * dy <= r * r
    # A ring with a tail towards the lower right.
    d = math.hypot(x - 0.47, y - 0.46)
    ring = 0.20 <= d <= 0.31
    t = ((x - 0.58) + (y - 0.58)) / 2
    off = abs((x - 0.58) - (y - 0.58)) / math.sqrt(2)
    tail = 0.0 <= t <= 0.17 and off <= 0.055
    return inside, inside and (ring or tail)


def pixels(size):
    """Rows from the bottom up, BGRA, as the icon format wants them."""
    rows = []
    for py in reversed(range(size)):
        row = bytearray()
        for px in range(size):
            back = mark = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    b, m = coverage((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size)
                    back += b
                    mark += m
            n = SAMPLES * SAMPLES
            alpha = back / n
            share = mark / back if back else 0.0
            colour = [round(BLUE[i] * (1 - share) + WHITE[i] * share) for i in range(3)]
            row += bytes((colour[2], colour[1], colour[0], round(alpha * 255)))
        rows.append(bytes(row))
    return b"".join(rows)


def image(size):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    mask_row = ((size + 31) // 32) * 4
    return header + pixels(size) + bytes(mask_row * size)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "src", "ui", "win32", "quorvel.ico")
    images = [image(s) for s in SIZES]
    data = struct.pack("<HHH", 0, 1, len(SIZES))
    offset = 6 + 16 * len(SIZES)
    for size, img in zip(SIZES, images):
        data += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    with open(out, "wb") as f:
        f.write(data + b"".join(images))


if __name__ == "__main__":
    main()
