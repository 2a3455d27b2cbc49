#!/usr/bin/env python3
"""Four slots of the test station side by side against the same test from the CLI alone.

Each repetition runs `k3vm5td-cli test --yes --json` alone on one simulated module, then
the station window offscreen (k3vm5td-bench-station, bench/bench_station.cpp) with one slot
per simulated module, every slot started by a serial and Enter one after another. A slot's
time is its Enter to its verdict; the CLI's is process start to exit, what a technician
waits for. Both run the same plan (the CLI's defaults, or --channels on both sides), both
write their HTML report, and the station its record too, into a folder of the run's own.
The simulated modules are paced like the real line; a fresh set each run.

    python3 bench/station_time.py [--bin build/bin] [--reps 3] [--slots 4] [--channels 1,2]

prints a Markdown table for bench/RESULTS.md (section "Test station: four slots side by
side") and, with --raw FILE, the runs as JSON.
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import tempfile
import time

GOAL = 1.10


def start_sims(binary_dir, work, count):
    sims, links = [], []
    for i in range(count):
        link = os.path.join(work, "com%d" % (i + 1))
        sim = subprocess.Popen([os.path.join(binary_dir, "k3vm5td-sim"), "--link", link],
                               stdout=subprocess.PIPE, text=True)
        sim.stdout.readline()  # the device: the line is open
        sims.append(sim)
        links.append(link)
    return sims, links


def stop_sims(sims):
    for sim in sims:
        sim.terminate()
    for sim in sims:
        sim.wait(10)


def children_cpu():
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def environment(work):
    # The records and the window's own files (the local spool, the remembered profile) go
    # into the run's folder, not the user's.
    return dict(os.environ, QT_QPA_PLATFORM="offscreen", ASAN_OPTIONS="detect_leaks=0",
                K3VM5TD_DB="sqlite:" + os.path.join(work, "records.sqlite"),
                XDG_DATA_HOME=os.path.join(work, "data"),
                XDG_CONFIG_HOME=os.path.join(work, "config"))


def cli_alone(binary_dir, channels):
    with tempfile.TemporaryDirectory() as work:
        sims, links = start_sims(binary_dir, work, 1)
        try:
            args = [os.path.join(binary_dir, "k3vm5td-cli"), "test", "--yes", "--json",
                    "--port", links[0], "--report", os.path.join(work, "module.html")]
            if channels:
                args += ["--channels", channels]
            cpu = children_cpu()
            begin = time.monotonic()
            out = subprocess.run(args, capture_output=True, text=True, timeout=300,
                                 env=environment(work))
            took = time.monotonic() - begin
            cpu = children_cpu() - cpu
            verdict = json.loads(out.stdout.strip().splitlines()[-1])
            if not verdict["pass"]:
                raise SystemExit("the CLI did not pass the healthy simulated module")
            return {"seconds": took, "test_seconds": verdict["seconds"], "cpu_s": cpu}
        finally:
            stop_sims(sims)


def station(binary_dir, slots, channels):
    with tempfile.TemporaryDirectory() as work:
        sims, links = start_sims(binary_dir, work, slots)
        try:
            reports = os.path.join(work, "reports")
            os.mkdir(reports)
            args = [os.path.join(binary_dir, "k3vm5td-bench-station"),
                    "--db", "sqlite:" + os.path.join(work, "records.sqlite"),
                    "--report-dir", reports]
            for link in links:
                args += ["--port", link]
            if channels:
                args += ["--channels", channels]
            out = subprocess.run(args, capture_output=True, text=True, timeout=400,
                                 env=environment(work))
            if out.returncode != 0:
                raise SystemExit("k3vm5td-bench-station failed (%d): %s"
                                 % (out.returncode, out.stderr.strip()))
            run = json.loads(out.stdout.strip().splitlines()[-1])
            if not all(s["pass"] for s in run["slots"]):
                raise SystemExit("a slot did not pass the healthy simulated module: %s" % run)
            run["reports"] = len(os.listdir(reports))
            return run
        finally:
            stop_sims(sims)


def cell(values, digits=2):
    return "%.*f (%.*f–%.*f)" % (digits, statistics.median(values), digits, min(values),
                                 digits, max(values))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/bin")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--slots", type=int, default=4)
    ap.add_argument("--channels", default="", help="e.g. 1,2 (default: every channel)")
    ap.add_argument("--raw", help="write the runs as JSON here")
    a = ap.parse_args()

    load_before = os.getloadavg()
    began = time.monotonic()
    clis, stations = [], []
    # Alternated, so that a change in the machine's load falls on both sides alike.
    for _ in range(a.reps):
        clis.append(cli_alone(a.bin, a.channels))
        stations.append(station(a.bin, a.slots, a.channels))
    load_after = os.getloadavg()

    cli_t = [r["seconds"] for r in clis]
    cli_test = [r["test_seconds"] for r in clis]
    cli_med = statistics.median(cli_t)
    print("Channels: %s; %d repetitions; load average %.2f before, %.2f after; %.0f s."
          % (a.channels or "all eight, one after another", a.reps, load_before[0],
             load_after[0], time.monotonic() - began))
    print()
    print("| slot | Enter to verdict (s) | of which the test (s) | CLI alone, start to exit (s) "
          "| of which the test (s) | ratio | goal |")
    print("|---|---|---|---|---|---|---|")
    for i in range(a.slots):
        t = [r["slots"][i]["seconds"] for r in stations]
        inner = [r["slots"][i]["test_seconds"] for r in stations]
        ratio = statistics.median(t) / cli_med
        print("| %d | %s | %s | %s | %s | %.3f | %s %.2f |"
              % (i + 1, cell(t), cell(inner), cell(cli_t), cell(cli_test), ratio,
                 "≤" if ratio <= GOAL else "**above**", GOAL))
    print()
    share = [r["cpu_share"] for r in stations]
    main_share = [r["main_thread_share"] for r in stations]
    cpu = [r["cpu_s"] for r in stations]
    wall = [r["wall_s"] for r in stations]
    cli_share = [r["cpu_s"] / r["seconds"] for r in clis]
    print("| CPU | median (min–max) |")
    print("|---|---|")
    print("| window process, all threads, over the %d slots' run (CPU s) | %s |"
          % (a.slots, cell(cpu)))
    print("| … the run's wall time, first Enter to last verdict (s) | %s |" % cell(wall))
    print("| … as a share of one core | %s |" % cell(share, 3))
    print("| window's own thread (the GUI thread), share of one core | %s |"
          % cell(main_share, 3))
    print("| k3vm5td-cli test alone on one module, share of one core | %s |"
          % cell(cli_share, 3))
    print()
    print("Reports written per station run: %s; questions asked: %s; banners: %s."
          % ([r["reports"] for r in stations], [r["questions"] for r in stations],
             [r["banner"] for r in stations if r["banner"]] or "none"))
    if a.raw:
        with open(a.raw, "w") as f:
            json.dump({"load_before": load_before, "load_after": load_after,
                       "channels": a.channels, "cli": clis, "station": stations}, f, indent=1)


if __name__ == "__main__":
    main()
