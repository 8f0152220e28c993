#!/usr/bin/python3
"""UDP echo on loopback against irtt, in one run, with the same accounting for both.

Cases: 1 x 200 Hz, 16 x 200 Hz and 48 x 200 Hz (three agents' worth of line tasks; irtt as 48
clients), 64-byte packets, 20 s each by default; with --realtime-case also 16 x 200 Hz with the
probe's data-plane thread on SCHED_FIFO (the case meant for a loaded machine). The two tools' runs
alternate (tessal, irtt, tessal, irtt, ... for --rounds rounds) so that both see the same machine.

Each tool runs as a server process and a client process (tessal_udp_echo_bench --role listen /
--role dial; irtt server / one irtt client per task). Every figure is computed here, by the same
code for both, from the raw per-request times the clients write:
  - interval error: |interval - n * period| between consecutive sends of a task, n the number of
    deadlines between the two sends' deadlines (drift-free: a constant lateness costs nothing, a
    skipped deadline is counted once, below, not as an error of a period);
  - lateness: each send against the ideal schedule fixed by the task's first send, t0 + j * period,
    j the index of the deadline the send served: irtt's sequence number (it numbers every send of
    its schedule), and for tessal the rule of its schedule (the next deadline, or after a send late
    by a period or more the first deadline after it); a tool that drifts behind its schedule
    shows it here;
  - skipped deadlines: sum of (n - 1) over the intervals;
  - RTT median, p99, p99.9 of the answered requests;
  - CPU per task-second: the client process's whole CPU time (user + system, from the kernel's
    accounting of the waited child) per second of run and per task; the servers are not counted.

  bench/udp_echo_vs_irtt.py [--seconds 20] [--rounds 2] [--realtime-case] [--build build/bench]

Installs Debian's irtt package when it is missing and builds the bench preset's target. Prints the
machine's load average beside every case.
"""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

CASES = [(200, 1), (200, 16), (200, 48)]
SIZE = 64
IRTT_PORT = 27112


def ensure_irtt():
    if shutil.which("irtt"):
        return
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(["apt-get", "install", "-y", "-qq", "irtt"], check=True, env=env)


def build(build_dir, source_dir):
    if not os.path.isdir(build_dir):
        subprocess.run(["cmake", "--preset", "bench"], check=True, cwd=source_dir)
    subprocess.run(["cmake", "--build", build_dir, "-j", "3", "--target", "tessal_udp_echo_bench"],
                   check=True, cwd=source_dir)


def quantile(values, q):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * (len(ordered) - 1) + 0.5))]


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def skipping_schedule(sends_us, period_us):
    """The deadline index of each send of a fixed-rate schedule that skips the deadlines a late
    send overran (the probe's rule): on the grid of the first send, the deadline after a send is
    the next one, unless the send came a period or more late; then it is the first one after it."""
    t0 = sends_us[0]
    deadlines = [0]
    for send in sends_us[:-1]:
        due = deadlines[-1]
        late_periods = int((send - (t0 + due * period_us)) // period_us)
        deadlines.append(due + 1 + max(0, late_periods))
    return deadlines


class Samples:
    """The raw figures of one tool over all its runs of a case."""

    def __init__(self):
        self.interval_errors = []
        self.lateness = []
        self.rtts = []
        self.skipped = 0
        self.requests = 0
        self.answered = 0
        self.cpu = 0.0
        self.task_seconds = 0.0
        self.extra = []

    def add_task(self, sends_us, rtts_us, period_us, deadlines=None):
        """One task's send times (in order), the RTTs of its answered requests and, where the
        tool numbers its deadlines itself, each send's deadline index."""
        self.requests += len(sends_us)
        self.answered += len(rtts_us)
        self.rtts.extend(rtts_us)
        if not sends_us:
            return
        if deadlines is None:
            deadlines = skipping_schedule(sends_us, period_us)
        t0 = sends_us[0]
        for k, send in enumerate(sends_us):
            self.lateness.append(send - (t0 + (deadlines[k] - deadlines[0]) * period_us))
            if k == 0:
                continue
            periods = deadlines[k] - deadlines[k - 1]
            self.interval_errors.append(abs(send - sends_us[k - 1] - periods * period_us))
            self.skipped += max(0, periods - 1)

    def row(self):
        return {
            "interval error median (us)": quantile(self.interval_errors, 0.5),
            "interval error p99 (us)": quantile(self.interval_errors, 0.99),
            "lateness median (us)": quantile(self.lateness, 0.5),
            "lateness p99 (us)": quantile(self.lateness, 0.99),
            "skipped deadlines": self.skipped,
            "RTT median (us)": quantile(self.rtts, 0.5),
            "RTT p99 (us)": quantile(self.rtts, 0.99),
            "RTT p99.9 (us)": quantile(self.rtts, 0.999),
            "CPU per task-second": self.cpu / self.task_seconds if self.task_seconds else 0.0,
        }


def run_irtt(samples, rate, tasks, seconds, keep):
    interval_ms = 1000.0 / rate
    period_us = 1e6 / rate
    server = subprocess.Popen(["irtt", "server", "-i", "0", "-b", f"127.0.0.1:{IRTT_PORT}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    try:
        with tempfile.TemporaryDirectory() as tmp:
            outputs = [os.path.join(tmp, f"client{i}.json") for i in range(tasks)]
            cpu_before = children_cpu()
            clients = [
                subprocess.Popen(["irtt", "client", "-Q", "-i", f"{interval_ms}ms", "-d",
                                  f"{seconds}s", "-l", str(SIZE), "--wait=200ms", "-o", out,
                                  f"127.0.0.1:{IRTT_PORT}"])
                for out in outputs
            ]
            for client in clients:
                client.wait()
            samples.cpu += children_cpu() - cpu_before
            samples.task_seconds += seconds * tasks
            for out in outputs:
                with open(out) as f:
                    data = json.load(f)
                sends = []
                seqnos = []
                rtts = []
                for trip in data.get("round_trips", []):
                    sends.append(trip["timestamps"]["client"]["send"]["monotonic"] / 1000.0)
                    # irtt numbers every send of its schedule: the deadline it served.
                    seqnos.append(trip["seqno"])
                    rtt = trip.get("delay", {}).get("rtt")
                    if trip.get("lost") == "false" and rtt is not None:
                        rtts.append(rtt / 1000.0)
                samples.add_task(sends, rtts, period_us, seqnos)
                if keep:
                    shutil.copy(out, os.path.join(keep, f"irtt-{tasks}-{len(samples.extra)}-"
                                                        f"{os.path.basename(out)}"))
            samples.extra.append({})
    finally:
        server.terminate()
        server.wait()


def run_ours(samples, binary, rate, tasks, seconds, realtime, keep):
    period_us = 1e6 / rate
    server = subprocess.Popen([binary, "--role", "listen", "--tasks", str(tasks), "--size",
                               str(SIZE), "--rate", str(rate)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = json.loads(server.stdout.readline())["port"]
        with tempfile.TemporaryDirectory() as tmp:
            dump = os.path.join(tmp, "dump.json")
            cpu_before = children_cpu()
            result = subprocess.run([binary, "--role", "dial", "--port", str(port), "--rate",
                                     str(rate), "--tasks", str(tasks), "--seconds", str(seconds),
                                     "--size", str(SIZE), "--dump", dump, "--realtime",
                                     "1" if realtime else "0"],
                                    check=True, capture_output=True, text=True)
            samples.cpu += children_cpu() - cpu_before
            samples.task_seconds += seconds * tasks
            with open(dump) as f:
                data = json.load(f)
            if keep:
                shutil.copy(dump, os.path.join(keep, f"tessal-{tasks}-{len(samples.extra)}"
                                                     f"{'-rt' if realtime else ''}.json"))
        for task in data["tasks"]:
            rtts = [t4 - t1 for t1, t4 in zip(task["t1"], task["t4"]) if t4 >= 0]
            samples.add_task(task["t1"], rtts, period_us)
        samples.extra.append(json.loads(result.stdout.strip().splitlines()[-1]))
    finally:
        server.stdin.close()
        server.terminate()
        server.wait()


def ratio(ours, theirs):
    return ours / theirs if theirs else float("inf")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--realtime-case", action="store_true")
    parser.add_argument("--only", default="", help="cases to run, e.g. 16,48 (task counts)")
    parser.add_argument("--build", default="build/bench")
    parser.add_argument("--keep", default="", help="a directory to keep the raw times in")
    args = parser.parse_args()
    source_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build_dir = os.path.join(source_dir, args.build)
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    ensure_irtt()
    build(build_dir, source_dir)
    binary = os.path.join(build_dir, "bench", "tessal_udp_echo_bench")
    cases = [(rate, tasks, False) for rate, tasks in CASES]
    if args.realtime_case:
        cases.append((200, 16, True))
    if args.only:
        wanted = {int(t) for t in args.only.split(",")}
        cases = [c for c in cases if c[1] in wanted]
    version = subprocess.run(["irtt", "version"], capture_output=True, text=True).stdout
    print(f"{os.cpu_count()} cpus; {version.splitlines()[0] if version else 'irtt'}")
    for rate, tasks, realtime in cases:
        ours = Samples()
        theirs = Samples()
        loads = [os.getloadavg()[0]]
        for _ in range(args.rounds):
            run_ours(ours, binary, rate, tasks, args.seconds, realtime, args.keep)
            loads.append(os.getloadavg()[0])
            run_irtt(theirs, rate, tasks, args.seconds, args.keep)
            loads.append(os.getloadavg()[0])
        label = " (tessal's data-plane thread on SCHED_FIFO)" if realtime else ""
        print(f"\n{tasks} x {rate} Hz{label}, {SIZE} bytes, {args.rounds} x {args.seconds:g} s "
              f"per tool, interleaved; 1-min load average {min(loads):.1f}..{max(loads):.1f}")
        print(f"  {'':28}{'tessal':>12}{'irtt':>12}{'ratio':>8}")
        mine = ours.row()
        other = theirs.row()
        for key in mine:
            print(f"  {key:28}{mine[key]:12.4g}{other[key]:12.4g}"
                  f"{ratio(mine[key], other[key]):8.2f}")
        print(f"  {'answered / requests':28}{ours.answered:>6}/{ours.requests:<6}"
              f"{theirs.answered:>6}/{theirs.requests:<6}")
        for extra in ours.extra:
            print(f"  tessal run: data-plane thread {100 * extra['dataplane_core_share']:.1f} % of "
                  f"a core, spin {100 * extra['spin_core_share']:.2f} % of a core, "
                  f"{extra['sends']} sends, {extra['batches']} sendmmsg batches "
                  f"({extra['batched_sends']} datagrams), {extra['unspun_deadlines']} deadlines "
                  f"slept to, wake-up late median {extra['wake_late_median_us']} us p99 "
                  f"{extra['wake_late_p99_us']} us, margin {extra['spin_margin_us']} us, "
                  f"realtime {extra['realtime']} (error {extra['realtime_error']})")
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
