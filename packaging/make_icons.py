#!/usr/bin/python3
"""Writes the packaging icons in icons/ from the brand mark the picture generator draws
(web/assets/kor/logo.svg): 32x32.png, 128x128.png and 128x128@2x.png (256 x 256).

The PNGs are committed; building never runs this. Run it again when the brand mark changes.
Needs Debian's python3-gi with GdkPixbuf and its SVG loader (librsvg2-common).

usage: packaging/make_icons.py
"""

import os

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MARK = os.path.join(ROOT, "web", "assets", "kor", "logo.svg")
SIZES = {"32x32.png": 32, "128x128.png": 128, "128x128@2x.png": 256}


def main():
    os.makedirs(os.path.join(ROOT, "icons"), exist_ok=True)
    for name, size in SIZES.items():
        icon = GdkPixbuf.Pixbuf.new_from_file_at_size(MARK, size, size)
        # No time stamp or software chunk: the same mark gives the same bytes.
        icon.savev(os.path.join(ROOT, "icons", name), "png", ["compression"], ["9"])


if __name__ == "__main__":
    main()
