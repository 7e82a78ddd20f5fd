#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The real upowerd on the system bus, over power supplies of umockdev's.

    tests/e2e/upower_bed.py [--ac 0|1] [--percent N]

Makes a umockdev test bed with a mains supply "AC" and a battery "BAT0"
charged N % (80 by default; N -1: no battery, a desktop's supplies),
starts /usr/libexec/upowerd in it (UMOCKDEV_DIR and umockdev's preload
library) on the system bus of DBUS_SYSTEM_BUS_ADDRESS, else the default
socket, and prints "ready" once UPower answers.  Then it reads commands on
stdin, one a line, and answers each with one line, "ok" or "error: WHY":

    ac 0|1          the mains supply offline or online (the battery
                    discharges, or charges; without one UPower stays off
                    battery)
    battery N       the battery's charge, 0-100 % (an error without one)
    stop-upower     upowerd ended; "ok" once its name has no owner
    start-upower    upowerd started again; "ok" once it answers
    quit            upowerd ended, the bed removed, "ok", exit 0

"ok" comes once UPower has published the change: its PropertiesChanged
signal reached this program (so the bus has sent it to every other
listener) and a Get reads the new value.  upowerd's own log goes to
$TAV_UPOWER_LOG when set, else is dropped.  Exit status 77 when umockdev's
typelib, its preload library or upowerd is missing; 1 when upowerd does not
come up.  upowerd runs with a configuration of its own whose critical
action is never reached above 0 % (no shutdown or sleep is asked of
logind), and a history directory of its own.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

UPOWERD = "/usr/libexec/upowerd"
BUS_NAME = "org.freedesktop.UPower"
ROOT_PATH = "/org/freedesktop/UPower"
DISPLAY_PATH = "/org/freedesktop/UPower/devices/DisplayDevice"
PRELOAD = "libumockdev-preload.so.0"
ENERGY_FULL = 50_000_000  # µWh, as the kernel's energy_full
STEP_S = 10.0  # the bound of each wait for upowerd

CONF = """[UPower]
EnableWattsUpPro=false
NoPollBatteries=false
IgnoreLid=true
UsePercentageForPolicy=true
PercentageLow=0
PercentageCritical=0
PercentageAction=0
CriticalPowerAction=PowerOff
"""


def missing(why):
    print(f"upower_bed: skipped: {why}", file=sys.stderr, flush=True)
    sys.exit(77)


try:
    import gi

    gi.require_version("UMockdev", "1.0")
    from gi.repository import Gio, GLib, UMockdev
except (ImportError, ValueError) as e:
    missing(f"needs python3-gi and gir1.2-umockdev-1.0 ({e})")


class Bed:
    def __init__(self, ac, percent):
        if not os.access(UPOWERD, os.X_OK):
            missing(f"needs {UPOWERD} (package upower)")
        self.ac = ac
        self.percent = percent
        self.tmp = tempfile.mkdtemp(prefix="tav-upower-bed.")
        self.testbed = UMockdev.Testbed.new()
        self.ac_dev = self.testbed.add_device(
            "power_supply", "AC", None, ["type", "Mains", "online", "1" if ac else "0"], []
        )
        self.bat_dev = None if percent < 0 else self.testbed.add_device(
            "power_supply",
            "BAT0",
            None,
            ["type", "Battery", "present", "1", "status", self.status(), "technology", "Li-ion",
             "energy_full", str(ENERGY_FULL), "energy_full_design", str(ENERGY_FULL),
             "energy_now", str(self.energy()), "capacity", str(percent),
             "voltage_now", "12000000", "power_now", "10000000",
             "manufacturer", "velmora", "model_name", "bed", "serial_number", "1"],
            [],
        )
        with open(os.path.join(self.tmp, "UPower.conf"), "w") as f:
            f.write(CONF)
        os.mkdir(os.path.join(self.tmp, "history"))
        self.proc = None
        self.bus = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)
        self.seen = []  # (path, {property: value}) of PropertiesChanged since the last clear
        self.bus.signal_subscribe(BUS_NAME, "org.freedesktop.DBus.Properties", "PropertiesChanged", None, None,
                                  Gio.DBusSignalFlags.NONE, self.on_changed)

    def status(self):
        if not self.ac:
            return "Discharging"
        return "Full" if self.percent >= 100 else "Charging"

    def energy(self):
        return ENERGY_FULL * self.percent // 100

    def on_changed(self, _bus, _sender, path, _iface, _signal, params):
        _, changed, _ = params.unpack()
        self.seen.append((path, changed))

    # ---- the bus ----------------------------------------------------------------

    def pump(self, until, bound=STEP_S):
        """Runs the main context until until() holds or bound seconds pass."""
        ctx = GLib.MainContext.default()
        end = time.monotonic() + bound
        while not until():
            if time.monotonic() >= end:
                return False
            if not ctx.iteration(False):
                time.sleep(0.01)
        return True

    def get(self, path, iface, prop):
        """A property of UPower, never starting it (the bus would start the
        real upowerd, outside the bed); None when nothing answers."""
        try:
            reply = self.bus.call_sync(BUS_NAME, path, "org.freedesktop.DBus.Properties", "Get",
                                       GLib.Variant("(ss)", (iface, prop)), GLib.VariantType("(v)"),
                                       Gio.DBusCallFlags.NO_AUTO_START, 2000, None)
        except GLib.Error:
            return None
        return reply.unpack()[0]

    def on_battery(self):
        return self.get(ROOT_PATH, BUS_NAME, "OnBattery")

    def display_percent(self):
        v = self.get(DISPLAY_PATH, BUS_NAME + ".Device", "Percentage")
        return None if v is None else int(round(v))

    def owned(self):
        try:
            self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", GLib.Variant("(s)", (BUS_NAME,)), None,
                               Gio.DBusCallFlags.NONE, 2000, None)
            return True
        except GLib.Error:
            return False

    def signalled(self, path, prop, check):
        return any(p == path and prop in c and check(c[prop]) for p, c in self.seen)

    def settle(self, path, prop, check, read):
        """Waits for a PropertiesChanged of prop on path that check accepts,
        then for a Get that read() accepts; or for read() alone when the
        value is already current (no signal then)."""
        if check(read()):
            # Already so before any signal: either it changed nothing, or
            # the signal is on its way; give it the bound's tail to show.
            self.pump(lambda: self.signalled(path, prop, check), 0.3)
            return True
        return self.pump(lambda: self.signalled(path, prop, check)) and self.pump(lambda: check(read()))

    # ---- upowerd ----------------------------------------------------------------

    def start_upower(self):
        env = dict(os.environ)
        env["UMOCKDEV_DIR"] = self.testbed.get_root_dir()
        env["LD_PRELOAD"] = PRELOAD + (":" + env["LD_PRELOAD"] if env.get("LD_PRELOAD") else "")
        env["UPOWER_CONF_FILE_NAME"] = os.path.join(self.tmp, "UPower.conf")
        env["UPOWER_HISTORY_DIR"] = os.path.join(self.tmp, "history")
        log_path = os.environ.get("TAV_UPOWER_LOG")
        log = open(log_path, "a") if log_path else subprocess.DEVNULL
        self.proc = subprocess.Popen([UPOWERD, "-v"], env=env, stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT)
        if log_path:
            log.close()
        up = self.pump(lambda: self.proc.poll() is not None or self.on_battery() is not None)
        if not up or self.proc.poll() is not None:
            return "upowerd did not answer on the system bus"
        # The display device is there once the battery has been read.
        if self.bat_dev and not self.pump(lambda: self.display_percent() == self.percent):
            return f"upowerd's display device does not read {self.percent} %"
        return None

    def stop_upower(self):
        if self.proc is None:
            return None
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc = None
        return None if self.pump(lambda: not self.owned()) else "org.freedesktop.UPower kept its owner"

    # ---- the supplies ------------------------------------------------------------

    def set_battery_attributes(self):
        if not self.bat_dev:
            return
        tb = self.testbed
        tb.set_attribute(self.bat_dev, "status", self.status())
        tb.set_attribute(self.bat_dev, "energy_now", str(self.energy()))
        tb.set_attribute(self.bat_dev, "capacity", str(self.percent))

    def set_ac(self, online):
        self.pump(lambda: False, 0)
        self.seen.clear()
        self.ac = online
        self.testbed.set_attribute(self.ac_dev, "online", "1" if online else "0")
        self.set_battery_attributes()
        self.testbed.uevent(self.ac_dev, "change")
        if self.bat_dev:
            self.testbed.uevent(self.bat_dev, "change")
        want = not online and self.bat_dev is not None  # UPower is on battery only with one that discharges
        if not self.settle(ROOT_PATH, "OnBattery", lambda v: v == want, self.on_battery):
            return f"OnBattery did not become {'true' if want else 'false'}"
        return None

    def set_percent(self, percent):
        if not self.bat_dev:
            return "no battery in this bed"
        self.pump(lambda: False, 0)
        self.seen.clear()
        self.percent = percent
        self.set_battery_attributes()
        self.testbed.uevent(self.bat_dev, "change")
        if not self.settle(DISPLAY_PATH, "Percentage", lambda v: v is not None and int(round(v)) == percent,
                           self.display_percent_raw):
            return f"the display device's Percentage did not become {percent}"
        return None

    def display_percent_raw(self):
        return self.get(DISPLAY_PATH, BUS_NAME + ".Device", "Percentage")

    def close(self):
        self.stop_upower()
        shutil.rmtree(self.tmp, ignore_errors=True)
        self.testbed = None


def parse_flag(args, name, default):
    if name in args:
        i = args.index(name)
        if i + 1 < len(args):
            return int(args[i + 1])
    return default


def command(bed, line):
    """Runs one command line; returns None for ok, or why it failed."""
    words = line.split()
    if not words:
        return "empty command"
    verb, rest = words[0], words[1:]
    if verb == "ac" and len(rest) == 1 and rest[0] in ("0", "1"):
        return bed.set_ac(rest[0] == "1")
    if verb == "battery" and len(rest) == 1 and rest[0].isdigit() and 0 <= int(rest[0]) <= 100:
        return bed.set_percent(int(rest[0]))
    if verb == "stop-upower" and not rest:
        return bed.stop_upower()
    if verb == "start-upower" and not rest:
        if bed.proc is not None:
            return "upowerd runs already"
        return bed.start_upower()
    return f"unknown command: {line.strip()}"


def main():
    args = sys.argv[1:]
    # umockdev's uevents are sent from a process that sees the bed's /sys:
    # this one runs under its preload library too.
    if PRELOAD not in os.environ.get("LD_PRELOAD", ""):
        env = dict(os.environ)
        env["LD_PRELOAD"] = PRELOAD + (":" + env["LD_PRELOAD"] if env.get("LD_PRELOAD") else "")
        os.execve(sys.executable, [sys.executable] + sys.argv, env)
    ac = parse_flag(args, "--ac", 1) != 0
    percent = max(-1, min(100, parse_flag(args, "--percent", 80)))
    try:
        bed = Bed(ac, percent)
    except GLib.Error as e:
        print(f"upower_bed: no system bus: {e.message}", file=sys.stderr, flush=True)
        return 1
    # A caller that goes away takes upowerd with it: stdin closes, or a signal.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        why = bed.start_upower()
        if why:
            print(f"error: {why}", flush=True)
            return 1
        print("ready", flush=True)
        for line in sys.stdin:
            if line.strip() == "quit":
                break
            why = command(bed, line)
            print("ok" if why is None else f"error: {why}", flush=True)
    finally:
        bed.close()
    print("ok", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
