"""Images of the end-to-end tests: the X screen as xwd writes it, and how far a frame the
worker sent is from it."""

import struct


def parse_xwd(raw):
    h = struct.unpack(">25I", raw[:100])
    header_size, pixmap_format, depth = h[0], h[2], h[3]
    width, height, byte_order = h[4], h[5], h[7]
    bits_per_pixel, bytes_per_line = h[11], h[12]
    red_mask, green_mask, blue_mask, ncolors = h[14], h[15], h[16], h[19]
    if pixmap_format != 2 or bits_per_pixel != 32:
        raise ValueError(f"unsupported xwd image (format {pixmap_format}, {bits_per_pixel} bpp)")
    data = raw[header_size + 12 * ncolors:]
    order = "<" if byte_order == 0 else ">"

    def shift(mask):
        s = 0
        while mask and not mask & 1:
            mask >>= 1
            s += 1
        return s

    rs, gs, bs = shift(red_mask), shift(green_mask), shift(blue_mask)
    out = bytearray(width * height * 4)
    for y in range(height):
        row = struct.unpack_from(f"{order}{width}I", data, y * bytes_per_line)
        o = y * width * 4
        for x, v in enumerate(row):
            out[o] = (v & red_mask) >> rs
            out[o + 1] = (v & green_mask) >> gs
            out[o + 2] = (v & blue_mask) >> bs
            out[o + 3] = 255
            o += 4
    return width, height, bytes(out)


def image_difference(a, b):
    """(largest channel difference, mean difference) over R, G and B of two RGBA images of the
    same size."""
    if len(a) != len(b):
        raise ValueError(f"images of {len(a)} and {len(b)} bytes")
    worst, total = 0, 0
    for i in range(0, len(a), 4):
        for c in range(3):
            d = abs(a[i + c] - b[i + c])
            total += d
            if d > worst:
                worst = d
    return worst, total / (len(a) // 4 * 3)


def images_match(pixels, screen):
    """Whether a frame gives the screen back, and the (largest, mean) difference: exactly from
    lossless codecs, within its quantization from RemoteFX."""
    worst, mean = image_difference(pixels, screen)
    return worst == 0 or (worst <= 48 and mean <= 2.0), (worst, mean)
