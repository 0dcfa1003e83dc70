#!/usr/bin/env python3
"""Draws the pictures of the remote reset page's status pages as GIF files (four colours,
plain LZW with a clear code every two pixels, which every reader takes).

  make_pictures.py FOLDER
"""
import math
import struct
import sys

W, H = 100, 66


def gif(frames, palette, delay=0):
    out = bytearray(b"GIF89a" + struct.pack("<HHBBB", W, H, 0x81, 0, 0))
    for r, g, b in palette:
        out += bytes((r, g, b))
    if len(frames) > 1:
        out += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    for pixels in frames:
        if len(frames) > 1:
            out += b"\x21\xf9\x04\x00" + struct.pack("<H", delay) + b"\x00\x00"
        out += b"\x2c" + struct.pack("<HHHHB", 0, 0, W, H, 0) + b"\x02"
        codes = []
        for i in range(0, len(pixels), 2):
            codes.append(4)
            codes.extend(pixels[i:i + 2])
        codes.append(5)
        bits, nbits, data = 0, 0, bytearray()
        for c in codes:
            bits |= c << nbits
            nbits += 3
            while nbits >= 8:
                data.append(bits & 0xFF)
                bits >>= 8
                nbits -= 8
        if nbits:
            data.append(bits & 0xFF)
        for i in range(0, len(data), 255):
            chunk = data[i:i + 255]
            out += bytes((len(chunk),)) + chunk
        out += b"\x00"
    out += b"\x3b"
    return bytes(out)


def canvas():
    return [0] * (W * H)


def disc(px, cx, cy, r, colour):
    for y in range(H):
        for x in range(W):
            if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
                px[y * W + x] = colour


def rect(px, x0, y0, x1, y1, colour):
    for y in range(max(0, y0), min(H, y1)):
        for x in range(max(0, x0), min(W, x1)):
            px[y * W + x] = colour


def ring(step, count=8):
    px = canvas()
    for i in range(count):
        a = 2 * math.pi * i / count
        disc(px, 50 + 20 * math.cos(a), 33 + 20 * math.sin(a), 5, 2 if i == step % count else 1)
    return px


def sign(mark):
    px = canvas()
    disc(px, 50, 33, 26, 1)
    if mark == "!":
        rect(px, 47, 16, 53, 38, 3)
        rect(px, 47, 43, 53, 49, 3)
    elif mark == "?":
        for y in range(H):
            for x in range(W):
                d = math.hypot(x - 50, y - 26)
                if 7 <= d <= 12 and not (y > 26 and x < 50):
                    px[y * W + x] = 3
        rect(px, 47, 34, 53, 41, 3)
        rect(px, 47, 44, 53, 50, 3)
    else:  # a cut line
        for t in range(-16, 17):
            for w in range(-3, 4):
                for x, y in ((50 + t + w, 33 + t), (50 + t + w, 33 - t)):
                    if 0 <= x < W and 0 <= y < H:
                        px[y * W + x] = 3
    return px


def main(folder):
    white, blue, pale, grey, red = (255, 255, 255), (40, 90, 170), (190, 205, 230), (120, 120, 120), (190, 40, 40)
    pictures = {
        "StatusLoading.gif": ([ring(0)], [white, pale, blue, white]),
        "StatusProcessing.gif": ([ring(3)], [white, pale, blue, white]),
        "Loading2.gif": ([ring(i) for i in range(8)], [white, pale, blue, white]),
        "StatusUnknown.gif": ([sign("?")], [white, grey, grey, white]),
        "StatusConnection.gif": ([sign("x")], [white, red, red, white]),
        "StatusError.gif": ([sign("!")], [white, red, red, white]),
    }
    for name, (frames, palette) in pictures.items():
        with open(f"{folder}/{name}", "wb") as f:
            f.write(gif(frames, palette, delay=12))


if __name__ == "__main__":
    main(sys.argv[1])
