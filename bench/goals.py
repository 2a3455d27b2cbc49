"""The goals of k3vm5td-cli beside their measured figures: the report's first section."""
import re

from figures import GOAL_FLASH, GOAL_HOST_MS, GOAL_MANY, GOAL_READ_LINE, med
from linemodel import POLL_BOUND_S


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
    return read_goal_rows(r) + flash_goal_rows(r) + many_goal_rows(r)


def read_goal_rows(r):
    """The goal of `read --interval 1` against the line bound."""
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
    return rows


def flash_goal_rows(r):
    """The goals of `flash` and `flash --verify`: time against the bound, host per exchange."""
    rows = []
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
    return rows


def many_goal_rows(r):
    """The goal of several modules in one command against one module."""
    rows = []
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
