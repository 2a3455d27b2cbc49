#!/usr/bin/env python3
"""The report: bench/RESULTS.md and its plots, rendered from a results file alone
(bench/results.json, as bench/measure.py writes it), so that the text can be reworded or
re-rendered without measuring again:

    python3 bench/report.py --results bench/results.json --out bench [--no-plots]

Each section is written by its own module: goals.py (k3vm5td-cli's goals), report_line.py
(poll rate, confirmed write), report_flash.py (firmware updates), report_cost.py (cost);
plots.py draws the charts with matplotlib. What the figures say, in prose, is
bench/FINDINGS.md, written by hand; RESULTS.md links to it. A section of RESULTS.md whose
heading this report does not write (a figure measured by hand, say) is kept, after the
rendered ones.
"""
import argparse
import json
import os
import sys

from goals import goals_section
from plots import plots
from report_cost import cost_section
from report_flash import cli_flash_section, flash_section, many_section
from report_line import poll_section, write_section


def write_results(r):
    """RESULTS.md from the results alone: the run, then each section in turn."""
    lines = []
    w = lines.append
    run_section(r, w)
    for section in (goals_section, poll_section, write_section, flash_section,
                    cli_flash_section, many_section, cost_section):
        section(r, w)
    return "\n".join(lines) + "\n"


def run_section(r, w):
    """Where and how the figures were measured, and the run's notes."""
    run = r["run"]
    w("# Benchmarks")
    w("")
    w(f"Run {run['started']} on {run['system']} {run['machine']}, "
      f"{run['cores']} cores; load average {run['load_before']:.2f} before and "
      f"{run['load_after']:.2f} after; the run took {run['seconds']:.0f} s. Written by "
      "`scripts/bench` (see bench/README.md).")
    w("")
    w(f"Each figure ran {run['reps']} times; a cell shows the median and, in brackets, the "
      "smallest and largest run. The machine is a shared 2-core machine on which other "
      "builds may run at the same time, so absolute times are noisy: read the ratios. "
      "Bounds are computed from the line and the simulated module's own timing.")
    w("")
    w("What the figures say, and what was done about them: [FINDINGS.md](FINDINGS.md).")
    w("")
    for n in r["notes"]:
        w(f"- Note: {n}")
    if r["notes"]:
        w("")



# The "## " headings this report writes. A section of RESULTS.md under any other heading
# was written by hand and is kept. "## What the figures say" is FINDINGS.md's heading: a
# section of RESULTS.md under it is dropped, not kept as written by hand.
RENDERED_HEADINGS = ("## Goals for k3vm5td-cli", "## Poll rate", "## Confirmed write",
                     "## Firmware update", "## Several modules in one command", "## Cost",
                     "## What the figures say")


def hand_written_sections(text):
    """The "## " sections of an earlier RESULTS.md that the report does not write, in
    order, each from its heading to the next "## " heading."""
    sections, current = [], None
    for line in text.splitlines():
        if line.startswith("## "):
            current = None if line.startswith(RENDERED_HEADINGS) else []
            if current is not None:
                sections.append(current)
        if current is not None:
            current.append(line)
    return ["\n".join(s).rstrip("\n") + "\n" for s in sections]


def load(path):
    with open(path, encoding="utf-8") as f:
        r = json.load(f)
    # JSON keys are strings; the intervals and module counts are numbers.
    for who, runs in r["poll"].items():
        if isinstance(runs, dict):
            r["poll"][who] = {int(k): v for k, v in runs.items()}
    if "flash_many" in r:
        r["flash_many"]["runs"] = {int(k): v for k, v in r["flash_many"]["runs"].items()}
    return r


def report(results_path, out_dir, with_plots=True):
    """Writes out_dir/RESULTS.md and, unless with_plots is false, the plots from the
    results file; returns the files written."""
    r = load(results_path)
    path = os.path.join(out_dir, "RESULTS.md")
    kept = []
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            kept = hand_written_sections(f.read())
    # One blank line between sections, and none at the end of the file.
    md = write_results(r).rstrip("\n") + "\n" + "".join("\n" + s for s in kept)
    made = plots(r, out_dir) if with_plots else []
    with open(path, "w", encoding="utf-8") as f:
        f.write(md)
    return ["RESULTS.md"] + made


def main():
    ap = argparse.ArgumentParser(description="Renders RESULTS.md from a results file.")
    ap.add_argument("--results", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--no-plots", action="store_true", help="leave the plots as they are")
    a = ap.parse_args()
    made = report(a.results, a.out, not a.no_plots)
    print(f"bench: wrote {', '.join(os.path.join(a.out, m) for m in made)}")


if __name__ == "__main__":
    sys.exit(main())