#!/usr/bin/env python3
"""Renders icons/bolk.svg into the icon files the program and its packages use.

Run by hand after changing the drawing (needs rsvg-convert from librsvg2-bin); the results are
kept in the repository so that a build needs no image tools.
"""
import os
import struct
import subprocess
import sys
import tempfile

ICONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "icons")
SVG = os.path.join(ICONS, "bolk.svg")


def render(size, path):
    subprocess.run(["rsvg-convert", "-w", str(size), "-h", str(size), SVG, "-o", path], check=True)
    with open(path, "rb") as f:
        return f.read()


def ico(images):
    # ICO entries may hold PNG data as they are; a width or height of 256 is written as 0.
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, png in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(png), offset)
        offset += len(png)
        blobs += png
    return head + entries + blobs


def icns(images):
    kinds = {16: b"icp4", 32: b"icp5", 64: b"icp6", 128: b"ic07", 256: b"ic08", 512: b"ic09"}
    body = b"".join(kinds[s] + struct.pack(">I", 8 + len(png)) + png for s, png in images)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    with tempfile.TemporaryDirectory() as tmp:
        png = {s: render(s, os.path.join(tmp, f"{s}.png")) for s in (16, 24, 32, 48, 64, 128, 256, 512)}
    out = {
        "32x32.png": png[32],
        "128x128.png": png[128],
        "128x128@2x.png": png[256],
        "icon.ico": ico([(s, png[s]) for s in (16, 24, 32, 48, 64, 128, 256)]),
        "icon.icns": icns([(s, png[s]) for s in (16, 32, 64, 128, 256, 512)]),
    }
    for name, data in out.items():
        with open(os.path.join(ICONS, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
