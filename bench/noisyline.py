#!/usr/bin/env python3
"""`k3vm5td-cli read` and mbpoll on noisy simulated lines: samples/s against what each line
allows (the fraction of requests that get a good reply × the line bound at the interval).
Prints the "On a noisy line" section of RESULTS.md; kept by hand there, as the report does
not render it.

    python3 bench/noisyline.py --bin build/bin [--seconds 4] [--reps 2] [--cli OTHER --no-mbpoll]
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from linemodel import POLL_BOUND_S  # noqa: E402
from measure import Sim, rate_of, timed_lines  # noqa: E402

# name, simulator faults, fraction of requests answered with a good reply
LINES = [
    ("clean", [], 1.0),
    ("drops 1 in 7, corrupts 1 in 11", ["--drop-every", "7", "--corrupt-every", "11"],
     60 / 77),  # 1 - 1/7 - 1/11 + 1/77: the 77th is dropped, not corrupted
    ("drops 1 in 3", ["--drop-every", "3"], 2 / 3),
    ("echoes, 00 after every reply", ["--local-echo", "--garbage-after", "00"], 1.0),
]
INTERVALS = [1, 50]  # --interval 1 and the default
# Its default 1 s, and the least it takes, 10 ms: mbpoll's time-out runs to a reply's first
# byte (3.7 ms on the simulated line), not to the reply's end.
MBPOLL_TIMEOUTS = [None, "0.01"]


def bound(interval_ms):
    return 1 / max(POLL_BOUND_S, interval_ms / 1000)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--reps", type=int, default=2)
    ap.add_argument("--cli", help="another k3vm5td-cli to measure (an earlier build, say)")
    ap.add_argument("--no-mbpoll", action="store_true")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="k3vm5td-noisy-")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    cli = a.cli or os.path.join(a.bin, "k3vm5td-cli")
    mb = None if a.no_mbpoll else shutil.which("mbpoll")
    rows = []
    for n, (name, faults, good) in enumerate(LINES):
        def runs(args, match, tag):
            rates = []
            for i in range(a.reps):
                with Sim(a.bin, work, f"{n}-{tag}-{i}", faults) as s:
                    stamps, _, _ = timed_lines(args(s.link), a.seconds + 0.5, match, env=env)
                rates.append(rate_of(stamps))
            return statistics.median(rates)

        cells = []
        for t in INTERVALS:
            r = runs(lambda link: [cli, "read", "--port", link, "--interval", str(t), "--json",
                                   "--max-resends", "1000000"], b"{", f"cli{t}")
            allows = good * bound(t)
            cells.append((t, r, allows))
            print(f"noisy: {name}, --interval {t}: {r:.1f} samples/s of {allows:.1f} "
                  f"({r / allows:.2f})", file=sys.stderr, flush=True)
        peers = []
        for o in MBPOLL_TIMEOUTS:
            if not mb:
                peers.append(None)
                continue
            extra = ["-o", o] if o else []
            r = runs(lambda link: ["stdbuf", "-oL", mb, "-m", "rtu", "-b", "57600", "-P", "even",
                                   "-a", "1", "-t", "4", "-0", "-r", "0", "-c", "100", "-l", "10"]
                     + extra + [link], b"[99]:", f"mb{o}")
            peers.append(r)
            print(f"noisy: {name}, mbpoll -l 10 {' '.join(extra)}: {r:.1f} samples/s",
                  file=sys.stderr, flush=True)
        rows.append((name, good, cells, peers))

    print("## On a noisy line\n")
    print("`k3vm5td-cli read` against the simulated module with line faults "
          f"(`bench/noisyline.py`, median of {a.reps} runs of {a.seconds:g} s). What the line "
          "allows is the fraction of requests that get a good reply × the line bound at that "
          f"interval ({bound(1):.1f}/s at `--interval 1`, {bound(50):.1f}/s at the default "
          "50 ms). mbpoll polls at its shortest rate, `-l 10`, with its default time-out (1 s) "
          "and with `-o 0.01`, the least it takes (its time-out runs to a reply's first byte).\n")
    print("| line | good | `read --interval 1` | allows | ratio | `read` (50 ms) | allows | ratio "
          "| mbpoll | mbpoll `-o 0.01` |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name, good, cells, peers in rows:
        c = " | ".join(f"{r:.1f} | {al:.1f} | {r / al:.2f}" for _, r, al in cells)
        p = " | ".join("–" if x is None else f"{x:.1f}" for x in peers)
        print(f"| {name} | {good:.2f} | {c} | {p} |")


if __name__ == "__main__":
    main()
