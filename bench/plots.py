"""The report's bar charts, drawn with matplotlib from the results alone: the poll rate by
interval, where the time of a firmware update goes, and several modules in one command.

A chart is a plain description (title, y label, groups, series with a name, a colour and
one value per group, a null value drawing nothing; stacked or side by side), so that what
is drawn can be read and tested apart from the drawing.
"""
import importlib.util
import os
import sys

from figures import GOAL_MANY, med
from linemodel import INTERVALS, POLL_BOUND_S, cycle_bound_rate

WIDTH_PX, HEIGHT_PX, DPI = 900, 480, 100


def poll_chart(r):
    """Accepted samples per second by interval, beside the bounds and mbpoll."""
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
    return {"title": "Accepted samples per second against the Timer1 interval",
            "ylabel": "samples/s", "groups": [f"{t} ms" for t in INTERVALS], "series": series}


def flash_chart(r):
    """Where the time of a firmware update goes, stacked: the bound, the window, the CLI,
    stm32flash; nothing without flash figures."""
    if not r["flash"]:
        return None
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
    return {
        "title": f"Firmware update of {name}: where the time goes (s)", "ylabel": "seconds",
        "stacked": True, "groups": groups,
        "series": [{"name": "line", "color": "#1f77b4", "values": line},
                   {"name": "erase + program", "color": "#2ca02c", "values": flash},
                   {"name": "fixed waits", "color": "#9e9e9e", "values": fixed},
                   {"name": "host latency + start", "color": "#d62728", "values": host}]}


def modules_chart(r):
    """Several modules in one command: the slowest port and the wall time against the goal;
    nothing without those figures."""
    fm = r.get("flash_many")
    if not fm:
        return None
    many = fm["runs"]
    counts = list(many)
    one = med([o["slowest_port"] for o in many.get(1, [])])
    return {
        "title": f"k3vm5td-cli flashing {fm['image']} on several modules in one command",
        "ylabel": "seconds", "groups": [f"{n} module{'s' if n > 1 else ''}" for n in counts],
        "series": [
            {"name": f"goal ({GOAL_MANY:.2f} × one)", "color": "#cfcfcf",
             "values": [GOAL_MANY * one if one else None for _ in counts]},
            {"name": "slowest port", "color": "#ff7f0e",
             "values": [med([o["slowest_port"] for o in many[n]]) for n in counts]},
            {"name": "process wall", "color": "#1f77b4",
             "values": [med([o["seconds"] for o in many[n]]) for n in counts]}]}


CHARTS = (("poll_rate.png", poll_chart), ("flash_time.png", flash_chart),
          ("flash_modules.png", modules_chart))


def draw(chart, path):
    """One chart into a PNG of WIDTH_PX × HEIGHT_PX: bars side by side with their values
    above them, or one stacked bar per group with each part's value inside it; the legend
    to the right of the plot."""
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import pyplot

    groups, series = chart["groups"], chart["series"]
    stacked = chart.get("stacked", False)
    fig, ax = pyplot.subplots(figsize=(WIDTH_PX / DPI, HEIGHT_PX / DPI), dpi=DPI)
    try:
        width = 0.5 if stacked else 0.8 / len(series)
        base = [0.0] * len(groups)
        for i, s in enumerate(series):
            xs, heights, bottoms = [], [], []
            for g, v in enumerate(s["values"]):
                if v is None:
                    continue  # a missing figure draws nothing
                xs.append(g if stacked else g - 0.4 + width * (i + 0.5))
                heights.append(v)
                bottoms.append(base[g] if stacked else 0.0)
                if stacked:
                    base[g] += v
            bars = ax.bar(xs, heights, width * (1 if stacked else 0.95), bottom=bottoms,
                          color=s["color"], edgecolor="#444444", linewidth=0.8,
                          label=s["name"])
            if stacked:
                ax.bar_label(bars, labels=[f"{v:.2f}" if v > 0.05 * max(base) else ""
                                           for v in heights],
                             label_type="center", color="white", fontsize=9)
            else:
                ax.bar_label(bars, labels=[f"{v:.1f}" for v in heights], fontsize=8)
        ax.set_xticks(range(len(groups)), groups)
        ax.set_ylabel(chart["ylabel"])
        ax.set_title(chart["title"], fontweight="bold")
        ax.set_ylim(bottom=0)
        ax.margins(y=0.1)
        ax.grid(axis="y", color="#dddddd")
        ax.set_axisbelow(True)
        ax.legend(loc="upper left", bbox_to_anchor=(1.02, 1), frameon=False)
        fig.tight_layout()
        fig.savefig(path, format="png")
    finally:
        pyplot.close(fig)


def plots(r, out_dir):
    """Draws every chart the results have into out_dir; returns the files made. Without
    matplotlib (Debian's python3-matplotlib, which scripts/setup installs) it says so and
    leaves the plots as they are: the report never fails for its pictures."""
    if importlib.util.find_spec("matplotlib") is None:
        print(f"bench: no plots: {sys.executable} has no matplotlib (Debian's "
              "python3-matplotlib serves /usr/bin/python3)", file=sys.stderr)
        return []
    made = []
    for fname, chart_of in CHARTS:
        chart = chart_of(r)
        if chart:
            draw(chart, os.path.join(out_dir, fname))
            made.append(fname)
    return made
