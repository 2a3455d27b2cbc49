"""Measuring: the simulated module and the programs under test as processes, timed from
outside, and the simulator's logs that say where the time of an exchange went. Every figure
is run REPS times; the runs go into a results dict (bench/results.json) as they come, and
bench/report.py turns that file into RESULTS.md.
"""
import contextlib
import datetime
import json
import os
import platform
import re
import selectors
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

from linemodel import (BOOT_BAUD, INTERVALS, MODBUS_BAUD, MODULE_COUNTS, char_s, flash_bound,
                       verify_bound)
from figures import med


# --- processes -------------------------------------------------------------------------
class Sim:
    """The simulated module on a pty behind a fresh symlink."""

    def __init__(self, bindir, work, name, extra=()):
        self.link = os.path.join(work, name)
        self.log = os.path.join(work, name + ".log")
        args = [os.path.join(bindir, "k3vm5td-sim"), "--link", self.link, "--log", self.log]
        self.proc = subprocess.Popen(args + list(extra), stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        if not sel.select(timeout=10):
            self.stop()
            raise RuntimeError("the simulated module did not start")
        self.device = self.proc.stdout.readline().strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def run_json(args, env=None, timeout=120):
    """Runs a bench driver; its last stdout line is JSON. Returns (obj, cpu_s, wall_s)."""
    t0 = time.monotonic()
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         env=env)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
    wall = time.monotonic() - t0
    lines = [l for l in out.splitlines() if l.startswith("{")]
    if not lines:
        raise RuntimeError(f"{os.path.basename(args[0])} gave no result: {err.strip()[-300:]}")
    return json.loads(lines[-1]), wall


def timed_lines(args, seconds, match, env=None):
    """Runs args for `seconds`, stamping each stdout line that starts with `match`; then
    SIGINT. Returns (stamps, rusage cpu seconds, wall seconds)."""
    t0 = time.monotonic()
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                         bufsize=0)
    sel = selectors.DefaultSelector()
    sel.register(p.stdout, selectors.EVENT_READ)
    stamps, buf = [], b""
    deadline = t0 + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or p.poll() is not None:
            break
        if sel.select(timeout=left):
            chunk = os.read(p.stdout.fileno(), 65536)
            if not chunk:
                break
            now = time.monotonic()
            buf += chunk
            *done, buf = buf.split(b"\n")
            stamps += [now for l in done if l.startswith(match)]
    if p.poll() is None:
        p.send_signal(signal.SIGINT)
    _, status, ru = os.wait4(p.pid, 0)
    p.returncode = status
    return stamps, ru.ru_utime + ru.ru_stime, time.monotonic() - t0


def rate_of(stamps):
    if len(stamps) < 2:
        return 0.0
    return (len(stamps) - 1) / (stamps[-1] - stamps[0])


# --- the sim log: where the time of an update goes ---------------------------------------
def flash_split(log_path, last_sync=False):
    """From the simulator's log of one update: line time, device (erase/program) time and
    the host's time between an answer and the next frame, from sync to the last answer.
    last_sync: from the last sync on, i.e. the attempt that finished, when an earlier one
    timed out (the count of syncs is in "syncs")."""
    return exchange_split(log_path, BOOT_BAUD, "sync", last_sync)


def exchange_split(log_path, baud, start_note=None, last=False):
    """Line, device and host time of the exchanges in a simulator log (from the first, or
    the last, entry whose note holds start_note, or from the start). A received frame is
    logged at its last byte, a sent one at its first."""
    b = char_s(baud)
    ev = [json.loads(l) for l in open(log_path, encoding="utf-8")]
    first, marks = 0, 0
    if start_note:
        at = [i for i, e in enumerate(ev) if start_note in e.get("note", "")]
        if not at:
            raise ValueError(f"no '{start_note}' in {log_path}")
        first, marks = (at[-1] if last else at[0]), len(at)
    ev = [e for e in ev[first:] if e.get("hex")]
    line = device = host = 0.0
    gaps = []
    prev_tx_end = None
    last_rx_end = None
    for e in ev:
        n = len(e["hex"].split())
        t = e["t_us"] / 1e6
        line += n * b
        if e["dir"] == "rx":
            start = t - n * b
            if prev_tx_end is not None:
                gap = max(0.0, start - prev_tx_end)
                host += gap
                gaps.append(gap)
            last_rx_end = t
        else:
            if last_rx_end is not None:
                device += max(0.0, t - last_rx_end)
            prev_tx_end = t + n * b
    return {"line": line, "device": device, "host": host, "exchanges": len(gaps) + 1,
            "gap_median_ms": statistics.median(gaps) * 1000 if gaps else 0,
            "gap_max_ms": max(gaps) * 1000 if gaps else 0,
            "sync_to_end": prev_tx_end - (ev[0]["t_us"] / 1e6 - b) if ev else 0,
            "syncs": marks}



# --- the figures -------------------------------------------------------------------------
class Bench:
    def __init__(self, a):
        self.a = a
        self.bin = a.bin
        self.work = tempfile.mkdtemp(prefix="k3vm5td-bench-")
        self.r = {"poll": {}, "cost": {}, "flash": {}, "notes": []}
        runtime = os.path.join(self.work, "runtime")
        os.makedirs(runtime, mode=0o700)
        # flash and test leave records: into the bench's own store, never the user's.
        self.env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=runtime,
                        K3VM5TD_DB="sqlite:" + os.path.join(self.work, "records.sqlite"))
        self.gui_modes = self.modes("k3vm5td-bench-gui")
        self.cli = os.path.join(self.bin, "k3vm5td-cli")
        self.have_cli = os.access(self.cli, os.X_OK)

    def b(self, name):
        return os.path.join(self.bin, name)

    def modes(self, exe):
        try:
            out = subprocess.run([self.b(exe), "modes"], capture_output=True, text=True,
                                 timeout=30, env=self.env).stdout
            return set(out.split())
        except OSError:
            return set()

    def say(self, text):
        print(f"bench: {text}", flush=True)

    def sim(self, name, extra=()):
        return Sim(self.bin, self.work, name, extra)

    def env_com1(self, link):
        return dict(self.env, K3VM5TD_COM1=link)

    def poll_driver(self):
        for t in INTERVALS:
            runs = []
            for i in range(self.a.reps):
                with self.sim(f"poll-drv-{t}-{i}") as s:
                    o, _ = run_json([self.b("k3vm5td-bench"), "poll", "--device", s.link,
                                     "--interval", str(t), "--seconds", str(self.a.seconds)])
                runs.append(o)
            self.r["poll"].setdefault("driver", {})[t] = runs
            self.say(f"poll cycle (bench driver) at {t} ms: "
                     f"{med([o['rate'] for o in runs]):.2f} samples/s")

    def poll_gui(self):
        if "poll" not in self.gui_modes:
            self.r["notes"].append("main window not built yet: no GUI poll figures")
            return
        for t in INTERVALS:
            runs = []
            for i in range(self.a.reps):
                with self.sim(f"poll-gui-{t}-{i}") as s:
                    o, _ = run_json([self.b("k3vm5td-bench-gui"), "poll", "--interval", str(t),
                                     "--seconds", str(self.a.seconds)], env=self.env_com1(s.link))
                runs.append(o)
            self.r["poll"].setdefault("gui", {})[t] = runs
            self.say(f"main window (offscreen) at {t} ms: "
                     f"{med([o['rate'] for o in runs]):.2f} samples/s")

    def poll_cli(self):
        if not self.have_cli:
            self.r["notes"].append("k3vm5td-cli not built yet: no CLI figures")
            return
        for t in INTERVALS:
            runs = []
            for i in range(self.a.reps):
                with self.sim(f"poll-cli-{t}-{i}") as s:
                    # One JSON line per accepted sample; the first one starts the clock.
                    stamps, cpu, wall = timed_lines(
                        [self.cli, "read", "--port", s.link, "--interval", str(t), "--json",
                         "--max-resends", "1000000"],
                        self.a.seconds + 0.5, b"{", env=self.env)
                o = {"rate": rate_of(stamps), "samples": max(0, len(stamps) - 1),
                     "cpu_per_wall": cpu / wall}
                try:
                    # Where a sample's time goes: line, the module's turnaround, and the
                    # CLI's time from a reply's last byte to the next request.
                    o["split"] = exchange_split(s.log, MODBUS_BAUD)
                except (OSError, ValueError, StopIteration):
                    pass
                runs.append(o)
            self.r["poll"].setdefault("cli", {})[t] = runs
            self.say(f"k3vm5td-cli read at {t} ms: {med([o['rate'] for o in runs]):.2f} samples/s")

    def mbpoll(self):
        mb = shutil.which("mbpoll")
        if not mb:
            self.r["notes"].append("mbpoll missing: no peer figure for polling")
            return
        runs = []
        for i in range(self.a.reps):
            with self.sim(f"mbpoll-{i}") as s:
                # mbpoll's own loop at its shortest poll rate (it waits that long after
                # each reply).
                stamps, cpu, wall = timed_lines(
                    ["stdbuf", "-oL", mb, "-m", "rtu", "-b", "57600", "-P", "even", "-a", "1",
                     "-t", "4", "-0", "-r", "0", "-c", "100", "-l", "10", s.link],
                    self.a.seconds + 0.5, b"[99]:", env=self.env)
            runs.append({"rate": rate_of(stamps), "samples": max(0, len(stamps) - 1),
                         "cpu_per_wall": cpu / wall})
        self.r["poll"]["mbpoll"] = runs
        self.say(f"mbpoll -l 10: {med([o['rate'] for o in runs]):.2f} samples/s")

    def write(self):
        runs = []
        for i in range(self.a.reps):
            with self.sim(f"write-{i}") as s:
                o, _ = run_json([self.b("k3vm5td-bench"), "write", "--device", s.link,
                                 "--count", "20"])
            runs.append(o)
        self.r["write"] = runs
        self.say(f"confirmed write: {med([o['ms_median'] for o in runs]):.2f} ms")

    def flash(self):
        images = {0: "can500k.bin", 1: "can250k.bin"}
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        for idx, name in images.items():
            path = os.path.join(root, "firmware", "images", name)
            if not os.path.exists(path):
                self.r["notes"].append(f"{name} missing: no flash figure for it")
                continue
            size = os.path.getsize(path)
            res = {"size": size, "bound": flash_bound(size), "gui": [], "cli": [], "peer": []}
            for i in range(self.a.reps):
                if "flash" in self.gui_modes:
                    with self.sim(f"flash-gui-{idx}-{i}") as s:
                        o, _ = run_json([self.b("k3vm5td-bench-gui"), "flash", "--image",
                                         str(idx)], env=self.env_com1(s.link))
                    s.stop()
                    o["split"] = flash_split(s.log)
                    res["gui"].append(o)
                if self.have_cli:
                    with self.sim(f"flash-cli-{idx}-{i}") as s:
                        t0 = time.monotonic()
                        # --allow-placeholder: a placeholder build flashes its images only
                        # when told to; against the simulator that is what we want.
                        p = subprocess.run([self.cli, "flash", "--port", s.link, "--image",
                                            ("500k", "250k")[idx], "--allow-placeholder"],
                                           capture_output=True, text=True,
                                           timeout=60, env=self.env)
                        wall = time.monotonic() - t0
                    s.stop()
                    res["cli"].append({"seconds": wall, "ok": p.returncode == 0,
                                       "split": flash_split(s.log)})
                peer = shutil.which("stm32flash")
                if peer:
                    with self.sim(f"flash-peer-{idx}-{i}") as s:
                        t0 = time.monotonic()
                        p = subprocess.run([peer, "-b", "115200", "-m", "8n1", "-w", path,
                                            s.link], capture_output=True, text=True, timeout=60)
                        wall = time.monotonic() - t0
                    s.stop()
                    res["peer"].append({"seconds": wall, "ok": p.returncode == 0,
                                        "split": flash_split(s.log)})
            self.r["flash"][name] = res
            g = med([o["seconds"] for o in res["gui"]])
            self.say(f"flash {name}: window {g if g is None else round(g, 2)} s, "
                     f"bound {res['bound']['total']:.2f} s, stm32flash "
                     f"{med([o['seconds'] for o in res['peer']])}")

    def image_path(self, name):
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        return os.path.join(root, "firmware", "images", name)

    def cli_flash(self, sims, image, extra=(), timeout=180):
        """One `k3vm5td-cli flash` over all sims (one --port each), from process start to
        exit. Returns wall time, exit status and the per-port result lines
        (`<port>: flashed N bytes in S s`) keyed by port."""
        args = [self.cli, "flash"]
        for s in sims:
            args += ["--port", s.link]
        # --allow-placeholder: a placeholder build flashes its images only when told to;
        # against the simulator that is what we want.
        args += ["--image", image, "--allow-placeholder"] + list(extra)
        t0 = time.monotonic()
        p = subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=self.env)
        wall = time.monotonic() - t0
        ports = {}
        for line in p.stdout.splitlines():
            m = re.match(r"^(.*): flashed (\d+) bytes in ([0-9.]+) s", line)
            if m:
                ports[m.group(1)] = {"seconds": float(m.group(3)), "bytes": int(m.group(2)),
                                     "verified": ", verified" in line}
        res = {"seconds": wall, "ok": p.returncode == 0, "rc": p.returncode, "ports": ports}
        if p.returncode != 0 or len(ports) != len(sims):
            res["stderr_tail"] = p.stderr.strip()[-1500:]
        return res

    def verify(self):
        if not self.have_cli:
            self.r["notes"].append("k3vm5td-cli not built yet: no flash --verify figure")
            return
        name = "can500k.bin"
        path = self.image_path(name)
        if not os.path.exists(path):
            self.r["notes"].append(f"{name} missing: no flash --verify figure")
            return
        size = os.path.getsize(path)
        res = {"size": size, "bound": verify_bound(size), "cli": []}
        for i in range(self.a.reps):
            with self.sim(f"verify-cli-{i}") as s:
                o = self.cli_flash([s], "500k", ["--verify"])
            s.stop()
            o["verified"] = all(v["verified"] for v in o["ports"].values()) and bool(o["ports"])
            o["split"] = flash_split(s.log)
            res["cli"].append(o)
        self.r["verify"] = {name: res}
        self.say(f"flash --verify {name}: k3vm5td-cli "
                 f"{med([o['seconds'] for o in res['cli']]):.2f} s, "
                 f"bound {res['bound']['total']:.2f} s")

    def flash_many(self):
        if not self.have_cli:
            self.r["notes"].append("k3vm5td-cli not built yet: no figure for several modules")
            return
        name = "can500k.bin"
        if not os.path.exists(self.image_path(name)):
            self.r["notes"].append(f"{name} missing: no figure for several modules")
            return
        out = {}
        for n in MODULE_COUNTS:
            runs = []
            for i in range(self.a.reps):
                with contextlib.ExitStack() as stack:
                    sims = [stack.enter_context(self.sim(f"many-{n}-{i}-{k}"))
                            for k in range(n)]
                    o = self.cli_flash(sims, "500k")
                # The sims are stopped: their logs are complete.
                o["n"] = n
                o["port_splits"] = {}
                for s in sims:
                    try:
                        o["port_splits"][s.link] = flash_split(s.log, last_sync=True)
                    except (OSError, ValueError, StopIteration):
                        pass
                secs = [v["seconds"] for v in o["ports"].values()]
                o["slowest_port"] = max(secs) if len(secs) == n else None
                runs.append(o)
            out[n] = runs
            self.say(f"flash {n} module(s) in one command: wall "
                     f"{med([o['seconds'] for o in runs]):.2f} s, slowest port "
                     f"{med([o['slowest_port'] for o in runs])} s")
        self.r["flash_many"] = {"image": name, "runs": out}

    def gui_costs(self):
        c = self.r["cost"]
        if "startup" in self.gui_modes:
            runs = []
            for _ in range(self.a.reps):
                env = dict(self.env, K3VM5TD_BENCH_T0_NS=str(time.monotonic_ns()))
                o, _ = run_json([self.b("k3vm5td-bench-gui"), "startup"], env=env)
                runs.append(o)
            c["startup"] = runs
            self.say(f"start-up to first paint: {med([o['ms'] for o in runs]):.0f} ms")
        if "repaint" in self.gui_modes:
            runs = []
            for _ in range(self.a.reps):
                o, _ = run_json([self.b("k3vm5td-bench-gui"), "repaint", "--count", "200"],
                                env=self.env)
                runs.append(o)
            c["repaint"] = runs
            self.say(f"full grid repaint: {med([o['ms_median'] for o in runs]):.3f} ms")
        if "poll" in self.gui_modes:
            # Memory over a longer run: a paced run at 50 ms sampled every second, and the
            # 6000 samples of 10 minutes at 50 ms pushed through an unpaced module.
            with self.sim("rss-paced") as s:
                o, _ = run_json([self.b("k3vm5td-bench-gui"), "poll", "--interval", "50",
                                 "--seconds", str(self.a.long_seconds), "--rss-every", "1"],
                                env=self.env_com1(s.link), timeout=self.a.long_seconds + 60)
            c["rss_paced"] = o
            with self.sim("rss-unpaced", ["--no-pacing"]) as s:
                o, _ = run_json([self.b("k3vm5td-bench-gui"), "poll", "--interval", "1",
                                 "--samples", "6000", "--seconds", "120"],
                                env=self.env_com1(s.link), timeout=180)
            c["rss_unpaced"] = o
            self.say("memory runs done")


def measure(a, want):
    """Runs the figures that want(name) selects, with the options of scripts/bench (bin,
    reps, seconds, long_seconds). Returns the results, with what the run was in "run"."""
    started = datetime.datetime.now()
    t0 = time.monotonic()
    load_before = os.getloadavg()[0]
    bench = Bench(a)
    try:
        for key, fn in (("poll", bench.poll_driver), ("gui", bench.poll_gui),
                        ("cli", bench.poll_cli), ("mbpoll", bench.mbpoll),
                        ("write", bench.write), ("flash", bench.flash),
                        ("verify", bench.verify), ("flashmany", bench.flash_many),
                        ("cost", bench.gui_costs)):
            if not want(key):
                continue
            try:
                fn()
            except (RuntimeError, OSError, subprocess.SubprocessError, ValueError,
                    KeyError) as e:
                # One figure that cannot be measured leaves the others standing.
                bench.say(f"{key}: not measured: {e}")
                bench.r["notes"].append(f"{key}: not measured: {e}")
    finally:
        shutil.rmtree(bench.work, ignore_errors=True)
    bench.r["run"] = {"started": f"{started:%Y-%m-%d %H:%M}", "system": platform.system(),
                      "machine": platform.machine(), "cores": os.cpu_count(),
                      "load_before": load_before, "load_after": os.getloadavg()[0],
                      "seconds": time.monotonic() - t0, "reps": a.reps}
    return bench.r
