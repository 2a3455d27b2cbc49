"""Small helpers the report's sections share: medians, spreads and ratios of runs, and the
goals that k3vm5td-cli's figures are held against."""
import statistics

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

