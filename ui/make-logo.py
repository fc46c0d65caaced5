#!/usr/bin/python3
"""Draws ui/logo.png: a cyan "T" on the page's dark background, 64 x 64 RGBA,
rounded corners left transparent. Run by hand when the mark changes; the PNG
is committed so that the build needs no image tools."""
import os
from PIL import Image, ImageDraw

SIZE, SCALE = 64, 8
BG, CYAN = (5, 9, 15, 255), (0, 229, 192, 255)
RIM = (0, 229, 192, 90)

s = SIZE * SCALE
img = Image.new("RGBA", (s, s), (0, 0, 0, 0))
d = ImageDraw.Draw(img)
u = SCALE
d.rounded_rectangle((1 * u, 1 * u, s - 1 * u - 1, s - 1 * u - 1), radius=14 * u, fill=BG, outline=RIM, width=2 * u)
# The "T": a bar with a cut corner on the right and a stem, both cyan.
d.rounded_rectangle((14 * u, 15 * u, 50 * u, 24 * u), radius=2 * u, fill=CYAN)
d.rounded_rectangle((27.5 * u, 15 * u, 36.5 * u, 50 * u), radius=2 * u, fill=CYAN)
# A small record dot under the bar's right end.
d.ellipse((42 * u, 30 * u, 49 * u, 37 * u), fill=CYAN)
img = img.resize((SIZE, SIZE), Image.LANCZOS)
img.save(os.path.join(os.path.dirname(os.path.abspath(__file__)), "logo.png"), optimize=True)
