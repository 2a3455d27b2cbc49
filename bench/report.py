#!/usr/bin/env python3
"""The report: bench/RESULTS.md and its plots, rendered from a results file alone
(bench/results.json, as bench/measure.py writes it), so that the text can be reworded or
re-rendered without measuring again:

    python3 bench/report.py --results bench/results.json --out bench [--plot-bin build/bin]

What the figures say, in prose, is bench/FINDINGS.md, written by hand; RESULTS.md links to
it. A section of RESULTS.md whose heading this report does not write (a figure measured by
hand, say) is kept, after the rendered ones.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

from linemodel import (BITS_PER_CHAR, GIVE_UP_TICKS, INTERVALS, MIN_TICK_MS, POLL_BOUND_S,
                       READ_REPLY, READ_REQUEST, READBACK_BLOCK, TURNAROUND_S, WRITE_BOUND_S,
                       WRITE_ECHO, WRITE_REQUEST, cycle_bound_rate)

# Goals for k3vm5td-cli, shown against the measured figures in RESULTS.md.
GOAL_READ_LINE = 0.95  # `read --interval 1`: at least this share of the line bound
GOAL_FLASH = 1.05  # `flash` and `flash --verify`: at most this many times their bound
GOAL_HOST_MS = 0.5  # host time per bootloader exchange, median
GOAL_MANY = 1.15  # several modules at once: slowest port at most this many times one module


def med(v):
    v = [x for x in v if x is not None]
    return statistics.median(v) if v else None


def spread(v, fmt):
    v = [x for x in v if x is not None]
    if not v:
        return "n/a"
    m = statistics.median(v)
    return f"{fmt.format(m)} ({fmt.format(min(v))}–{fmt.format(max(v))}, n={len(v)})"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return "n/a"
    return f"{a / b:.2f}"



def slope_per_s(points):
    """Least-squares slope of (t, kib) points, KiB per second."""
    if len(points) < 3:
        return 0.0
    ts = [p[0] for p in points]
    vs = [p[1] for p in points]
    mt, mv = statistics.fmean(ts), statistics.fmean(vs)
    den = sum((t - mt) ** 2 for t in ts)
    return sum((t - mt) * (v - mv) for t, v in zip(ts, vs)) / den if den else 0.0


def cli_flash_rows(r):
    """k3vm5td-cli's update runs against their bounds: (label, bound dict, runs)."""
    rows = []
    for name, res in r.get("flash", {}).items():
        if res.get("cli"):
            rows.append((f"`flash` {name}", res["bound"], res["cli"]))
    for name, res in r.get("verify", {}).items():
        if res.get("cli"):
            rows.append((f"`flash --verify` {name}", res["bound"], res["cli"]))
    return rows


def flash_gap_text(bound, runs):
    """Where the time beyond the bound goes, from the medians of the runs' sim logs."""
    sp = [o["split"] for o in runs]
    total = med([o["seconds"] for o in runs])
    host = med([x["host"] for x in sp])
    n = med([x["exchanges"] for x in sp])
    gap = med([x["gap_median_ms"] for x in sp])
    outside = med([o["seconds"] - o["split"]["sync_to_end"] for o in runs]) - bound["fixed"]
    line_dev = med([x["line"] + x["device"] for x in sp]) - (bound["total"] - bound["fixed"])
    return (f"{total - bound['total']:+.2f} s over the bound: host time between an answer and "
            f"the next frame {host:.2f} s ({n:.0f} exchanges, median {gap:.2f} ms); outside the "
            f"exchange beyond the fixed waits (start-up, opening the port, loading) "
            f"{outside:.2f} s; line and flash beyond their bound {line_dev:+.2f} s")


def goal_rows(r):
    """(goal, measured, met, where the gap comes from) for k3vm5td-cli's goals."""
    rows = []
    line_rate = 1 / POLL_BOUND_S
    c1 = r["poll"].get("cli", {}).get(1)
    goal = f"`read --interval 1` ≥ {GOAL_READ_LINE:.2f} × line bound ({line_rate:.2f} samples/s)"
    if c1:
        rate = med([o["rate"] for o in c1])
        mb = med([o["rate"] for o in r["poll"].get("mbpoll", [])])
        met = rate >= GOAL_READ_LINE * line_rate
        gap = "—"
        sp = [o["split"] for o in c1 if o.get("split")]
        if not met and rate:
            gap = (f"{1000 / rate - POLL_BOUND_S * 1000:.1f} ms per sample beyond line and "
                   f"turnaround")
            if sp:
                gap += (f"; the CLI's median time from a reply's last byte to the next request "
                        f"is {med([x['gap_median_ms'] for x in sp]):.2f} ms")
        rows.append((goal, f"{rate:.2f} samples/s = {rate / line_rate:.2f} × line"
                     + (f", {rate / mb:.2f} × mbpoll" if mb else ""),
                     "met" if met else "not met", gap))
    else:
        rows.append((goal, "not measured", "—", "—"))
    frows = cli_flash_rows(r)
    for label, bd, runs in frows:
        c = med([o["seconds"] for o in runs])
        ok = all(o["ok"] for o in runs)
        met = ok and c <= GOAL_FLASH * bd["total"]
        rows.append((f"{label} ≤ {GOAL_FLASH:.2f} × bound ({bd['total']:.2f} s)",
                     f"{c:.2f} s = {c / bd['total']:.2f} × bound" + ("" if ok else ", FAILED runs"),
                     "met" if met else "not met",
                     "—" if met else flash_gap_text(bd, runs)))
    for label, bd, runs in frows:
        g = med([o["split"]["gap_median_ms"] for o in runs])
        met = g <= GOAL_HOST_MS
        rows.append((f"{label}: host per exchange ≤ {GOAL_HOST_MS} ms (median)", f"{g:.2f} ms",
                     "met" if met else "not met",
                     "—" if met else f"{med([o['split']['host'] for o in runs]):.2f} s of host "
                     f"time over {med([o['split']['exchanges'] for o in runs]):.0f} exchanges"))
    if not frows:
        rows.append((f"`flash` ≤ {GOAL_FLASH:.2f} × bound, host per exchange ≤ {GOAL_HOST_MS} ms",
                     "not measured", "—", "—"))
    many = r.get("flash_many", {}).get("runs", {})
    one = med([o["slowest_port"] for o in many.get(1, [])])
    for n, runs in many.items():
        if n == 1:
            continue
        slow = med([o["slowest_port"] for o in runs])
        goal = f"{n} modules in one `flash`: slowest port ≤ {GOAL_MANY:.2f} × one module"
        if slow is None or not one:
            o = next((o for o in runs if o["slowest_port"] is None), runs[0])
            secs = [v["seconds"] for v in o["ports"].values()]
            lines = [l for l in o.get("stderr_tail", "").replace("\r", "\n").splitlines()
                     if re.search(r"failed|FAILED|cannot|vanished", l)]
            rows.append((goal, f"{len(secs)} of {n} ports flashed"
                         + (f", the slowest of them in {max(secs):.1f} s" if secs else "")
                         + (f" (one module: {one:.1f} s)" if one else ""), "not met",
                         (lines[-1][:200].replace("|", "/") if lines
                          else f"exit status {o['rc']}")))
            continue
        met = slow <= GOAL_MANY * one
        gap = "—"
        if not met:
            gap = many_gap_text(runs, many.get(1, []))
        rows.append((goal, f"{slow:.1f} s against {one:.1f} s = {slow / one:.2f}",
                     "met" if met else "not met", gap))
    if not many:
        rows.append((f"several modules in one `flash`: slowest port ≤ {GOAL_MANY:.2f} × one",
                     "not measured", "—", "—"))
    return rows


def many_gap_text(runs, one_runs):
    """Slowest port against one module, from the sims' logs (medians over runs)."""
    def slowest_split(o):
        sp = o.get("port_splits", {})
        if not sp:
            return None
        port = max(o["ports"], key=lambda k: o["ports"][k]["seconds"], default=None)
        return sp.get(port) or max(sp.values(), key=lambda x: x["sync_to_end"])
    s = [x for x in (slowest_split(o) for o in runs) if x]
    o1 = [x for x in (slowest_split(o) for o in one_runs) if x]
    if not s or not o1:
        return "no simulator logs"
    retried = med([sum(1 for x in o.get("port_splits", {}).values() if x["syncs"] > 1)
                   for o in runs])
    # The slowest port's own time outside its finishing attempt: start, the fixed waits,
    # earlier attempts and any time it waited behind the other ports.
    rest = med([o["slowest_port"] - x["sync_to_end"] for o, x in
                ((o, slowest_split(o)) for o in runs) if x and o["slowest_port"]])
    rest1 = med([o["slowest_port"] - x["sync_to_end"] for o, x in
                 ((o, slowest_split(o)) for o in one_runs) if x and o["slowest_port"]])
    return (f"ports whose bootloader had to be synchronised again (an earlier attempt timed "
            f"out): {retried:.0f} of {runs[0]['n']}; the finishing attempt of the slowest "
            f"port, sync to last answer, {med([x['sync_to_end'] for x in s]):.2f} s against "
            f"{med([x['sync_to_end'] for x in o1]):.2f} s for one module, host per exchange "
            f"{med([x['gap_median_ms'] for x in s]):.2f} against "
            f"{med([x['gap_median_ms'] for x in o1]):.2f} ms (median), its longest single wait "
            f"{med([x['gap_max_ms'] for x in s]):.0f} ms against "
            f"{med([x['gap_max_ms'] for x in o1]):.0f} ms; the port's time outside that "
            f"attempt (fixed waits, earlier attempts, waiting behind the other ports) "
            f"{rest if rest is not None else float('nan'):.1f} s against "
            f"{rest1 if rest1 is not None else float('nan'):.1f} s")


def goals_section(r, w):
    w("## Goals for k3vm5td-cli")
    w("")
    w("| goal | measured (median) | met? | where the remaining gap comes from |")
    w("|---|---|---|---|")
    for g, m, met, gap in goal_rows(r):
        w(f"| {g} | {m} | {met} | {gap} |")
    w("")


def cli_flash_section(r, w):
    rows = cli_flash_rows(r)
    if not rows:
        return
    w("### k3vm5td-cli against its bounds")
    w("")
    w(f"Process start to exit. Goals: at most {GOAL_FLASH:.2f} × the bound, at most "
      f"{GOAL_HOST_MS} ms of host time per exchange (median, from the simulator's log).")
    w("")
    w("| run | bound (s) | k3vm5td-cli (s) | CLI / bound | goal | host per exchange, median (ms) "
      "| goal (ms) | host (s) | outside the exchange (s) |")
    w("|---|---|---|---|---|---|---|---|---|")
    for label, bd, runs in rows:
        c = med([o["seconds"] for o in runs])
        sp = [o["split"] for o in runs]
        outside = med([o["seconds"] - o["split"]["sync_to_end"] for o in runs])
        w(f"| {label} | {bd['total']:.2f} | {spread([o['seconds'] for o in runs], '{:.2f}')} | "
          f"{ratio(c, bd['total'])} | ≤ {GOAL_FLASH:.2f} | "
          f"{spread([x['gap_median_ms'] for x in sp], '{:.2f}')} | ≤ {GOAL_HOST_MS} | "
          f"{med([x['host'] for x in sp]):.3f} | {outside:.3f} |")
    w("")
    for name, res in r.get("verify", {}).items():
        bd = res["bound"]
        ok = sum(1 for o in res["cli"] if o.get("verified"))
        w(f"Bound of `flash --verify` for {name}: the update's bound {bd['total'] - bd['readback']:.3f}"
          f" s plus the read-back's line time {bd['readback']:.3f} s ({bd['readback_exchanges']} "
          f"exchanges: per {READBACK_BLOCK}-byte block Read Memory 2 + ACK, address 5 + ACK, "
          f"count 2 + ACK + data; the simulated bootloader answers a read at once). "
          f"Runs that reported \"verified\": {ok} of {len(res['cli'])}.")
        w("")


def many_section(r, w):
    fm = r.get("flash_many")
    if not fm:
        return
    many = fm["runs"]
    w("## Several modules in one command")
    w("")
    w(f"`k3vm5td-cli flash --port A --port B … --image 500k` ({fm['image']}), one simulated "
      "module per port. *Wall* is process start to exit; *slowest port* the largest of the "
      "per-port times the CLI prints (`<port>: flashed N bytes in S s`, 0.1 s resolution); "
      f"goal: slowest port at most {GOAL_MANY:.2f} × one module's. From the simulators' logs: "
      "*exchange* is the longest of the ports' finishing attempts, sync to last answer, and "
      "*host per exchange* that port's median time from an answer to the next frame; *ports "
      "synchronised again* counts ports whose first attempt timed out in the bootloader "
      "(median over runs).")
    w("")
    w("| modules | wall (s) | slowest port (s) | ratio to one module | wall / one module's wall "
      "| exchange, slowest port (s) | host per exchange, slowest port (ms) | ports synchronised "
      "again | ports that reported |")
    w("|---|---|---|---|---|---|---|---|---|")
    one = med([o["slowest_port"] for o in many.get(1, [])])
    one_wall = med([o["seconds"] for o in many.get(1, [])])
    for n, runs in many.items():
        slow = med([o["slowest_port"] for o in runs])
        wall = med([o["seconds"] for o in runs])
        ex, hg = [], []
        for o in runs:
            sp = o.get("port_splits", {})
            if sp:
                x = max(sp.values(), key=lambda v: v["sync_to_end"])
                ex.append(x["sync_to_end"])
                hg.append(x["gap_median_ms"])
        reported = med([len(o["ports"]) for o in runs])
        again = med([sum(1 for x in o.get("port_splits", {}).values() if x["syncs"] > 1)
                     for o in runs])
        w(f"| {n} | {spread([o['seconds'] for o in runs], '{:.2f}')} | "
          f"{spread([o['slowest_port'] for o in runs], '{:.1f}')} | {ratio(slow, one)} | "
          f"{ratio(wall, one_wall)} | {spread(ex, '{:.2f}')} | {spread(hg, '{:.2f}')} | "
          f"{again:.0f} | {reported:.0f} of {n} |")
    w("")
    for n, runs in many.items():
        for o in runs:
            if o.get("stderr_tail"):
                lines = [l for l in o["stderr_tail"].replace("\r", "\n").splitlines()
                         if l.strip()]
                said = [l for l in lines if re.search(r"failed|FAILED|cannot|vanished", l)]
                last = (said or lines or [""])[-1][:200]
                w(f"- {n} modules, a run with exit status {o['rc']}, "
                  f"{len(o['ports'])} of {n} ports reported: {last.replace('`', chr(39))}")
                w("")
                break
    w("![flash time against modules](flash_modules.png)")
    w("")


def write_results(r):
    """RESULTS.md from the results alone."""
    run = r["run"]
    L = []
    w = L.append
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

    goals_section(r, w)

    # Poll rate.
    w("## Poll rate (samples/s, 100 registers at 57600 8E1)")
    w("")
    w(f"Line bound: request {READ_REQUEST} + reply {READ_REPLY} bytes at {BITS_PER_CHAR} bits "
      f"per character plus {TURNAROUND_S * 1000:.0f} ms turnaround = {POLL_BOUND_S * 1000:.1f} ms"
      f" per sample, at most {1 / POLL_BOUND_S:.1f} samples/s. The program's cycle has two "
      "phases on Timer1: one tick sends, the first tick after the reply is complete accepts it, "
      "the next tick sends again; so at interval T a sample takes at least "
      "T·(⌈42.7 ms / T⌉ + 1), the *cycle bound*, with T never below the tick's "
      f"{MIN_TICK_MS} ms floor. It also gives up and resends when no reply was accepted by the "
      f"{GIVE_UP_TICKS}th tick; below {POLL_BOUND_S * 1000 / GIVE_UP_TICKS:.2f} ms per tick no "
      "reply could ever be accepted, which the floor rules out. The cycle bound binds the "
      "window and the bench driver; k3vm5td-cli reacts on arrival and sends the next request "
      "as soon as a reply is accepted, or T after the previous request when that is later, so "
      "its bound is the line's (and at most 1/T per second).")
    w("")
    mb = med([o["rate"] for o in r["poll"].get("mbpoll", [])])
    w("| interval | line bound | cycle bound | bench driver | main window (offscreen) | "
      "k3vm5td-cli | ratio to line bound | ratio to cycle bound | ratio to mbpoll | "
      "k3vm5td-cli / line bound | k3vm5td-cli / mbpoll |")
    w("|---|---|---|---|---|---|---|---|---|---|---|")
    for t in INTERVALS:
        cells = []
        best = None
        for who in ("driver", "gui", "cli"):
            runs = r["poll"].get(who, {}).get(t)
            if runs:
                rates = [o["rate"] for o in runs]
                cells.append(spread(rates, "{:.2f}"))
                if who == "gui" or best is None:
                    best = med(rates)
            else:
                cells.append("n/a")
        cb = cycle_bound_rate(t)
        cli = med([o["rate"] for o in r["poll"].get("cli", {}).get(t, [])])
        w(f"| {t} ms | {1 / POLL_BOUND_S:.2f} | {cb:.2f} | {cells[0]} | {cells[1]} | {cells[2]} | "
          f"{ratio(best, 1 / POLL_BOUND_S)} | {ratio(best, cb) if cb else 'n/a (bound 0)'} | "
          f"{ratio(best, mb)} | {ratio(cli, 1 / POLL_BOUND_S)} | {ratio(cli, mb)} |")
    w("")
    w("The three *ratio* columns use the main window's median where it was measured, else the "
      "bench driver's; the last two are k3vm5td-cli's own. "
      f"Peer: mbpoll polling the same 100 registers in its own loop (`-l 10`, it pauses 10 ms "
      f"after each reply): {spread([o['rate'] for o in r['poll'].get('mbpoll', [])], '{:.2f}')}"
      f" samples/s, {ratio(mb, 1 / POLL_BOUND_S)} of the line bound and "
      f"{ratio(mb, 1 / (POLL_BOUND_S + 0.010))} of what its own loop allows "
      f"(line + 10 ms pause, {1 / (POLL_BOUND_S + 0.010):.2f} samples/s).")
    w("")
    drv = r["poll"].get("driver", {})
    if drv:
        w("Ticks per accepted reply (`Label5`, bench driver, median): " + ", ".join(
            f"{t} ms: " + (f"{med([o['wait_ticks_median'] for o in drv[t]]):.0f}"
                           if med([o['samples'] for o in drv[t]]) else "none accepted")
            for t in INTERVALS if t in drv) + "; resends at 1 ms: " +
          f"{med([o['resends'] for o in drv.get(1, [])])}.")
        w("")
    g50 = r["poll"].get("gui", {}).get(50)
    if g50:
        o = g50[0]
        per = ", ".join(f"{k.split('::')[-1]} {v / max(1, o['samples']):.2f}"
                        for k, v in sorted(o.get("paints", {}).items()))
        w(f"Paint events per accepted sample in the main window at 50 ms (first run): {per}. "
          "Each sample repaints the grid (as the poll cycle asks), `Edit4` and the part of the "
          "gradient panel behind `Edit4`; nothing else repaints per sample.")
        w("")
    late = {t: med([o.get("late_samples", 0) for o in drv.get(t, [])]) for t in INTERVALS
            if drv.get(t)}
    if late:
        w("Samples that took one tick longer than the median period (bench driver, median per "
          "run): " + ", ".join(f"{t} ms: {v:.0f}" for t, v in late.items()) + ". At 50 ms the "
          "reply is complete about 43–48 ms after the request (line plus the driver's 5 ms "
          "input poll), close to the 50 ms tick; a busy machine pushes some replies past it, "
          "which costs a whole tick each.")
        w("")
    c1 = r["poll"].get("cli", {}).get(1)
    if c1 and all(o.get("split") for o in c1):
        sp = [o["split"] for o in c1]
        per = POLL_BOUND_S * 1000
        rate = med([o["rate"] for o in c1])
        w(f"k3vm5td-cli at 1 ms, from the simulator's log (median over runs): "
          f"{1000 / rate if rate else float('nan'):.1f} ms per sample against "
          f"{per:.1f} ms of line and turnaround; between a reply's last byte and the next "
          f"request's first byte the CLI takes {med([x['gap_median_ms'] for x in sp]):.2f} ms "
          f"(median per sample), {med([x['host'] for x in sp]):.2f} s of host time over "
          f"{med([x['exchanges'] for x in sp]):.0f} exchanges.")
        w("")
    w("![poll rate](poll_rate.png)")
    w("")

    # Write.
    if "write" in r:
        wm = med([o["ms_median"] for o in r["write"]])
        w("## Confirmed write (one 16-bit register)")
        w("")
        w(f"Line bound: request {WRITE_REQUEST} + echo {WRITE_ECHO} bytes plus turnaround = "
          f"{WRITE_BOUND_S * 1000:.2f} ms. Measured from handing the request to the driver to "
          "the confirmed result of `WriteRegister` (20 writes per run, each on a quiet line), "
          "without the dialogs' fixed 50 ms pause before it.")
        w("")
        w("| measured (ms) | bound (ms) | ratio | attempts per write |")
        w("|---|---|---|---|")
        att = med([o["attempts"] / o["count"] for o in r["write"]])
        w(f"| {spread([o['ms_median'] for o in r['write']], '{:.2f}')} | "
          f"{WRITE_BOUND_S * 1000:.2f} | {ratio(wm, WRITE_BOUND_S * 1000)} | {att:.2f} |")
        w("")
        w("The echo is taken in by 2 ms sleeps with an input poll after each, so the result "
          "lands on the first 2 ms step after 6 echo bytes are in (about 1.5 + 2 + 1.1 ms): "
          "three steps, about 6.3 ms.")
        w("")

    # Flash.
    if r["flash"]:
        w("## Firmware update (115200 8E1 bootloader exchange)")
        w("")
        w("Bound = line time of every frame and answer + the simulated flash's erase (20 ms "
          "per page) and programming (52.5 µs per half-word) + the program's fixed waits "
          "(2 × 500 ms + 300 ms). The window is timed from the start button to the end of the "
          "update (after the closing 300 ms pause, when \"上载完成！\" can be painted); the "
          "CLI from process start to exit; stm32flash (`-w`, `-m 8n1` on a pty, no verify) "
          "from process start to exit.")
        w("")
        w("| image | bound (s) | window (s) | \"上载完成！\" set at (s) | k3vm5td-cli (s) | "
          "stm32flash (s) | window / bound | CLI / bound | window / stm32flash |")
        w("|---|---|---|---|---|---|---|---|---|")
        for name, res in r["flash"].items():
            bd = res["bound"]
            g = med([o["seconds"] for o in res["gui"]])
            c = med([o["seconds"] for o in res["cli"]])
            p = med([o["seconds"] for o in res["peer"]])
            w(f"| {name} ({res['size']} bytes) | {bd['total']:.2f} | "
              f"{spread([o['seconds'] for o in res['gui']], '{:.2f}')} | "
              f"{spread([o['status_s'] for o in res['gui']], '{:.2f}')} | "
              f"{spread([o['seconds'] for o in res['cli']], '{:.2f}')} | "
              f"{spread([o['seconds'] for o in res['peer']], '{:.2f}')} | "
              f"{ratio(g, bd['total'])} | {ratio(c, bd['total'])} | {ratio(g, p)} |")
        w("")
        name, res = next(iter(r["flash"].items()))
        bd = res["bound"]
        w(f"Bound for {name}: {bd['exchanges']} exchanges, line {bd['line']:.3f} s, erase and "
          f"programming {bd['flash']:.3f} s, fixed waits {bd['fixed']:.1f} s; without the fixed "
          f"waits {bd['total'] - bd['fixed']:.3f} s, the bound that stm32flash runs against.")
        w("")
        w("Where the time goes, from the simulator's log of each run (sync byte to last answer; "
          "median over runs): *line* is the bytes' own time, *flash* the simulated erase and "
          "programming, *host* the time between an answer's last byte and the next frame's "
          "first byte, i.e. the client's reaction time per exchange.")
        w("")
        w("| who | line (s) | flash (s) | host (s) | host per exchange, median (ms) | "
          "outside the exchange (s) |")
        w("|---|---|---|---|---|---|")
        for who, label in (("gui", "window"), ("cli", "k3vm5td-cli"), ("peer", "stm32flash")):
            runs = res[who]
            if not runs:
                continue
            sp = [o["split"] for o in runs]
            outside = med([o["seconds"] - o["split"]["sync_to_end"] for o in runs])
            w(f"| {label} | {med([s['line'] for s in sp]):.3f} | {med([s['device'] for s in sp]):.3f}"
              f" | {med([s['host'] for s in sp]):.3f} | "
              f"{med([s['gap_median_ms'] for s in sp]):.2f} | {outside:.3f} |")
        w("")
        w("The window's host time is what the exchange's design costs there: each answer "
          "waits for the driver's next 5 ms input poll (2.5 ms on average) and then for the "
          "next 3 ms tick of Timer5 (1.5 ms on average) before the next frame goes out, one "
          "step per tick, about 4 ms per exchange over some 160 exchanges. k3vm5td-cli drives "
          "the same exchange on arrival (the port's descriptor is watched; each answer is "
          "stepped on as soon as it is complete) and, like stm32flash with its blocking read, "
          "answers within a fraction of a millisecond. *Outside the exchange* is the fixed "
          "waits (1.3 s) plus opening the port, loading and, for the processes, start-up.")
        w("")
        w("![flash time](flash_time.png)")
        w("")
    cli_flash_section(r, w)
    many_section(r, w)

    # Cost.
    w("## Cost")
    w("")
    c = r["cost"]
    rows = []
    g50 = r["poll"].get("gui", {}).get(50)
    if g50:
        rows.append(("CPU s per wall s, main window polling at 50 ms",
                     spread([o["cpu_per_wall"] for o in g50], "{:.4f}")))
    c50 = r["poll"].get("cli", {}).get(50)
    if c50:
        rows.append(("CPU s per wall s, k3vm5td-cli read at 50 ms (whole process)",
                     spread([o["cpu_per_wall"] for o in c50], "{:.4f}")))
    d50 = r["poll"].get("driver", {}).get(50)
    if d50:
        rows.append(("CPU s per wall s, bench driver (no window) at 50 ms",
                     spread([o["cpu_per_wall"] for o in d50], "{:.4f}")))
    if r["poll"].get("mbpoll"):
        rows.append(("CPU s per wall s, mbpoll -l 10 (whole process)",
                     spread([o["cpu_per_wall"] for o in r["poll"]["mbpoll"]], "{:.4f}")))
    if "startup" in c:
        rows.append(("start-up to the first painted main window (ms)",
                     spread([o["ms"] for o in c["startup"]], "{:.0f}")))
        rows.append(("… of which process start to a ready QApplication (ms)",
                     spread([o.get("app_ms") for o in c["startup"]], "{:.0f}")))
        rows.append(("… of which creating the five windows (ms)",
                     spread([o.get("windows_ms", 0) - o.get("app_ms", 0) for o in c["startup"]],
                            "{:.0f}")))
        rows.append(("… of which showing and the first paint (ms)",
                     spread([o["ms"] - o.get("windows_ms", 0) for o in c["startup"]], "{:.0f}")))
        rows.append(("resident memory after start (MiB)",
                     spread([o["rss_kib"] / 1024 for o in c["startup"]], "{:.1f}")))
    if "repaint" in c:
        rows.append(("one full grid repaint (ms)",
                     spread([o["ms_median"] for o in c["repaint"]], "{:.3f}")))
    if rows:
        w("| figure | median (min–max) |")
        w("|---|---|")
        for k, v in rows:
            w(f"| {k} | {v} |")
        w("")
    if "rss_paced" in c:
        o = c["rss_paced"]
        pts = [(p[0], p[1]) for p in o.get("rss_series", [])]
        sl = slope_per_s(pts[len(pts) // 5:])  # after the first fifth: start-up settled
        w(f"Memory over a longer run. Ten minutes did not fit the few-minute budget, so: "
          f"(1) a paced run of {o['seconds']:.0f} s at 50 ms ({o['samples']} samples), resident "
          f"memory sampled every second: {o['rss_kib_start'] / 1024:.1f} MiB after connecting, "
          f"{o['rss_kib_end'] / 1024:.1f} MiB at the end; the trend after the first fifth is "
          f"{sl:+.2f} KiB/s, which extrapolates to {sl * 600 / 1024:+.2f} MiB over 10 minutes "
          "(an extrapolation, not a measurement).")
    if "rss_unpaced" in c:
        o = c["rss_unpaced"]
        w("")
        w(f"(2) the {o['samples']} accepted samples (and grid repaints) that 10 minutes at "
          f"50 ms would bring, pushed through an unpaced simulated module at 1 ms in "
          f"{o['seconds']:.1f} s: {o['rss_kib_start'] / 1024:.1f} MiB before, "
          f"{o['rss_kib_end'] / 1024:.1f} MiB after.")
        w("")
    return "\n".join(L) + "\n"



def plots(r, plot, out_dir):
    """The bar charts, drawn by k3vm5td-bench-plot (the release build's); returns the
    files made."""
    charts = {}
    series = [{"name": "line bound", "color": "#9e9e9e",
               "values": [1 / POLL_BOUND_S for _ in INTERVALS]},
              {"name": "cycle bound", "color": "#cfcfcf",
               "values": [cycle_bound_rate(t) for t in INTERVALS]}]
    colours = {"driver": "#1f77b4", "gui": "#2ca02c", "cli": "#ff7f0e"}
    names = {"driver": "bench driver", "gui": "main window", "cli": "k3vm5td-cli"}
    for who in ("driver", "gui", "cli"):
        d = r["poll"].get(who)
        if d:
            series.append({"name": names[who], "color": colours[who],
                           "values": [med([o["rate"] for o in d.get(t, [])]) for t in INTERVALS]})
    if r["poll"].get("mbpoll"):
        mb = med([o["rate"] for o in r["poll"]["mbpoll"]])
        series.append({"name": "mbpoll (-l 10)", "color": "#d62728",
                       "values": [mb for _ in INTERVALS]})
    charts["poll_rate.png"] = {"title": "Accepted samples per second against the Timer1 interval",
                               "ylabel": "samples/s",
                               "groups": [f"{t} ms" for t in INTERVALS], "series": series}
    if r["flash"]:
        name, res = next(iter(r["flash"].items()))
        bd = res["bound"]
        groups, line, flash, fixed, host = ["bound"], [bd["line"]], [bd["flash"]], [bd["fixed"]], [0]
        for who, label in (("gui", "window"), ("cli", "k3vm5td-cli"), ("peer", "stm32flash")):
            runs = res[who]
            if not runs:
                continue
            sp = [o["split"] for o in runs]
            total = med([o["seconds"] for o in runs])
            l, f = med([s["line"] for s in sp]), med([s["device"] for s in sp])
            fx = bd["fixed"] if who != "peer" else 0
            groups.append(label)
            line.append(l)
            flash.append(f)
            fixed.append(fx)
            host.append(max(0.0, total - l - f - fx))
        charts["flash_time.png"] = {
            "title": f"Firmware update of {name}: where the time goes (s)", "ylabel": "seconds",
            "stacked": True, "groups": groups,
            "series": [{"name": "line", "color": "#1f77b4", "values": line},
                       {"name": "erase + program", "color": "#2ca02c", "values": flash},
                       {"name": "fixed waits", "color": "#9e9e9e", "values": fixed},
                       {"name": "host latency + start", "color": "#d62728", "values": host}]}
    fm = r.get("flash_many")
    if fm:
        many = fm["runs"]
        counts = list(many)
        one = med([o["slowest_port"] for o in many.get(1, [])])
        charts["flash_modules.png"] = {
            "title": f"k3vm5td-cli flashing {fm['image']} on several modules in one command",
            "ylabel": "seconds", "groups": [f"{n} module{'s' if n > 1 else ''}" for n in counts],
            "series": [
                {"name": f"goal ({GOAL_MANY:.2f} × one)", "color": "#cfcfcf",
                 "values": [GOAL_MANY * one if one else None for _ in counts]},
                {"name": "slowest port", "color": "#ff7f0e",
                 "values": [med([o["slowest_port"] for o in many[n]]) for n in counts]},
                {"name": "process wall", "color": "#1f77b4",
                 "values": [med([o["seconds"] for o in many[n]]) for n in counts]}]}
    made = []
    with tempfile.TemporaryDirectory(prefix="k3vm5td-report-") as work:
        runtime = os.path.join(work, "runtime")
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=runtime)
        for fname, chart in charts.items():
            spec = os.path.join(work, fname + ".json")
            with open(spec, "w", encoding="utf-8") as f:
                json.dump(chart, f)
            if subprocess.run([plot, spec, os.path.join(out_dir, fname)],
                              env=env).returncode == 0:
                made.append(fname)
    return made


# The "## " headings this report writes. A section of RESULTS.md under any other heading
# was written by hand and is kept. The findings' heading is listed because its text stood
# here until it moved to FINDINGS.md.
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


def report(results_path, out_dir, plot=None):
    """Writes out_dir/RESULTS.md (and the plots, given k3vm5td-bench-plot) from the results
    file; returns the files written."""
    r = load(results_path)
    path = os.path.join(out_dir, "RESULTS.md")
    kept = []
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            kept = hand_written_sections(f.read())
    md = write_results(r) + "".join("\n" + s for s in kept)
    made = plots(r, plot, out_dir) if plot and os.access(plot, os.X_OK) else []
    with open(path, "w", encoding="utf-8") as f:
        f.write(md)
    return ["RESULTS.md"] + made


def main():
    ap = argparse.ArgumentParser(description="Renders RESULTS.md from a results file.")
    ap.add_argument("--results", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--plot-bin", help="directory of k3vm5td-bench-plot; no plots without it")
    a = ap.parse_args()
    plot = os.path.join(a.plot_bin, "k3vm5td-bench-plot") if a.plot_bin else None
    made = report(a.results, a.out, plot)
    print(f"bench: wrote {', '.join(os.path.join(a.out, m) for m in made)}")


if __name__ == "__main__":
    sys.exit(main())
