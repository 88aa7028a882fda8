#!/usr/bin/env python3
"""Draws hidflash.ico: a blue tile with a white arrow pointing down into a bar
(firmware going into the instrument), at 16, 24, 32, 48 and 256 pixels.

Deterministic; run it again only to change the drawing:
    python3 packaging/windows/make_icon.py packaging/windows/hidflash.ico
"""
import struct
import sys
import zlib

TILE = (0xA8, 0x5F, 0x1F)  # BGR of #1F5FA8
INK = (0xFF, 0xFF, 0xFF)
SAMPLES = 4  # per axis, for smooth edges


def inside(x, y):
    """Shape test in unit coordinates (0..1, y down). Returns 0 off the
    tile, 1 on the tile, 2 on the white drawing."""
    # Rounded square tile.
    r = 0.18
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r or not (0 <= x <= 1 and 0 <= y <= 1):
        return 0
    # Arrow shaft, arrow head, and the bar beneath.
    if 0.42 <= x <= 0.58 and 0.14 <= y <= 0.50:
        return 2
    if 0.46 <= y <= 0.70 and abs(x - 0.5) <= (0.70 - y) * 1.1:
        return 2
    if 0.20 <= x <= 0.80 and 0.76 <= y <= 0.86:
        return 2
    return 1


def render(size):
    pixels = []  # rows bottom-up, BGRA
    for row in range(size - 1, -1, -1):
        line = []
        for col in range(size):
            tile = ink = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    v = inside((col + (sx + 0.5) / SAMPLES) / size,
                               (row + (sy + 0.5) / SAMPLES) / size)
                    tile += v >= 1
                    ink += v == 2
            n = SAMPLES * SAMPLES
            alpha = round(255 * tile / n)
            if tile:
                mix = ink / tile
                bgr = tuple(round(t * (1 - mix) + w * mix) for t, w in zip(TILE, INK))
            else:
                bgr = (0, 0, 0)
            line.append(bytes(bgr) + bytes([alpha]))
        pixels.append(b"".join(line))
    return b"".join(pixels)


def bmp_entry(size):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    mask_row = ((size + 31) // 32) * 4
    return header + render(size) + bytes(mask_row * size)


def png_entry(size):
    """The large image as PNG (Vista and later read PNG icon entries)."""
    raw = render(size)
    stride = size * 4
    rows = []
    for row in range(size - 1, -1, -1):  # PNG rows go top-down, RGBA
        bgra = raw[row * stride:(row + 1) * stride]
        rgba = bytearray(bgra)
        rgba[0::4], rgba[2::4] = bgra[2::4], bgra[0::4]
        rows.append(b"\0" + bytes(rgba))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def main(path):
    sizes = [16, 24, 32, 48, 256]
    images = [png_entry(s) if s == 256 else bmp_entry(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for size, image in zip(sizes, images):
        dim = 0 if size == 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    with open(path, "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "hidflash.ico")
