# SPDX-License-Identifier: MIT
"""What importing the Python package costs, beside the interpreter's own start.

    python3 bench/python_import.py [--runs N] [--package DIR]

Copies the package (bindings/python/velmora_tavrin, or DIR) into a fresh
directory with its bytecode compiled, as an installed package has it, then
times N runs (default 60) each of `python3 -c pass` and `python3 -c "import
velmora_tavrin"` alternately and prints the medians and their ratio beside
the target (at most 1.5x).  Standard library only.
"""

import argparse
import compileall
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TARGET = 1.5
HERE = os.path.dirname(os.path.abspath(__file__))


def median_ms(samples):
    return statistics.median(samples) * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=60)
    ap.add_argument("--package", default=os.path.join(HERE, "..", "bindings", "python", "velmora_tavrin"))
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copytree(args.package, os.path.join(tmp, "velmora_tavrin"))
        compileall.compile_dir(tmp, quiet=1)
        env = dict(os.environ, PYTHONPATH=tmp)
        env.pop("PYTHONDONTWRITEBYTECODE", None)
        runs = {"pass": [], "import velmora_tavrin": []}
        for _ in range(args.runs):
            for code, samples in runs.items():
                began = time.perf_counter()
                subprocess.run([sys.executable, "-c", code], env=env, cwd=tmp, check=True)
                samples.append(time.perf_counter() - began)
    plain, imported = (median_ms(runs[k]) for k in ("pass", "import velmora_tavrin"))
    ratio = imported / plain
    print("%s %s, %d runs each (medians)" % (sys.executable, sys.version.split()[0], args.runs))
    print("| run | ms |")
    print("|---|---|")
    print("| `python3 -c pass` | %.1f |" % plain)
    print("| `python3 -c \"import velmora_tavrin\"` | %.1f |" % imported)
    print("| ratio (target at most %.1fx) | %.2fx %s |" % (TARGET, ratio, "met" if ratio <= TARGET else "MISSED"))


if __name__ == "__main__":
    main()
