#!/usr/bin/python3
"""The TCP kinds on loopback against a raw socket baseline and iperf3, in one run.

Bulk, unpaced, plain and TLS, 1 and 4 streams, fwd and rev (10 s each by default): Gbit/s and
the probe side's CPU seconds per Gbit of tessal_tcp_bench's bulk mode, of its raw mode
(blocking send/recv, or SSL_write/SSL_read) and, for plain transfers, of iperf3 at the same
stream count, with the ratios. Then the TCP echo RTT at 200 Hz (median, p99), plain and TLS,
beside the UDP echo figure of tessal_udp_echo_bench at the same rate.

  bench/tcp_vs_iperf3.py [--seconds 10] [--build build/bench]

Installs Debian's iperf3 package when it is missing and builds the bench preset's targets.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time

IPERF_PORT = 27201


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


def iperf3(streams, direction, seconds):
    server = subprocess.Popen(["iperf3", "-s", "-1", "-p", str(IPERF_PORT)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    try:
        args = ["iperf3", "-c", "127.0.0.1", "-p", str(IPERF_PORT), "-P", str(streams), "-t",
                str(seconds), "-J"]
        if direction == "rev":
            args.append("-R")
        result = json.loads(subprocess.run(args, check=True, capture_output=True,
                                           text=True).stdout)
    finally:
        server.wait(timeout=30)
    end = result["end"]
    bps = end["sum_received"]["bits_per_second"]
    gbit = bps * seconds / 1e9
    cpu_s = end["cpu_utilization_percent"]["host_total"] / 100.0 * seconds
    return {"gbps": bps / 1e9, "cpu_s_per_gbit": cpu_s / gbit}


def udp_echo(build_dir, seconds):
    out = subprocess.run([os.path.join(build_dir, "bench", "tessal_udp_echo_bench"), "--rate",
                          "200", "--tasks", "1", "--seconds", str(seconds)], check=True,
                         capture_output=True, text=True).stdout
    return out.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--build", default="build/bench")
    options = parser.parse_args()
    source_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build_dir = os.path.join(source_dir, options.build)
    ensure_iperf3()
    build(build_dir, source_dir)
    seconds = str(options.seconds)
    print("bulk, unpaced, on loopback: Gbit/s and probe CPU s per Gbit")
    for tls in ("0", "1"):
        for streams in ("1", "4"):
            for direction in ("fwd", "rev"):
                common = ["--streams", streams, "--direction", direction, "--tls", tls,
                          "--seconds", seconds]
                ours = tessal(build_dir, "--mode", "bulk", *common)
                raw = tessal(build_dir, "--mode", "raw", *common)
                line = (f"  {'tls  ' if tls == '1' else 'plain'} {streams} stream(s) {direction}: "
                        f"tessal {ours['gbps']:7.2f} Gbit/s {ours['cpu_s_per_gbit']:.3f} s/Gbit | "
                        f"raw {raw['gbps']:7.2f} Gbit/s {raw['cpu_s_per_gbit']:.3f} s/Gbit | "
                        f"x{ours['gbps'] / raw['gbps']:.2f} of raw")
                if tls == "0":
                    ip = iperf3(int(streams), direction, options.seconds)
                    line += (f" | iperf3 {ip['gbps']:7.2f} Gbit/s {ip['cpu_s_per_gbit']:.3f} s/Gbit"
                             f" | x{ours['gbps'] / ip['gbps']:.2f} of iperf3, CPU/Gbit "
                             f"x{ours['cpu_s_per_gbit'] / ip['cpu_s_per_gbit']:.2f}")
                print(line, flush=True)
    print("echo RTT at 200 Hz, 64 bytes")
    for tls in ("0", "1"):
        echo = tessal(build_dir, "--mode", "echo", "--rate", "200", "--tls", tls, "--seconds",
                      seconds)
        print(f"  tcp_echo {'tls' if tls == '1' else 'plain'}: median {echo['rtt_median_us']} us, "
              f"p99 {echo['rtt_p99_us']} us over {echo['replies']} replies", flush=True)
    print("  udp_echo (tessal_udp_echo_bench, 1 task at 200 Hz):")
    print("    " + udp_echo(build_dir, options.seconds).replace("\n", "\n    "))
    return 0


if __name__ == "__main__":
    sys.exit(main())
