#!/usr/bin/env python3
"""Draws the tray and window icons: two linked chain links (#58a6ff) on a dark square
(#0d1117) with rounded, transparent corners. Writes RGBA PNGs with the standard library only.

The tray's state icons are variants of it: corvane-connected is the icon itself,
corvane-disconnected has grey links and a red bar badge, corvane-active a yellow dot badge
(a badge shape per state, so that the states differ without colour too).

    python3 icons/make_icons.py icons
"""
import math
import struct
import sys
import zlib
from pathlib import Path

BG = (0x0D, 0x11, 0x17)
ACCENT = (0x58, 0xA6, 0xFF)
MUTED = (0x8B, 0x94, 0x9E)
RED = (0xF8, 0x51, 0x49)
YELLOW = (0xD2, 0x99, 0x22)
WHITE = (0xE6, 0xED, 0xF3)
SAMPLES = 5  # per axis, for anti-aliasing
STATE_SIZES = (16, 22, 24, 32, 48)


def rounded_square(x, y, radius):
    # Signed distance to a square of half-size 1 with rounded corners (negative inside).
    qx, qy = abs(x) - (1 - radius), abs(y) - (1 - radius)
    outside = math.hypot(max(qx, 0), max(qy, 0))
    return outside + min(max(qx, qy), 0) - radius


def link_distance(x, y, cx, cy, ux, uy, half_len, radius):
    # Distance from (x, y) to the centre line of a stadium-shaped link, minus its radius.
    px, py = x - cx, y - cy
    t = max(-half_len, min(half_len, px * ux + py * uy))
    return math.hypot(px - t * ux, py - t * uy) - radius


def badge(x, y, state):
    """The state's badge in the lower right corner: a ringed dot (active) or bar (disconnected)."""
    cx, cy, r = 0.56, 0.56, 0.42
    d = math.hypot(x - cx, y - cy)
    if state == "active":
        if d < r - 0.12:
            return YELLOW
        if d < r:
            return BG
    elif state == "disconnected":
        if d < r - 0.12:
            return WHITE if abs(y - cy) < 0.08 and abs(x - cx) < 0.2 else RED
        if d < r:
            return BG
    return None


def sample(x, y, state=None):
    marked = badge(x, y, state)
    if marked is not None:
        return marked
    if rounded_square(x, y, 0.36) > 0:
        return None
    links = MUTED if state == "disconnected" else ACCENT
    ux, uy = 1 / math.sqrt(2), -1 / math.sqrt(2)  # links run from lower left to upper right
    half_len, radius, stroke, gap = 0.2, 0.27, 0.15, 0.07
    offset = 0.29
    d1 = abs(link_distance(x, y, -offset * ux, -offset * uy, ux, uy, half_len, radius))
    d2 = abs(link_distance(x, y, offset * ux, offset * uy, ux, uy, half_len, radius))
    in1, in2 = d1 < stroke / 2, d2 < stroke / 2
    # Over at one crossing, under at the other: the side of the axis picks the top link.
    side = x * -uy + y * ux
    top_d, low_in = (d2, in1) if side > 0 else (d1, in2)
    if top_d < stroke / 2:
        return links
    if low_in and top_d > stroke / 2 + gap:
        return links
    return BG


def render(size, state=None):
    rows = []
    for j in range(size):
        row = bytearray([0])  # filter: none
        for i in range(size):
            acc = [0.0, 0.0, 0.0]
            covered = 0
            for sj in range(SAMPLES):
                for si in range(SAMPLES):
                    x = ((i + (si + 0.5) / SAMPLES) / size) * 2 - 1
                    y = ((j + (sj + 0.5) / SAMPLES) / size) * 2 - 1
                    colour = sample(x, y, state)
                    if colour is None:
                        continue
                    covered += 1
                    for k in range(3):
                        acc[k] += colour[k]
            if covered == 0:
                row += bytes(4)
            else:
                row += bytes(round(acc[k] / covered) for k in range(3))
                row.append(round(255 * covered / SAMPLES ** 2))
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b""))


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    (out / "tray-icon.png").write_bytes(png(32, render(32)))
    for size in (48, 64, 128, 256):
        (out / f"icon-{size}.png").write_bytes(png(size, render(size)))
    for state in ("connected", "disconnected", "active"):
        folder = out / "status"
        folder.mkdir(exist_ok=True)
        for size in STATE_SIZES:
            (folder / f"corvane-{state}-{size}.png").write_bytes(
                png(size, render(size, None if state == "connected" else state)))


if __name__ == "__main__":
    main()
