#!/usr/bin/env python3
"""Writes the two placeholder firmware images can500k.bin and can250k.bin.

The real images ship with the product from outside these sources. Until they are here the
build embeds these stand-ins so that the updater can be built, demonstrated and tested end
to end. They are NOT firmware: flashing one into a real module leaves it without a program.

Each stand-in has the size of the real images (12,564 bytes) and starts like a raw flash
image of the module's controller: an interrupt vector table whose first word is an initial
stack pointer in RAM and whose second is a reset address inside the image (odd: Thumb
code). They are harmless: the reset handler, and the handler that every other vector
points at, is a single Thumb branch to itself, so a controller started from a placeholder
sits still in that loop, with its pins as reset left them, and never executes the filler.
The rest is deterministic filler. The two differ in exactly one byte, as the real pair
does (the CAN bit rate).

Usage: make-placeholders.py [OUTPUT_DIR]   (default: the directory of this script)
"""

import os
import struct
import sys

IMAGE_SIZE = 12564
FLASH_START = 0x08000000
INITIAL_SP = 0x20005000          # top of 20 KiB of RAM
VECTOR_COUNT = 76                # core exceptions and peripheral interrupts
RESET_HANDLER = FLASH_START + VECTOR_COUNT * 4 + 1
DEFAULT_HANDLER = RESET_HANDLER + 0x40
BIT_RATE_OFFSET = 0x0200         # the one byte in which the two images differ
IDLE_LOOP = struct.pack("<H", 0xE7FE)  # Thumb "b ." : branch to itself, for ever
BIT_RATE = {"can500k.bin": 0x05, "can250k.bin": 0x0A}


def filler(size, seed=0x4B33564D):
    """xorshift32 bytes: the same every run, without long runs of 0x00 or 0xFF."""
    out = bytearray()
    x = seed
    while len(out) < size:
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out += struct.pack("<I", x)
    return out[:size]


def image(bit_rate):
    data = filler(IMAGE_SIZE)
    vectors = [INITIAL_SP, RESET_HANDLER] + [DEFAULT_HANDLER] * (VECTOR_COUNT - 2)
    data[0:VECTOR_COUNT * 4] = struct.pack("<%dI" % VECTOR_COUNT, *vectors)
    for handler in (RESET_HANDLER, DEFAULT_HANDLER):
        at = (handler & ~1) - FLASH_START
        data[at:at + len(IDLE_LOOP)] = IDLE_LOOP
    data[BIT_RATE_OFFSET] = bit_rate
    return bytes(data)


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for name, bit_rate in BIT_RATE.items():
        path = os.path.join(out_dir, name)
        with open(path, "wb") as f:
            f.write(image(bit_rate))
        print("make-placeholders: wrote %s (%d bytes)" % (path, IMAGE_SIZE))


if __name__ == "__main__":
    main()
