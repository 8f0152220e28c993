#!/usr/bin/python3
"""The TCP kinds on loopback against a raw socket baseline and iperf3, in one run.

Bulk, unpaced, plain and TLS, 1 and 4 streams, fwd and rev: Gbit/s and CPU seconds per Gbit
(user+system of both processes) of tessal_tcp_bench's bulk mode, of its raw mode (blocking
send/recv, or SSL_write/SSL_read, on both ends, with the bulk loops' write and read sizes) and,
for plain transfers, of iperf3 at the same stream count, once with its default write size and
once with `-l` equal to the bulk write size. Every figure leaves out the first second (iperf3's
`-O 1`); every configuration runs 3 times with the order of the tools alternating, and the table
gives the median with [min, max]; the ratios are taken run by run, side by side, then the median.
Then the TCP echo RTT at 200 Hz (median, p99), plain and TLS, beside the UDP echo figure of
tessal_udp_echo_bench at the same rate, with the bound median(tcp) <= 1.1 x median(udp) + 50 us.

  bench/tcp_vs_iperf3.py [--seconds 5] [--runs 3] [--build build/bench] [--only plain|tls]

Installs Debian's iperf3 package when it is missing and builds the bench preset's targets.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

IPERF_PORT = 27201
OMIT_S = 1


def ensure_iperf3():
    if shutil.which("iperf3"):
        return
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(["apt-get", "install", "-y", "-qq", "iperf3"], check=True, env=env)


def build(build_dir, source_dir):
    if not os.path.isdir(build_dir):
        subprocess.run(["cmake", "--preset", "bench"], check=True, cwd=source_dir)
    subprocess.run(["cmake", "--build", build_dir, "-j", "3", "--target", "tessal_tcp_bench",
                    "tessal_udp_echo_bench"], check=True, cwd=source_dir)


def tessal(build_dir, *args):
    out = subprocess.run([os.path.join(build_dir, "bench", "tessal_tcp_bench"), *args],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def iperf3(streams, direction, seconds, length=None):
    server = subprocess.Popen(["iperf3", "-s", "-1", "-p", str(IPERF_PORT)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    try:
        args = ["iperf3", "-c", "127.0.0.1", "-p", str(IPERF_PORT), "-P", str(streams), "-t",
                str(seconds), "-O", str(OMIT_S), "-J"]
        if length:
            args += ["-l", str(length)]
        if direction == "rev":
            args.append("-R")
        result = json.loads(subprocess.run(args, check=True, capture_output=True,
                                           text=True).stdout)
    finally:
        server.wait(timeout=30)
    end = result["end"]
    bps = end["sum_received"]["bits_per_second"]
    gbit = bps * seconds / 1e9
    # iperf3 reports each process's user+system time as a share of the test's wall time.
    cpu = end["cpu_utilization_percent"]
    cpu_s = (cpu["host_total"] + cpu["remote_total"]) / 100.0 * seconds
    return {"gbps": bps / 1e9, "cpu_s_per_gbit": cpu_s / gbit}


def udp_echo(build_dir, seconds):
    out = subprocess.run([os.path.join(build_dir, "bench", "tessal_udp_echo_bench"), "--rate",
                          "200", "--tasks", "1", "--seconds", str(seconds)], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def spread(values):
    return f"{statistics.median(values):6.3f} [{min(values):.3f}, {max(values):.3f}]"


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def bulk_case(build_dir, tls, streams, direction, options):
    common = ["--streams", streams, "--direction", direction, "--tls", tls, "--seconds",
              str(options.seconds), "--omit", str(OMIT_S)]
    tools = ["tessal", "raw"]
    if tls == "0":
        tools += ["iperf3", "iperf3-l"]
    results = {tool: [] for tool in tools}
    write_bytes = None
    for run in range(options.runs):
        order = tools if run % 2 == 0 else list(reversed(tools))
        for tool in order:
            if tool == "tessal":
                result = tessal(build_dir, "--mode", "bulk", *common)
                write_bytes = result["write_bytes"]
            elif tool == "raw":
                result = tessal(build_dir, "--mode", "raw", *common)
                write_bytes = result["write_bytes"]
            elif tool == "iperf3":
                result = iperf3(int(streams), direction, options.seconds)
            else:
                # Sized after the bulk write, which the first run has reported by now.
                if write_bytes is None:
                    write_bytes = tessal(build_dir, "--mode", "raw", *common)["write_bytes"]
                result = iperf3(int(streams), direction, options.seconds, write_bytes)
            results[tool].append(result)
    name = f"{'tls  ' if tls == '1' else 'plain'} {streams} {direction}"
    lines = []
    for tool in tools:
        gbps = [r["gbps"] for r in results[tool]]
        cpu = [r["cpu_s_per_gbit"] for r in results[tool]]
        line = f"  {name} {tool:9s} Gbit/s {spread(gbps)}  s/Gbit {spread(cpu)}"
        if tool != "tessal":
            speed = [t["gbps"] / r["gbps"] for t, r in zip(results["tessal"], results[tool])]
            cost = [t["cpu_s_per_gbit"] / r["cpu_s_per_gbit"]
                    for t, r in zip(results["tessal"], results[tool])]
            line += f"  tessal/{tool}: speed x{spread(speed)} CPU/Gbit x{spread(cost)}"
        lines.append(line)
    return lines, write_bytes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--build", default="build/bench")
    parser.add_argument("--only", choices=["plain", "tls", "echo"])
    parser.add_argument("--no-build", action="store_true")
    options = parser.parse_args()
    source_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build_dir = os.path.join(source_dir, options.build)
    ensure_iperf3()
    if not options.no_build:
        build(build_dir, source_dir)
    print(f"bulk, unpaced, on loopback, {options.seconds} s after {OMIT_S} s omitted, "
          f"{options.runs} runs: median [min, max]; CPU = user+system of both processes")
    tls_set = {"plain": ("0",), "tls": ("1",), "echo": ()}.get(options.only, ("0", "1"))
    for tls in tls_set:
        for streams in ("1", "4"):
            for direction in ("fwd", "rev"):
                before = load()
                lines, write_bytes = bulk_case(build_dir, tls, streams, direction, options)
                print(f"  -- load {before} -> {load()}, write size {write_bytes} bytes")
                print("\n".join(lines), flush=True)
    if options.only in (None, "echo"):
        print(f"echo RTT at 200 Hz, 64 bytes (load {load()})")
        udp = udp_echo(build_dir, options.seconds)
        print(f"  udp_echo: median {udp['rtt_median_us']} us, p99 {udp['rtt_p99_us']} us over "
              f"{udp['answered']} replies")
        bound = 1.1 * udp["rtt_median_us"] + 50
        for tls in ("0", "1"):
            echo = tessal(build_dir, "--mode", "echo", "--rate", "200", "--tls", tls,
                          "--seconds", str(options.seconds))
            verdict = "within" if echo["rtt_median_us"] <= bound else "OVER"
            print(f"  tcp_echo {'tls' if tls == '1' else 'plain'}: median {echo['rtt_median_us']} "
                  f"us, p99 {echo['rtt_p99_us']} us over {echo['replies']} replies; "
                  f"{verdict} 1.1 x udp + 50 us = {bound:.1f} us", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
