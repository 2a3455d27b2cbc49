#!/usr/bin/env python3
"""A stand-in module on a pseudo-terminal for the Windows line test.

Answers the read request for holding registers 0..99 of slave 1 with the 205-byte
reply (register 98 = 18080, the module's identity), paced like a 57600 baud line.
With --silent it never reads, so that the peer's output queue fills up.

  responder.py --link PATH [--silent]
Prints the pty path on stdout's first line, then runs until killed.
"""
import argparse
import os
import pty
import select
import signal
import sys
import time
import tty

REQUEST = bytes.fromhex("010300000064 4421".replace(" ", ""))


def crc16(data: bytes) -> int:
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def reply() -> bytes:
    regs = [0] * 100
    for i in range(98):
        regs[i] = (i * 257) & 0xFFFF
    regs[98] = 18080
    regs[99] = 150
    body = bytes([1, 3, 200]) + b"".join(r.to_bytes(2, "big") for r in regs)
    return body + crc16(body).to_bytes(2, "little")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--link", required=True)
    ap.add_argument("--silent", action="store_true")
    args = ap.parse_args()

    master, slave = pty.openpty()
    tty.setraw(slave)
    name = os.ttyname(slave)
    try:
        os.unlink(args.link)
    except FileNotFoundError:
        pass
    os.symlink(name, args.link)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(name, flush=True)
    # Keep the slave open so that the master never reads EIO between clients.
    if args.silent:
        while True:
            time.sleep(3600)

    answer = reply()
    pending = b""
    while True:
        r, _, _ = select.select([master], [], [], 1.0)
        if not r:
            continue
        try:
            data = os.read(master, 4096)
        except OSError:
            time.sleep(0.01)
            continue
        pending = (pending + data)[-64:]
        while REQUEST in pending:
            pending = pending[pending.index(REQUEST) + len(REQUEST):]
            for i in range(0, len(answer), 16):  # about 191 us per byte at 57600 8E1
                os.write(master, answer[i:i + 16])
                time.sleep(16 * 191e-6)


if __name__ == "__main__":
    sys.exit(main())
