#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Turns the benchmark results of scripts/bench.sh into a Markdown table and an
SVG plot of find_process time against the number of processes.

    bench/report.py RESULTS_DIR [--svg FILE]

RESULTS_DIR holds main.json (and logind.json and portal.json when the logind
and portal harnesses ran, and lookup.json from a run of the lookup alone at
other process counts, TAV_BENCH_LOOKUP_EXTRA, and lookup_match.json from
tav_lookup_bench) in Google Benchmark's JSON format, and rss.txt from
tav_rss_probe.  Standard library only.
"""
import json
import os
import re
import statistics
import sys


# The lookup's target against pgrep, judged from this many processes on.
LOOKUP_TARGET_X = 4
LOOKUP_TARGET_PROCS = 1000
# The lookup by any argument against the lookup by name, judged from this
# many processes on.
ARGS_TARGET_X = 1.25
ARGS_TARGET_PROCS = 10000


def load(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return json.load(f).get("benchmarks", [])


def by_name(benchmarks):
    """Maps a run name to its entry: the median aggregate where there is one."""
    out = {}
    for b in benchmarks:
        name = b.get("run_name", b["name"])
        if b.get("error_occurred"):
            out[name] = b
            continue
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                out[name] = b
        else:
            out.setdefault(name, b)
    return out


def to_ms(b):
    unit = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
    return b["real_time"] * unit


def find_series(runs):
    """[(extra, procs, ours_ms, pgrep_ms, floor_ms)] in order of the extra process count."""
    rows = {}
    for name, b in runs.items():
        m = re.match(r"find_process/(ours|pgrep|floor)/(\d+)", name)
        if not m or b.get("error_occurred"):
            continue
        extra = int(m.group(2))
        row = rows.setdefault(extra, {})
        row[m.group(1)] = to_ms(b)
        row.setdefault("procs", int(b.get("procs", 0)))
    return [(k, v["procs"], v.get("ours"), v.get("pgrep"), v.get("floor")) for k, v in sorted(rows.items())]


def match_series(runs):
    """[(long, extra, procs, name_ms, args_ms)] of tav_lookup_bench: the children with this program's
    command line, then those with a page-long one, each in order of the extra process count."""
    rows = {}
    for name, b in runs.items():
        m = re.match(r"lookup_match/(name|args)(_long)?/(\d+)", name)
        if not m or b.get("error_occurred"):
            continue
        row = rows.setdefault((bool(m.group(2)), int(m.group(3))), {})
        row[m.group(1)] = to_ms(b)
        row.setdefault("procs", int(b.get("procs", 0)))
    return [(k[0], k[1], v["procs"], v.get("name"), v.get("args")) for k, v in sorted(rows.items())]


def svg_plot(series, path):
    w, h, left, right, top, bottom = 640, 400, 70, 20, 40, 60
    pts = [(p, o, g) for _, p, o, g, _ in series if o is not None and g is not None]
    if not pts:
        return
    xmax = max(p for p, _, _ in pts) * 1.05
    ymax = max(g for _, _, g in pts) * 1.1

    def sx(x):
        return left + (w - left - right) * x / xmax

    def sy(y):
        return h - bottom - (h - top - bottom) * y / ymax

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" font-family="sans-serif" font-size="12">',
           f'<rect width="{w}" height="{h}" fill="white"/>',
           f'<text x="{w / 2}" y="22" text-anchor="middle" font-size="14">'
           'Process lookup by name (no match): time per lookup</text>']
    # Axes and grid.
    out.append(f'<line x1="{left}" y1="{h - bottom}" x2="{w - right}" y2="{h - bottom}" stroke="black"/>')
    out.append(f'<line x1="{left}" y1="{top}" x2="{left}" y2="{h - bottom}" stroke="black"/>')
    ystep = nice_step(ymax)
    y = 0.0
    while y <= ymax:
        out.append(f'<line x1="{left}" y1="{sy(y):.1f}" x2="{w - right}" y2="{sy(y):.1f}" stroke="#ddd"/>')
        out.append(f'<text x="{left - 6}" y="{sy(y) + 4:.1f}" text-anchor="end">{y:g}</text>')
        y += ystep
    xstep = nice_step(xmax)
    x = 0.0
    while x <= xmax:
        out.append(f'<text x="{sx(x):.1f}" y="{h - bottom + 16}" text-anchor="middle">{x:g}</text>')
        x += xstep
    out.append(f'<text x="{(left + w - right) / 2}" y="{h - 20}" text-anchor="middle">processes in /proc</text>')
    out.append(f'<text x="18" y="{(top + h - bottom) / 2}" text-anchor="middle" '
               f'transform="rotate(-90 18 {(top + h - bottom) / 2})">milliseconds per lookup</text>')
    for idx, (label, colour) in enumerate((("tav_plat_find_process", "#1f77b4"), ("pgrep -x -o", "#d62728"))):
        line = " ".join(f"{sx(p):.1f},{sy(v[idx]):.1f}" for p, *v in pts)
        out.append(f'<polyline points="{line}" fill="none" stroke="{colour}" stroke-width="2"/>')
        for p, *v in pts:
            out.append(f'<circle cx="{sx(p):.1f}" cy="{sy(v[idx]):.1f}" r="3" fill="{colour}"/>')
        ly = top + 10 + 18 * idx
        out.append(f'<line x1="{left + 20}" y1="{ly}" x2="{left + 45}" y2="{ly}" stroke="{colour}" stroke-width="2"/>')
        out.append(f'<text x="{left + 52}" y="{ly + 4}">{label}</text>')
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def nice_step(span):
    raw = span / 6
    mag = 10 ** len(str(int(raw))) / 10 if raw >= 1 else 0.1
    while mag > raw:
        mag /= 10
    for m in (1, 2, 5, 10):
        if mag * m >= raw:
            return mag * m
    return mag * 10


def rss(path):
    """Median gain_total per kind over the probe runs, in KiB."""
    gains = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                m = re.match(r"(\w+) .*gain_load=(-?\d+) gain_total=(-?\d+)", line)
                if m:
                    gains.setdefault(m.group(1), []).append((int(m.group(2)), int(m.group(3))))
    return {k: (statistics.median(a for a, _ in v), statistics.median(b for _, b in v)) for k, v in gains.items()}


def libsystemd_flags(path):
    """The probe runs' libsystemd_mapped values."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [m.group(1) == "1" for m in (re.match(r"libsystemd_mapped=(-?\d+)", l) for l in f) if m]


def main():
    args = sys.argv[1:]
    svg = None
    if "--svg" in args:
        i = args.index("--svg")
        svg = args[i + 1]
        del args[i:i + 2]
    d = args[0]
    runs = by_name(load(os.path.join(d, "main.json")))
    runs.update(by_name(load(os.path.join(d, "logind.json"))))
    runs.update(by_name(load(os.path.join(d, "portal.json"))))
    runs.update(by_name(load(os.path.join(d, "lookup.json"))))
    runs.update(by_name(load(os.path.join(d, "lookup_match.json"))))

    rows = []

    def row(what, value, target, ok):
        rows.append((what, value, target, "" if ok is None else ("met" if ok else "**missed**")))

    # The target holds from 1,000 processes on, where the walk's cost per
    # process outweighs pgrep's start.
    series = find_series(runs)
    for extra, procs, ours, pgrep, floor in series:
        if ours is None or pgrep is None:
            continue
        ratio = pgrep / ours
        judged = procs >= LOOKUP_TARGET_PROCS
        at_floor = f"; a plain C loop {floor:.2f} ms ({ours / floor:.2f}x)" if floor else ""
        row(f"find_process, {procs} processes (+{extra})",
            f"{ours:.2f} ms vs pgrep {pgrep:.1f} ms: {ratio:.1f}x{at_floor}",
            f">= {LOOKUP_TARGET_X:g}x faster" if judged else "", ratio >= LOOKUP_TARGET_X if judged else None)
    for long_line, extra, procs, by_name_ms, by_args_ms in match_series(runs):
        if by_name_ms is None or by_args_ms is None:
            continue
        ratio = by_args_ms / by_name_ms
        judged = procs >= ARGS_TARGET_PROCS
        lines = ", page-long command lines" if long_line else ""
        row(f"find by any argument, {procs} processes (+{extra}){lines}",
            f"{by_args_ms:.2f} ms vs by name {by_name_ms:.2f} ms: {ratio:.2f}x",
            f"<= {ARGS_TARGET_X:g}x of the name lookup" if judged else "", ratio <= ARGS_TARGET_X if judged else None)

    def get(prefix):
        for name, b in runs.items():
            if name.startswith(prefix):
                return b
        return None

    s1 = get("status/minutes_hold/repeats:5/real_time/threads:1")
    s8 = get("status/minutes_hold/repeats:5/real_time/threads:8")
    if s1:
        ns = s1["real_time"]
        row("tav_status + tav_free_string, 1 thread", f"{ns:.0f} ns/call ({s1['items_per_second'] / 1e6:.2f} M/s)",
            "<= 400 ns", ns <= 400)
    if s1 and s8:
        a1, a8 = s1["items_per_second"], s8["items_per_second"]
        row("tav_status, 8 threads at once (aggregate)", f"{a8 / 1e6:.2f} M/s = {a8 / a1:.2f}x one thread",
            ">= one thread", a8 >= a1)

    def counter_row(prefix, what, key, target=None, limit=None, unit="ms"):
        b = get(prefix)
        if not b:
            return
        if b.get("error_occurred"):
            row(what, "skipped: " + b.get("error_message", ""), target or "", None)
            return
        v = b.get(key)
        if v is None:
            return
        row(what, f"{v:.3f} {unit}" if unit else f"{v:.2f}", target or "",
            None if limit is None else v <= limit)

    counter_row("on/stub_no_program/indefinite", "tav_on indefinite, stub (no program), median", "median_ms",
                "< 1 ms", 1.0)
    counter_row("on/stub_no_program/minutes", "tav_on minutes, stub (no program), median", "median_ms", "< 1 ms", 1.0)
    counter_row("on/stub_program_exits", "tav_on, systemd-inhibit that exits at once, median", "median_ms")
    counter_row("on/fake_inhibit_hold", "tav_on, stand-in that echoes the grant at once, median", "median_ms")
    counter_row("logind/on", "tav_on, real systemd-inhibit + logind, median", "median_ms")
    counter_row("logind/systemd_inhibit_true", "a whole systemd-inhibit ... true, median", "median_ms")

    def ratio_row(what, num, den, key, limit):
        a, b = get(num), get(den)
        if not a or not b or a.get("error_occurred") or b.get("error_occurred") or key not in a or key not in b:
            row(what, "not measured", f"<= {limit}x", None)
            return
        r = a[key] / b[key]
        row(what, f"{a[key]:.2f} ms vs {b[key]:.2f} ms: {r:.2f}x", f"<= {limit}x", r <= limit)

    ratio_row("spawn: tav_on in an 8 GB host vs a 16 MB host", "spawn/on_in_host_mb/8192",
              "spawn/on_in_host_mb/16", "median_ms", 1.3)
    ratio_row("grant: tav_on with logind vs a whole systemd-inhibit ... true", "logind/on",
              "logind/systemd_inhibit_true", "median_ms", 1.5)
    counter_row("portal/on_to_held", "tav_on to held through the portal (Response, IsInhibited), median",
                "median_ms")
    counter_row("portal/gdbus_inhibit", "a whole gdbus call of the portal's Inhibit, median", "median_ms")
    ratio_row("portal: tav_on to held vs a whole gdbus call ... Inhibit", "portal/on_to_held",
              "portal/gdbus_inhibit", "median_ms", 1.5)
    for mode in ("minutes", "while_pid", "indefinite"):
        counter_row(f"idle/switches/{mode}", f"context switches of the library's threads, 5 s idle {mode} hold",
                    "ctxt_switches_5s", "<= 2", 2.0, unit="")
    counter_row("idle/release_after_process_end", "while_pid: watched process killed and reaped to release, median",
                "median_ms", "<= 50 ms", 50.0)
    counter_row("logind/off", "tav_off, real systemd-inhibit + logind, median", "median_ms", "<= 5 ms", 5.0)
    counter_row("off/fake_inhibit_sigterm", "tav_off, held child ending on SIGTERM, median", "median_ms",
                "<= 5 ms", 5.0)
    counter_row("off/fake_inhibit_eof", "tav_off, held child ending on end of input, median", "median_ms",
                "<= 5 ms", 5.0)
    counter_row("off/while_pid_stub", "tav_off of a while_pid hold (stub), median", "median_ms", "<= 5 ms", 5.0)
    counter_row("watcher/minutes", "watcher CPU per minute, minutes hold", "cpu_us_per_min", unit="us")
    counter_row("watcher/minutes", "watcher wake-ups per second, minutes hold", "wakeups_per_s", unit="")
    counter_row("watcher/while_pid", "watcher CPU per minute, while_pid hold", "cpu_us_per_min", unit="us")
    counter_row("watcher/while_pid", "watcher wake-ups per second, while_pid hold", "wakeups_per_s", unit="")

    # "while_process" holds with "any": the same figures.
    counter_row("any/on/stub_no_program", "any: tav_on while_process, stub (no program), median", "median_ms")
    counter_row("any/on/first_stub_no_program", "while_process without any (as 0.2.0), stub (no program), median",
                "median_ms")
    counter_row("any/on/fake_inhibit_hold", "any: tav_on while_process, stand-in that echoes the grant, median",
                "median_ms")
    counter_row("any/idle_switches", "any: context switches of the library's threads, 5 s idle hold",
                "ctxt_switches_5s", "<= 2", 2.0, unit="")
    counter_row("any/watcher", "any: watcher CPU per minute", "cpu_us_per_min", unit="us")
    counter_row("any/watcher", "any: watcher wake-ups per second", "wakeups_per_s", unit="")
    counter_row("any/turns", "any: watched process killed and reaped to the next one watched, median",
                "move_median_ms", "<= 50 ms", 50.0)
    counter_row("any/turns", "any: last process killed and reaped to release, median", "median_ms", "<= 50 ms",
                50.0)

    mem = rss(os.path.join(d, "rss.txt"))
    if "VmRSS" in mem:
        row("VmRSS gained: dlopen + minutes hold (load alone)",
            f"{mem['VmRSS'][1]:.0f} KiB ({mem['VmRSS'][0]:.0f} KiB)", "<= 256 KiB", mem["VmRSS"][1] <= 256)
    for kind in ("RssAnon", "RssFile"):
        if kind in mem:
            row(f"{kind} gained: dlopen + minutes hold (load alone)", f"{mem[kind][1]:.0f} KiB ({mem[kind][0]:.0f} KiB)",
                "", None)

    # Against the floors and anchors measured in the same run.
    def floor_row(what, num, den, limit, unit="ns", key="real_time"):
        a, b = get(num), get(den)
        if not a or not b or a.get("error_occurred") or b.get("error_occurred"):
            row(what, "not measured", f"<= {limit}x", None)
            return
        r = a[key] / b[key]
        row(what, f"{a[key]:.0f} vs {b[key]:.0f} {unit}: {r:.2f}x" if unit == "ns" else
            f"{a[key]:.2f} vs {b[key]:.2f} {unit}: {r:.2f}x", f"<= {limit}x", r <= limit)

    for t, limit in ((1, 1.2), (8, 1.5)):
        for call in ("status", "report"):
            floor_row(f"tav_{call} per call, {t} thread{'s' if t > 1 else ''}, vs a yyjson document of its members",
                      f"{call}/minutes_hold/repeats:5/real_time/threads:{t}",
                      f"{call}/floor_yyjson/repeats:5/real_time/threads:{t}", limit)
    for delay in (0, 10, 100, 300, 1000):
        counter_row(f"reap/release_after/{delay}/", f"while_pid: parent's reap {delay} ms after the end to release, "
                    "median", "median_ms", "<= 3 ms", 3.0)
    for delay in (0, 10, 100, 300, 1000):
        b = get(f"logind/reap_to_list/{delay}/")
        if b and not b.get("error_occurred") and "median_ms" in b:
            row(f"while_pid with logind: parent's reap {delay} ms after the end to the inhibitor gone from "
                "logind's list, median", f"{b['median_ms']:.2f} ms (max {b['max_ms']:.2f}; the library's release "
                f"{b.get('release_median_ms', float('nan')):.2f} ms)", "<= 3 ms", b["median_ms"] <= 3.0)
    floor_row("tavrin --json -t 1 to its first record vs a whole systemd-inhibit ... true (stand-in)",
              "start/tavrin_first_report/fake", "start/systemd_inhibit_true/fake", 1.1, unit="ms", key="median_ms")
    floor_row("tavrin --json -t 1 to its first record vs a whole systemd-inhibit ... true (logind)",
              "logind/tavrin_first_report", "logind/systemd_inhibit_true", 1.1, unit="ms", key="median_ms")
    floor_row("tav_on with logind vs a whole systemd-inhibit ... true", "logind/on", "logind/systemd_inhibit_true",
              0.85, unit="ms", key="median_ms")
    if "VmRSS" in mem:
        row("VmRSS gained over a host linking nothing extra: dlopen + plain hold",
            f"{mem['VmRSS'][1]:.0f} KiB", "<= 400 KiB", mem["VmRSS"][1] <= 400)
    if "PrivateDirty" in mem:
        row("private dirty gained over a host linking nothing extra: dlopen + plain hold",
            f"{mem['PrivateDirty'][1]:.0f} KiB (private {mem.get('Private', (0, 0))[1]:.0f} KiB)", "<= 64 KiB",
            mem["PrivateDirty"][1] <= 64)
    mapped = libsystemd_flags(os.path.join(d, "rss.txt"))
    if mapped:
        row("libsystemd mapped after a plain hold", "yes" if any(mapped) else "no", "no", not any(mapped))

    print("| measurement | result | target | |")
    print("|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")
    if svg:
        svg_plot(series, svg)


if __name__ == "__main__":
    main()
