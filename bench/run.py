#!/usr/bin/env python3
"""Runs every benchmark against the simulated module and writes bench/RESULTS.md with its
plots. Called by scripts/bench after the release build; see bench/README.md.

Three parts: bench/linemodel.py computes the bounds (pure), bench/measure.py runs the
figures and writes the results file, bench/report.py renders RESULTS.md and the plots from
that file alone.
"""
import argparse
import json
import os
import sys

from measure import measure
from report import report


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--long-seconds", type=float, default=40.0)
    ap.add_argument("--only", default="",
                    help="comma list: poll,gui,cli,mbpoll,write,flash,verify,flashmany,cost")
    a = ap.parse_args()
    only = set(filter(None, a.only.split(",")))
    r = measure(a, lambda x: not only or x in only)
    os.makedirs(a.out, exist_ok=True)
    results = os.path.join(a.out, "results.json")
    with open(results, "w", encoding="utf-8") as f:
        json.dump(r, f, indent=1, default=str)
    made = report(results, a.out)
    print(f"bench: wrote {a.out}/{', '.join(made)}")


if __name__ == "__main__":
    sys.exit(main())
