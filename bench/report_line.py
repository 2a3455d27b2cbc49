"""The report's sections on the Modbus line: the poll rate and the confirmed write."""
from figures import med, ratio, spread
from linemodel import (BITS_PER_CHAR, GIVE_UP_TICKS, INTERVALS, MIN_TICK_MS, POLL_BOUND_S,
                       READ_REPLY, READ_REQUEST, TURNAROUND_S, WRITE_BOUND_S, WRITE_ECHO,
                       WRITE_REQUEST, cycle_bound_rate)


def poll_section(r, w):
    """The poll rate: its bounds, the table by interval, and what the runs show."""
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
    poll_table(r, w)
    poll_notes(r, w)
    w("![poll rate](poll_rate.png)")
    w("")


def poll_table(r, w):
    """The rates by interval against the bounds and mbpoll."""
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


def poll_notes(r, w):
    """Ticks per reply, paints per sample, late samples and the CLI's own split."""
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


def write_section(r, w):
    if "write" not in r:
        return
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
