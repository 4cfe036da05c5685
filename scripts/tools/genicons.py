#!/usr/bin/env python3
"""Writes the window's icons (SVG), the start/stop button shape masks (PNG) into resources/.

The files are committed; run this after changing a drawing:  scripts/tools/genicons.py
A new file also goes into resources/icons/icons.qrc, the list the form and the build share.
Tab icons come in a light-theme and a dark-theme colour ("...Dark.svg").
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.normpath(os.path.join(HERE, "..", "..", "resources", "icons"))

INK = "#24324f"       # strokes on the light theme
INK_DARK = "#dce4f2"  # strokes on the dark theme
ACCENT = "#2f7fd8"
GREEN = "#2fa84f"
RED = "#d23c3c"
AMBER = "#e0a020"


def svg(body, size=64):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
            'viewBox="0 0 64 64">\n%s\n</svg>\n' % (size, size, body))


def stroke(ink, width=4):
    return ('fill="none" stroke="%s" stroke-width="%g" stroke-linecap="round" '
            'stroke-linejoin="round"' % (ink, width))


# ---- tab icons ---------------------------------------------------------------------------
def menu(ink):
    return "\n".join('<line x1="12" y1="%d" x2="52" y2="%d" %s/>' % (y, y, stroke(ink, 6))
                     for y in (18, 32, 46))


def liveview(ink):
    colours = ["#000000", "#8a0000", "#ff2a00", "#ffb000", "#fff5c0"]
    dots = "\n".join('<circle cx="%d" cy="32" r="6" fill="%s" stroke="%s" stroke-width="1.5"/>'
                     % (8 + 12 * i, c, ink) for i, c in enumerate(colours))
    return ('<line x1="8" y1="32" x2="56" y2="32" %s/>\n' % stroke(ink, 2)) + dots


def count(ink):
    bars = [(10, 30), (21, 18), (32, 40), (43, 26)]
    body = "\n".join('<rect x="%d" y="%d" width="8" height="%d" rx="1.5" fill="%s"/>'
                     % (x, 54 - h, h, ACCENT) for x, h in bars)
    return body + '\n<polyline points="8,10 8,54 56,54" %s/>' % stroke(ink, 3)


def spectrum(ink):
    return ('<defs><linearGradient id="rainbow" x1="0" y1="0" x2="1" y2="0">'
            '<stop offset="0" stop-color="#6a00d8"/><stop offset="0.25" stop-color="#0060ff"/>'
            '<stop offset="0.45" stop-color="#00c040"/><stop offset="0.65" stop-color="#f0e000"/>'
            '<stop offset="0.82" stop-color="#ff7000"/><stop offset="1" stop-color="#e00000"/>'
            '</linearGradient></defs>\n'
            '<path d="M8 54 C 16 54, 18 40, 22 40 S 28 12, 32 12 S 38 46, 44 46 '
            'S 50 30, 56 54 Z" fill="url(#rainbow)" opacity="0.9"/>\n'
            '<path d="M8 54 C 16 54, 18 40, 22 40 S 28 12, 32 12 S 38 46, 44 46 S 50 30, 56 54"'
            ' %s/>\n<polyline points="8,8 8,56 58,56" %s/>' % (stroke(ink, 2), stroke(ink, 3)))


def hist(ink):
    heights = [40, 30, 22, 16, 11, 8, 5]
    bars = "\n".join('<rect x="%d" y="%d" width="6" height="%d" fill="%s"/>'
                     % (11 + 6.5 * i, 54 - h, h, ACCENT) for i, h in enumerate(heights))
    clock = ('<circle cx="46" cy="18" r="9" %s/>\n<polyline points="46,13 46,18 50,20" %s/>'
             % (stroke(ink, 2.5), stroke(ink, 2.5)))
    return bars + "\n" + clock + '\n<polyline points="8,8 8,56 58,56" %s/>' % stroke(ink, 3)


def usb_symbol(ink, width=4):
    return ('<line x1="32" y1="8" x2="32" y2="52" %s/>\n'
            '<polygon points="32,4 27,12 37,12" fill="%s"/>\n'
            '<polyline points="32,38 18,28 18,20" %s/>\n'
            '<circle cx="18" cy="17" r="4" fill="%s"/>\n'
            '<polyline points="32,32 46,24 46,17" %s/>\n'
            '<rect x="42" y="11" width="8" height="7" fill="%s"/>\n'
            '<circle cx="32" cy="54" r="6" fill="%s"/>'
            % (stroke(ink, width), ink, stroke(ink, width), ink, stroke(ink, width), ink, ink))


def gate(ink):
    return ('<polyline points="6,48 16,48 16,16 34,16 34,48 58,48" %s/>\n'
            '<rect x="16" y="16" width="18" height="32" fill="%s" opacity="0.35"/>\n'
            '<line x1="6" y1="56" x2="58" y2="56" stroke="%s" stroke-width="2" '
            'stroke-dasharray="4,3"/>' % (stroke(ink, 4), ACCENT, ink))


def mask(ink):
    cells = []
    for r in range(4):
        for c in range(4):
            x, y = 10 + 11 * c, 10 + 11 * r
            masked = (r, c) in ((0, 2), (1, 1), (2, 3), (3, 0))
            cells.append('<rect x="%d" y="%d" width="9" height="9" rx="1.5" fill="%s"/>'
                         % (x, y, RED if masked else ACCENT))
            if masked:
                cells.append('<path d="M%d %d l9 9 M%d %d l-9 9" stroke="%s" stroke-width="1.8"/>'
                             % (x, y, x + 9, y, ink))
    return "\n".join(cells)


# ---- buttons -----------------------------------------------------------------------------
def play():
    return '<polygon points="18,10 54,32 18,54" fill="%s" stroke="%s" stroke-width="3" ' \
           'stroke-linejoin="round"/>' % (GREEN, INK)


def pause():
    return ('<rect x="14" y="10" width="13" height="44" rx="2" fill="%s"/>\n'
            '<rect x="37" y="10" width="13" height="44" rx="2" fill="%s"/>' % (AMBER, AMBER))


def stop():
    # Reaches past the stop shape mask on every side, so a stop button shows only the icon.
    return '<rect x="4" y="4" width="56" height="56" rx="9" fill="%s"/>\n' \
           '<rect x="22" y="22" width="20" height="20" rx="2" fill="#ffffff"/>' % RED


def save():
    return ('<path d="M8 8 H46 L56 18 V56 H8 Z" fill="%s" stroke="%s" stroke-width="3" '
            'stroke-linejoin="round"/>\n'
            '<rect x="17" y="8" width="26" height="16" fill="#ffffff" stroke="%s" '
            'stroke-width="2"/>\n<rect x="34" y="11" width="6" height="10" fill="%s"/>\n'
            '<rect x="15" y="34" width="34" height="18" rx="2" fill="#ffffff"/>'
            % (ACCENT, INK, INK, INK))


def program():
    pins = "\n".join('<line x1="%d" y1="24" x2="%d" y2="18" %s/>\n'
                     '<line x1="%d" y1="54" x2="%d" y2="60" %s/>'
                     % (x, x, stroke(INK, 3), x, x, stroke(INK, 3)) for x in (20, 28, 36, 44))
    return ('<rect x="14" y="24" width="36" height="30" rx="3" fill="%s" stroke="%s" '
            'stroke-width="3"/>\n%s\n<polyline points="32,2 32,14" %s/>\n'
            '<polygon points="25,11 39,11 32,19" fill="%s"/>\n'
            '<text x="32" y="45" font-family="sans-serif" font-size="13" font-weight="bold" '
            'text-anchor="middle" fill="#ffffff">SPAD</text>'
            % (ACCENT, INK, pins, stroke(GREEN, 4), GREEN))


def open_folder():
    return ('<path d="M6 16 H24 L29 22 H54 V52 H6 Z" fill="%s" stroke="%s" stroke-width="3" '
            'stroke-linejoin="round"/>\n'
            '<path d="M6 52 L14 30 H60 L54 52 Z" fill="#f2c55c" stroke="%s" stroke-width="3" '
            'stroke-linejoin="round"/>' % (AMBER, INK, INK))


def reset():
    return ('<path d="M48 20 A 20 20 0 1 0 52 36" %s/>\n'
            '<polygon points="40,10 56,12 50,27" fill="%s"/>\n'
            '<text x="32" y="40" font-family="sans-serif" font-size="16" font-weight="bold" '
            'text-anchor="middle" fill="%s">P</text>' % (stroke(ACCENT, 5), ACCENT, ACCENT))


def usb_state(on):
    colour = GREEN if on else RED
    body = ('<circle cx="32" cy="32" r="29" fill="%s" opacity="0.18"/>\n'
            '<circle cx="32" cy="32" r="29" fill="none" stroke="%s" stroke-width="3"/>\n'
            % (colour, colour)) + usb_symbol(INK, 3.5)
    if not on:
        body += '\n<line x1="12" y1="52" x2="52" y2="12" %s/>' % stroke(RED, 5)
    return body


def server(state):
    colour = {"On": GREEN, "Off": RED, "Ready": AMBER}[state]
    body = ('<rect x="8" y="8" width="48" height="34" rx="3" fill="#e8eef8" stroke="%s" '
            'stroke-width="3"/>\n<rect x="14" y="14" width="36" height="22" fill="%s" '
            'opacity="0.75"/>\n<line x1="32" y1="42" x2="32" y2="50" %s/>\n'
            '<line x1="18" y1="54" x2="46" y2="54" %s/>\n'
            '<circle cx="52" cy="50" r="9" fill="%s" stroke="#ffffff" stroke-width="2"/>'
            % (INK, ACCENT, stroke(INK, 4), stroke(INK, 4), colour))
    if state == "Off":
        body += '\n<path d="M48 46 l8 8 M56 46 l-8 8" stroke="#ffffff" stroke-width="2.5"/>'
    return body


def timers_example():
    """Placeholder shown on the timestamping page until the first histogram arrives."""
    import math
    bars = []
    for i in range(48):
        t = i / 47.0
        h = 190 * math.exp(-4.0 * max(0.0, t - 0.08)) if t >= 0.08 else 6 + 60 * t
        bars.append('<rect x="%.1f" y="%.1f" width="7.2" height="%.1f" fill="%s"/>'
                    % (72 + i * 8.6, 260 - h, h, ACCENT))
    return ('<rect width="512" height="320" fill="#f6f8fc"/>\n'
            '<rect x="60" y="40" width="430" height="220" fill="#ffffff" stroke="#9aa6bd"/>\n'
            + "\n".join(bars) +
            '\n<polyline points="60,40 60,260 490,260" fill="none" stroke="%s" stroke-width="2"/>\n'
            '<text x="275" y="300" font-family="sans-serif" font-size="18" text-anchor="middle" '
            'fill="%s">Time [ps]</text>\n'
            '<text x="28" y="150" font-family="sans-serif" font-size="18" text-anchor="middle" '
            'fill="%s" transform="rotate(-90 28 150)">Counts [#]</text>\n'
            '<text x="275" y="30" font-family="sans-serif" font-size="20" text-anchor="middle" '
            'fill="%s">Timestamping: photon arrival histogram</text>' % (INK, INK, INK, INK))


# ---- shape masks ------------------------------------------------------------------------
def png_rgba(width, height, inside):
    """A black-on-transparent PNG whose opaque pixels are those where inside(x, y) holds."""
    rows = []
    for y in range(height):
        row = bytearray([0])
        for x in range(width):
            row += bytes((0, 0, 0, 255)) if inside(x + 0.5, y + 0.5) else bytes(4)
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
            + chunk(b"IEND", b""))


def start_shape(x, y):
    # A play triangle pointing right with slightly rounded reach, in an 80 x 80 square.
    return 14 <= x <= 72 and abs(y - 40) <= (72 - x) * 0.62 + 1 and x >= 14


def stop_shape(x, y):
    r, lo, hi = 10, 8, 72
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def main():
    os.makedirs(OUT, exist_ok=True)
    files = {
        "Menu.svg": svg(menu(ACCENT)),
        "LiveView.svg": svg(liveview(INK)),
        "Count.svg": svg(count(INK)), "CountDark.svg": svg(count(INK_DARK)),
        "Spectrum.svg": svg(spectrum(INK)), "SpectrumDark.svg": svg(spectrum(INK_DARK)),
        "Hist.svg": svg(hist(INK)), "HistDark.svg": svg(hist(INK_DARK)),
        "USB.svg": svg(usb_symbol(INK)), "USBDark.svg": svg(usb_symbol(INK_DARK)),
        "Gate.svg": svg(gate(INK)), "GateDark.svg": svg(gate(INK_DARK)),
        "Mask.svg": svg(mask(INK)), "MaskDark.svg": svg(mask(INK_DARK)),
        "Play.svg": svg(play()), "Pause.svg": svg(pause()), "Stop.svg": svg(stop()),
        "Save.svg": svg(save()), "Program.svg": svg(program()), "Open.svg": svg(open_folder()),
        "ResetP.svg": svg(reset()),
        "USBon.svg": svg(usb_state(True)), "USBoff.svg": svg(usb_state(False)),
        "ServerOn.svg": svg(server("On")), "ServerOff.svg": svg(server("Off")),
        "ServerReady.svg": svg(server("Ready")),
    }
    for name, text in files.items():
        with open(os.path.join(OUT, name), "w", encoding="utf-8") as f:
            f.write(text)
    with open(os.path.join(OUT, "BackTimersExample.svg"), "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<svg xmlns="http://www.w3.org/2000/svg" '
                'width="512" height="320" viewBox="0 0 512 320">\n%s\n</svg>\n'
                % timers_example())
    for name, shape in (("Start_mask.png", start_shape), ("Stop_mask.png", stop_shape)):
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(png_rgba(80, 80, shape))
    print("wrote", len(files) + 3, "files to", OUT)


if __name__ == "__main__":
    main()
