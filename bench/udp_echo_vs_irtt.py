#!/usr/bin/python3
"""UDP echo on loopback against irtt, in one run.

For each case (one task at 100 Hz, one at 200 Hz, 16 tasks at 200 Hz; 64-byte packets; 20 s by
default) runs tessal_udp_echo_bench and then irtt (a server with `-i 0` so that it accepts
intervals under 10 ms, and one client per task at the same interval and size), and prints for
both the RTT median and p99, the pacing error of every send against its ideal schedule (median,
p99) and the client side's CPU time per task-second, with the ratios.

  bench/udp_echo_vs_irtt.py [--seconds 20] [--build build/bench]

Installs Debian's irtt package when it is missing and builds the bench preset's target.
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

CASES = [(100, 1), (200, 1), (200, 16)]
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
        return 0.0
    ordered = sorted(values)
    return ordered[int(q * (len(ordered) - 1))]


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def pacing_errors(sends_us, period_us):
    """Each send against the grid of its task, as tessal_udp_echo_bench measures its own."""
    if not sends_us:
        return []
    offsets = []
    for t in sends_us:
        d = (t - sends_us[0]) % period_us
        if d > period_us / 2:
            d -= period_us
        offsets.append(d)
    ordered = sorted(offsets)
    typical = ordered[len(ordered) // 2]
    grid = next(d for d in ordered if d >= typical - 100.0)
    errors = []
    for d in offsets:
        e = d - grid
        if e < 0:
            e += period_us
        errors.append(e)
    return errors


def run_irtt(rate, tasks, seconds):
    interval_ms = 1000.0 / rate
    server = subprocess.Popen(["irtt", "server", "-i", "0", "-b", f"127.0.0.1:{IRTT_PORT}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    try:
        with tempfile.TemporaryDirectory() as tmp:
            outputs = [os.path.join(tmp, f"client{i}.json") for i in range(tasks)]
            cpu_before = children_cpu()
            wall_before = time.monotonic()
            clients = [
                subprocess.Popen(["irtt", "client", "-Q", "-i", f"{interval_ms}ms", "-d",
                                  f"{seconds}s", "-l", str(SIZE), "--wait=200ms", "-o", out,
                                  f"127.0.0.1:{IRTT_PORT}"])
                for out in outputs
            ]
            for client in clients:
                client.wait()
            wall = time.monotonic() - wall_before
            cpu = children_cpu() - cpu_before
            rtts = []
            pacing = []
            requests = 0
            answered = 0
            for out in outputs:
                with open(out) as f:
                    data = json.load(f)
                sends = []
                for trip in data.get("round_trips", []):
                    requests += 1
                    send = trip["timestamps"]["client"]["send"]["monotonic"] / 1000.0
                    sends.append(send)
                    rtt = trip.get("delay", {}).get("rtt")
                    if trip.get("lost") == "false" and rtt is not None:
                        answered += 1
                        rtts.append(rtt / 1000.0)
                pacing.extend(pacing_errors(sends, 1e6 / rate))
    finally:
        server.terminate()
        server.wait()
    return {
        "requests": requests,
        "answered": answered,
        "rtt_median_us": quantile(rtts, 0.5),
        "rtt_p99_us": quantile(rtts, 0.99),
        "pacing_median_us": quantile(pacing, 0.5),
        "pacing_p99_us": quantile(pacing, 0.99),
        "cpu_per_task_second": cpu / (wall * tasks),
    }


def run_ours(binary, rate, tasks, seconds):
    result = subprocess.run([binary, "--rate", str(rate), "--tasks", str(tasks), "--seconds",
                             str(seconds), "--size", str(SIZE)],
                            check=True, capture_output=True, text=True)
    return json.loads(result.stdout.strip().splitlines()[-1])


def ratio(ours, theirs):
    return ours / theirs if theirs else float("inf")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--build", default="build/bench")
    args = parser.parse_args()
    source_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build_dir = os.path.join(source_dir, args.build)
    ensure_irtt()
    build(build_dir, source_dir)
    binary = os.path.join(build_dir, "bench", "tessal_udp_echo_bench")
    print(f"load average before: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cpus")
    for rate, tasks in CASES:
        ours = run_ours(binary, rate, tasks, args.seconds)
        theirs = run_irtt(rate, tasks, args.seconds)
        print(f"\n{tasks} x {rate} Hz, {SIZE} bytes, {args.seconds:g} s "
              f"(load {os.getloadavg()[0]:.1f})")
        print(f"  {'':24}{'tessal':>12}{'irtt':>12}{'ratio':>8}")
        for key, label in [("rtt_median_us", "RTT median (us)"), ("rtt_p99_us", "RTT p99 (us)"),
                           ("pacing_median_us", "pacing median (us)"),
                           ("pacing_p99_us", "pacing p99 (us)"),
                           ("cpu_per_task_second", "CPU per task-second")]:
            print(f"  {label:24}{ours[key]:12.4g}{theirs[key]:12.4g}"
                  f"{ratio(ours[key], theirs[key]):8.2f}")
        print(f"  {'answered / requests':24}{ours['answered']:>6}/{ours['requests']:<6}"
              f"{theirs['answered']:>6}/{theirs['requests']:<6}")
        print(f"  tessal: skipped deadlines {ours['skipped_deadlines']}, data-plane wake-up late "
              f"median {ours['wake_late_median_us']} us, p99 {ours['wake_late_p99_us']} us, "
              f"spin margin {ours['spin_margin_us']} us")
    return 0


if __name__ == "__main__":
    sys.exit(main())
