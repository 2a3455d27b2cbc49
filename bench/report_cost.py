"""The report's section on cost: CPU, start-up, memory."""
from figures import slope_per_s, spread


def cost_section(r, w):
    """CPU per wall second, start-up, a repaint, and memory over a longer run."""
    w("## Cost")
    w("")
    rows = cost_rows(r)
    if rows:
        w("| figure | median (min–max) |")
        w("|---|---|")
        for k, v in rows:
            w(f"| {k} | {v} |")
        w("")
    memory_text(r["cost"], w)


def cost_rows(r):
    """(figure, median and spread) for the cost table."""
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
    return rows


def memory_text(c, w):
    """Resident memory over a paced run and over an unpaced one."""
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
