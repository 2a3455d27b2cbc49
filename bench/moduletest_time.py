#!/usr/bin/env python3
"""The time of `k3vm5td-cli test` with its defaults against its bound, one channel after
another and all together, on the simulated module paced like the real line.

The bound is what the module itself needs: the channels' run times of the linear-ramp model
(eight in a row, or one when together) plus the line time of every frame the test must
exchange: each write (request and echo, 8 bytes each, and the module's turnaround) and each
read of registers 0..99 that checks or restores (8 + 205 bytes and the turnaround). The
polls while a channel runs are not in the bound: they overlap the run.

    python3 bench/moduletest_time.py [--bin build/bin] [--reps 3]

prints a Markdown table for bench/RESULTS.md (section "k3vm5td-cli test").
"""

import argparse
import json
import os
import statistics
import subprocess
import tempfile
import time

CHAR = 11 / 57600  # s per character at 57600 8E1
TURNAROUND = 0.002  # the simulated module's pause before it answers
WRITE = 16 * CHAR + TURNAROUND
READ = (8 + 205) * CHAR + TURNAROUND

PULSES, FREQ, START, ACCEL = 2000, 1000.0, 100.0, 0.2
# After each round the test keeps looking this long, so that a channel that starts again by
# itself is seen doing it: part of what the test must do, so part of the bound.
SETTLE = 0.2


def run_seconds():
    ramp = (START + FREQ) * ACCEL / 2
    return ACCEL + (PULSES - ramp) / FREQ


def bound(channels, together):
    # Per channel: six parameter words, the run command, the stop (sent whether or not the
    # channel ended: a channel must never be left running), six words restored; per round
    # a read-back of the parameters and one after the restore; one read before anything and
    # one at the end that checks the restore.
    writes = channels * (6 + 1 + 1 + 6)
    rounds = 1 if together else channels
    reads = 2 + 2 * rounds
    runs = (run_seconds() + SETTLE) * rounds
    return runs + writes * WRITE + reads * READ


def measure(binary_dir, together):
    with tempfile.TemporaryDirectory() as work:
        link = os.path.join(work, "com1")
        sim = subprocess.Popen([os.path.join(binary_dir, "k3vm5td-sim"), "--link", link],
                               stdout=subprocess.PIPE, text=True)
        try:
            sim.stdout.readline()
            args = [os.path.join(binary_dir, "k3vm5td-cli"), "test", "--yes", "--json",
                    "--port", link] + (["--together"] if together else [])
            begin = time.monotonic()
            # Its record goes to a store of the bench's own, not the user's.
            store = "sqlite:" + os.path.join(work, "records.sqlite")
            out = subprocess.run(args, capture_output=True, text=True, timeout=120,
                                 env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0",
                                          K3VM5TD_DB=store))
            took = time.monotonic() - begin
            verdict = json.loads(out.stdout.strip().splitlines()[-1])
            return took, verdict["pass"]
        finally:
            sim.terminate()
            sim.wait(10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/bin")
    ap.add_argument("--reps", type=int, default=3)
    a = ap.parse_args()
    print("| run | time (s, median of %d) | bound (s) | ratio | goal |" % a.reps)
    print("|---|---|---|---|---|")
    for together in (False, True):
        times = []
        for _ in range(a.reps):
            took, ok = measure(a.bin, together)
            if not ok:
                raise SystemExit("the healthy simulated module did not pass")
            times.append(took)
        t = statistics.median(times)
        b = bound(8, together)
        name = "all eight together (`--together`)" if together else "eight one after another"
        print("| %s | %.2f | %.2f | %.3f | ≤ 1.15 |" % (name, t, b, t / b))


if __name__ == "__main__":
    main()
