#!/usr/bin/env python3
"""What a fleet of units costs the running service.

Starts the service executable once for each number of simulated block units
(the first, 0, is the floor: the same process with no unit), each time in a
temporary root (QVSERVICE_ROOT) with QVSERVICE_SIMULATE naming a units file of
that many units (4 bays and 1 LUN each), subscribes one client (qvclient
subscribe), waits until a push has come for every unit, lets one more poll
period pass, then measures a window of several poll periods:

  cpu_pct   the service's processor time (user and system, from
            /proc/<pid>/stat) over the wall-clock time of the window; 100 is
            one core
  rss_kb    its resident set at the end of the window (/proc/<pid>/status)
  threads   its threads at the end of the window

and, against the floor of the same run, the processor share above the floor
and the resident memory above the floor per unit.

Run it inside private network and process-id namespaces with loopback up, as
every run of the service here (scripts/bench does):

  scripts/isolate bench/fleet_service.py SERVICE CLIENT

The service listens on 127.0.0.1:4502 and refuses to start while another
process of its name runs on the host, so each run holds the lock file the
tests that start the executable hold.
"""
import argparse
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

# The serial of the n-th unit (n from 1): the simulated units' serial prefix,
# the product id 0x13 and the place, as sim::UnitModel::MakeSerial makes it.
def serial(place):
    return "DX00000013%05X" % place


def processor_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    # utime and stime are the 14th and 15th fields; the split starts at the 3rd.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_fields(pid):
    values = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            name, _, value = line.partition(":")
            values[name] = value.split()[0] if value.split() else ""
    return int(values["VmRSS"]), int(values["Threads"])


class Subscriber:
    """qvclient subscribe, its lines read by a thread: the serials pushed."""

    def __init__(self, client):
        self.serials = set()
        self.pushes = 0
        self.lock = threading.Lock()
        self.process = subprocess.Popen([client, "--timeout", "30", "subscribe", "--seconds", "3600"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        pattern = re.compile(r"serial=(\S+)")
        for line in self.process.stdout:
            found = pattern.search(line)
            with self.lock:
                self.pushes += 1
                if found:
                    self.serials.add(found.group(1).upper())

    def seen(self):
        with self.lock:
            return len(self.serials)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def measure(service, client, units, window, period, start_limit, keep):
    root = tempfile.mkdtemp(prefix="qvbench-fleet.")
    units_file = os.path.join(root, "units.conf")
    with open(units_file, "w") as out:
        for place in range(1, units + 1):
            out.write("serial=%s bays=4 luns=1 used=25\n" % serial(place))
    environment = dict(os.environ, QVSERVICE_ROOT=root, QVSERVICE_SIMULATE=units_file)
    log = open(os.path.join(root, "service.log"), "w")
    process = subprocess.Popen([service], env=environment, stdout=log, stderr=subprocess.STDOUT)
    subscriber = None
    try:
        deadline = time.monotonic() + 60
        while True:
            if process.poll() is not None:
                raise RuntimeError("the service ended at start (see %s)" % log.name)
            answered = subprocess.run([client, "--timeout", "5", "command", "7"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL).returncode == 0
            if answered:
                break
            if time.monotonic() > deadline:
                raise RuntimeError("the service did not answer on 127.0.0.1:4502")
            time.sleep(0.5)
        subscriber = Subscriber(client)
        started = time.monotonic()
        while subscriber.seen() < units:
            if time.monotonic() - started > start_limit:
                raise RuntimeError("%d of %d units pushed within %d s" % (subscriber.seen(), units, start_limit))
            if process.poll() is not None:
                raise RuntimeError("the service ended")
            time.sleep(0.2)
        first_documents = time.monotonic() - started
        # One more period, so that the window holds only steady polls.
        time.sleep(period)
        cpu_start = processor_seconds(process.pid)
        wall_start = time.monotonic()
        pushes_start = subscriber.pushes
        time.sleep(window)
        cpu = processor_seconds(process.pid) - cpu_start
        wall = time.monotonic() - wall_start
        rss_kb, threads = status_fields(process.pid)
        return {
            "units": units,
            "cpu_pct": 100.0 * cpu / wall,
            "rss_kb": rss_kb,
            "threads": threads,
            "pushes": subscriber.pushes - pushes_start,
            "start_s": first_documents,
        }
    finally:
        if subscriber:
            subscriber.stop()
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        log.close()
        if keep:
            print("fleet: the root of %d units is kept: %s" % (units, root), file=sys.stderr)
        else:
            shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("service", help="the qvservice executable")
    parser.add_argument("client", help="the qvclient executable")
    parser.add_argument("--units", default="0,100,1000", help="the numbers of units, the floor (0) first")
    parser.add_argument("--window", type=float, default=30.0, help="seconds measured (default 30: six polls)")
    parser.add_argument("--period", type=float, default=5.0, help="the poll period waited before the window")
    parser.add_argument("--start-limit", type=float, default=300.0, help="seconds for every unit's first push")
    parser.add_argument("--keep", action="store_true", help="keep each run's root (traces)")
    parser.add_argument("--json", help="also write the figures to this file")
    arguments = parser.parse_args()
    counts = [int(text) for text in arguments.units.split(",")]

    lock_path = os.path.join(tempfile.gettempdir(), "qvservice-test-port-4502.lock")
    lock = os.open(lock_path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o600)
    rows = []
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for units in counts:
            rows.append(measure(arguments.service, arguments.client, units, arguments.window, arguments.period,
                                arguments.start_limit, arguments.keep))
            print("fleet: %(units)d units: %(cpu_pct).2f %% of one core, %(rss_kb)d KB, %(threads)d threads, "
                  "%(pushes)d pushes in the window, first pushes after %(start_s).1f s" % rows[-1], flush=True)
    finally:
        os.close(lock)

    floor = next((row for row in rows if row["units"] == 0), None)
    print()
    print("%8s %10s %12s %10s %9s %14s %16s" % ("units", "cpu %", "above floor", "rss (MB)", "threads",
                                              "KB per unit", "ms cpu per poll"))
    for row in rows:
        above = row["cpu_pct"] - floor["cpu_pct"] if floor else float("nan")
        per_unit = (row["rss_kb"] - floor["rss_kb"]) / row["units"] if floor and row["units"] else float("nan")
        # Processor time per unit's poll: the share above the floor over the
        # polls a second (one per unit and period).
        per_poll = above / 100.0 * arguments.period / row["units"] * 1000 if row["units"] else float("nan")
        row.update(cpu_above_floor_pct=above, rss_kb_per_unit=per_unit, cpu_ms_per_poll=per_poll)
        def shown(value, form):
            return "-" if value != value else form % value  # NaN: no figure

        print("%8d %10.2f %12s %10.1f %9d %14s %16s" % (row["units"], row["cpu_pct"], shown(above, "%.2f"),
                                                          row["rss_kb"] / 1024.0, row["threads"],
                                                          shown(per_unit, "%.1f"), shown(per_poll, "%.3f")))
    if arguments.json:
        with open(arguments.json, "w") as out:
            json.dump(rows, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
