# SPDX-License-Identifier: MIT
"""How quickly the tavrin tool starts, beside a whole systemd-inhibit.

    python3 bench/tool_start.py --tavrin build/tools/tavrin [--tavrin OTHER] [--runs N]
    tests/e2e/with-logind.sh /usr/bin/python3 bench/tool_start.py --tavrin ...

Times N runs (default 200) of each, in turn, and prints the medians and the
two ratios beside their targets:

- "first record": `tavrin --json -t 1` from its start to its first record
  (the start report) on stdout, against a whole `systemd-inhibit
  --what=idle:sleep --who=x --why=y --mode=block true`; the tool is then
  ended with SIGTERM, outside the time.  Target: at most 1.1x.
- "whole run": a whole `tavrin -q -- /bin/true`, against the same.  Target: at
  most 1.2x.

Under tests/e2e/with-logind.sh it runs twice, as that harness does: with no
bus (stub: systemd-inhibit fails at once, tavrin holds in stub mode) and with
logind (both take the inhibitor for real).  The load average is printed with
the figures, since a busy machine stretches them.  Standard library only;
the processes are started with posix_spawn, the same way for both sides.
A second --tavrin (another build, e.g. the one before a change) is timed in
the same rounds, so that the two are compared under the same load.
"""

import argparse
import os
import select
import signal
import statistics
import time

INHIBIT = ["/usr/bin/systemd-inhibit", "--what=idle:sleep", "--who=x", "--why=y", "--mode=block", "true"]
TARGETS = {"first record": 1.1, "whole run": 1.2}


def whole_run(argv):
    """Runs argv to its end, its output to /dev/null.  Returns the seconds."""
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        began = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[
            (os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)])
        os.waitpid(pid, 0)
        return time.perf_counter() - began
    finally:
        os.close(null)


def until_first_line(argv):
    """Starts argv and times it to the first full line on its stdout; then
    ends it with SIGTERM and reaps it (not timed).  Returns the seconds."""
    r, w = os.pipe()
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        began = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[
            (os.POSIX_SPAWN_DUP2, w, 1), (os.POSIX_SPAWN_DUP2, null, 2), (os.POSIX_SPAWN_CLOSE, r)])
        os.close(w)
        w = -1
        got = b""
        while b"\n" not in got:
            select.select([r], [], [], 10)
            chunk = os.read(r, 65536)
            if not chunk:
                break
            got += chunk
        took = time.perf_counter() - began
        os.kill(pid, signal.SIGTERM)
        os.waitpid(pid, 0)
        if b"\n" not in got:
            raise RuntimeError("%s wrote no record" % argv[0])
        return took
    finally:
        for fd in (r, w, null):
            if fd >= 0:
                os.close(fd)


def median_ms(samples):
    return statistics.median(samples) * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tavrin", action="append", required=True, help="a tool to time (may be given twice)")
    ap.add_argument("--runs", type=int, default=200)
    args = ap.parse_args()
    tools = [os.path.abspath(t) for t in args.tavrin]
    cases = {"systemd-inhibit": lambda: whole_run(INHIBIT)}
    for i, tavrin in enumerate(tools):
        cases[(i, "first record")] = lambda t=tavrin: until_first_line([t, "--json", "-t", "1"])
        cases[(i, "whole run")] = lambda t=tavrin: whole_run([t, "-q", "--", "/bin/true"])
    samples = {name: [] for name in cases}
    for case in cases.values():  # one unmeasured round: page cache, ld.so cache
        case()
    for _ in range(args.runs):
        for name, case in cases.items():
            samples[name].append(case())
    world = ("logind" if os.environ.get("TAV_E2E_LOGIND") == "1"
             else "stub (no login manager)")
    load = os.getloadavg()
    print("%s; %d runs each, alternating; load average %.2f %.2f %.2f; nproc %d"
          % (world, args.runs, load[0], load[1], load[2], os.cpu_count()))
    base = median_ms(samples["systemd-inhibit"])
    print("| run | median ms | vs systemd-inhibit | target | |")
    print("|---|---|---|---|---|")
    print("| systemd-inhibit ... true (whole) | %.3f | 1.00x | | |" % base)
    for i, tavrin in enumerate(tools):
        which = " (%s)" % tavrin if len(tools) > 1 else ""
        for name in ("first record", "whole run"):
            ms = median_ms(samples[(i, name)])
            ratio = ms / base
            met = ratio <= TARGETS[name]
            label = ("tavrin --json -t 1, to the first record" if name == "first record"
                     else "tavrin -q -- /bin/true (whole)")
            print("| %s%s | %.3f | %.2fx | <= %.1fx | %s |"
                  % (label, which, ms, ratio, TARGETS[name], "met" if met else "**missed**"))


if __name__ == "__main__":
    main()
