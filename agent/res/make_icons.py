#!/usr/bin/env python3
"""Draws the agent's icons (32x32 and 16x16, 16-colour palette) as XPM files.

Run from this folder: python3 make_icons.py. The roles and colours: 128 the
application (cyan), 129 running (green), 130 stopped (red), 131 pending
(yellow), 132 service not open (grey).
"""
import math

PALETTE = {
    '.': 'None', 'k': '#000000', 'w': '#FFFFFF', 'c': '#00FFFF', 't': '#008080',
    'g': '#00FF00', 'G': '#008000', 'r': '#FF0000', 'R': '#800000', 'y': '#FFFF00',
    'Y': '#808000', 's': '#C0C0C0', 'd': '#808080',
}


def blank(n):
    return [['.'] * n for _ in range(n)]


def disc(img, fill, edge):
    n = len(img)
    c = (n - 1) / 2
    r = n / 2 - 0.5
    for y in range(n):
        for x in range(n):
            d = math.hypot(x - c, y - c)
            if d <= r - 1.2:
                img[y][x] = fill
            elif d <= r:
                img[y][x] = edge


def glyph(img, kind, colour):
    n = len(img)
    u = n / 32.0
    for y in range(n):
        for x in range(n):
            X, Y = (x + 0.5) / u, (y + 0.5) / u  # in 32-grid units
            on = False
            if kind == 'play':
                on = 11 <= X <= 23 and abs(Y - 16) <= (X - 11) * -0.5 + 7
            elif kind == 'stop':
                on = 10 <= X <= 22 and 10 <= Y <= 22
            elif kind == 'wait':
                on = (9 <= Y <= 11 or 21 <= Y <= 23) and 10 <= X <= 22 or \
                     (11 < Y < 21 and abs(X - 16) <= abs(Y - 16) * 0.6 + 0.8)
            elif kind == 'none':
                on = 9 <= X <= 23 and 14 <= Y <= 18
            if on:
                img[y][x] = colour


def cylinder(img):
    n = len(img)
    u = n / 32.0
    for y in range(n):
        for x in range(n):
            X, Y = (x + 0.5) / u, (y + 0.5) / u
            body = 5 <= X <= 27 and 8 <= Y <= 26
            top = ((X - 16) / 11) ** 2 + ((Y - 8) / 4) ** 2 <= 1
            bottom = ((X - 16) / 11) ** 2 + ((Y - 26) / 4) ** 2 <= 1
            if body or top or bottom:
                img[y][x] = 'c'
    # outline and the rim of the top
    out = [row[:] for row in img]
    for y in range(n):
        for x in range(n):
            if img[y][x] != 'c':
                continue
            edge = any(not (0 <= y + dy < n and 0 <= x + dx < n) or img[y + dy][x + dx] == '.'
                       for dy, dx in ((0, 1), (1, 0), (0, -1), (-1, 0)))
            X, Y = (x + 0.5) / u, (y + 0.5) / u
            rim = abs(((X - 16) / 11) ** 2 + ((Y - 8) / 4) ** 2 - 1) < 0.25 / u and Y > 8
            if edge:
                out[y][x] = 'k'
            elif rim:
                out[y][x] = 't'
    img[:] = out


def write(name, img):
    n = len(img)
    used = sorted({ch for row in img for ch in row})
    with open(name, 'w') as f:
        f.write('/* XPM */\nstatic const char *icon[] = {\n')
        f.write('"%d %d %d 1",\n' % (n, n, len(used)))
        for ch in used:
            f.write('"%s c %s",\n' % (ch, PALETTE[ch]))
        f.write(',\n'.join('"%s"' % ''.join(row) for row in img))
        f.write('\n};\n')


for n in (32, 16):
    img = blank(n)
    cylinder(img)
    write('own/icons/128_%d.xpm' % n, img)
    for ident, fill, edge, kind, colour in ((129, 'g', 'G', 'play', 'w'),
                                            (130, 'r', 'R', 'stop', 'w'),
                                            (131, 'y', 'Y', 'wait', 'k'),
                                            (132, 's', 'd', 'none', 'd')):
        img = blank(n)
        disc(img, fill, edge)
        glyph(img, kind, colour)
        write('own/icons/%d_%d.xpm' % (ident, n), img)
