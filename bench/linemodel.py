"""The line-bound model: what the line, the simulated module and the program's own waits
allow at best. Pure functions of the line's settings and the image size; bench/measure.py
runs the figures against them and bench/report.py compares.
"""
import math

BITS_PER_CHAR = 11  # start, 8 data, parity, stop
MODBUS_BAUD = 57600
BOOT_BAUD = 115200
TURNAROUND_S = 0.002  # the simulated module's default pause before an answer
READ_REQUEST, READ_REPLY = 8, 205  # 100 registers: 5 + 200 bytes
WRITE_REQUEST, WRITE_ECHO = 8, 8
GIVE_UP_TICKS = 20  # the poll cycle resends when no reply was accepted by the 20th tick
FIXED_WAITS_S = 2 * 0.5 + 0.3  # two reset pauses per attempt, one pause at the end
PAGE_ERASE_S = 0.020  # the simulator's flash timing
HALFWORD_PROGRAM_S = 52.5e-6
READBACK_BLOCK = 256  # bytes per Read Memory of `flash --verify`
MIN_TICK_MS = 10  # the poll tick's floor in the program (pollTickInterval)

# The points measured: Timer1 intervals, and modules flashed by one `flash` command with
# one --port each.
INTERVALS = [1, 10, 50]
MODULE_COUNTS = [1, 2, 4, 8]


def char_s(baud):
    return BITS_PER_CHAR / baud


POLL_BOUND_S = (READ_REQUEST + READ_REPLY) * char_s(MODBUS_BAUD) + TURNAROUND_S
WRITE_BOUND_S = (WRITE_REQUEST + WRITE_ECHO) * char_s(MODBUS_BAUD) + TURNAROUND_S


def cycle_bound_rate(interval_ms):
    """Samples/s that the two-phase cycle can reach at this Timer1 interval with a reply
    that needs POLL_BOUND_S: one tick sends, the first tick at or after the reply's last
    byte accepts, the next tick sends again. 0 when the reply cannot arrive before the
    cycle gives up and resends (20 ticks). The tick is never shorter than 10 ms, as a
    window timer's is not."""
    t = max(interval_ms, MIN_TICK_MS) / 1000
    ticks = math.ceil(POLL_BOUND_S / t - 1e-9)
    if ticks > GIVE_UP_TICKS:
        return 0.0
    return 1 / (t * (ticks + 1))


def flash_frames(size):
    """(sent, answered) byte counts of every exchange of one update, in order."""
    ex = [(1, 1), (2, 15), (2, 5), (2, 1), (5, 1), (2, 5), (2, 1)]
    n = size // 1024
    ex.append((n + 3, 1))  # erase list
    left = size
    while left > 0:
        block = min(256, left)
        ex += [(2, 1), (5, 1), (block + 2, 1)]
        left -= block
    return ex


def flash_bound(size):
    ex = flash_frames(size)
    line = sum(a + b for a, b in ex) * char_s(BOOT_BAUD)
    pages = size // 1024 + 1
    halfwords = 0
    left = size
    while left > 0:
        block = min(256, left)
        halfwords += (block + 1) // 2
        left -= block
    flash = pages * PAGE_ERASE_S + halfwords * HALFWORD_PROGRAM_S
    return {"exchanges": len(ex), "line": line, "flash": flash, "fixed": FIXED_WAITS_S,
            "total": line + flash + FIXED_WAITS_S}


def readback_frames(size):
    """(sent, answered) byte counts of the read-back of `flash --verify`: per block a Read
    Memory command (2 + ACK), the address (5 + ACK) and the count (2 + ACK + the data)."""
    ex = []
    left = size
    while left > 0:
        block = min(READBACK_BLOCK, left)
        ex += [(2, 1), (5, 1), (2, 1 + block)]
        left -= block
    return ex


def verify_bound(size):
    """The update's bound plus the read-back's line time. The simulated bootloader answers
    Read Memory at once (no busy time, no turnaround), so the line is all it costs."""
    b = flash_bound(size)
    ex = readback_frames(size)
    rb = sum(a + c for a, c in ex) * char_s(BOOT_BAUD)
    return dict(b, readback=rb, readback_exchanges=len(ex), total=b["total"] + rb,
                exchanges=b["exchanges"] + len(ex))
