"""The report's sections on firmware updates: the update against its bound and its peers,
k3vm5td-cli against its bounds, and several modules in one command."""
import re

from figures import GOAL_FLASH, GOAL_HOST_MS, GOAL_MANY, med, ratio, spread
from goals import cli_flash_rows
from linemodel import READBACK_BLOCK


def flash_section(r, w):
    if not r["flash"]:
        return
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
