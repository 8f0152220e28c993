#!/usr/bin/python3
"""The cases of the accuracy testbed; run.sh makes the namespaces, starts this and removes them.

The probe runs in accuracy-probe, the test agent (driven through its --accuracy commands) and the
peer tools' servers in accuracy-agent, the path emulator in accuracy-path. Per case the emulator
is started with the case's delay and loss; the probe's phase runs, then the peer tool on the same
path; the emulator's log then gives each packet's truth: a loss is a frame it dropped, a round
trip as the host saw it on its wire is the time from the request's arrival at the emulator to the
reply's departure towards the host, and the rest of a tool's round trip is the tool's own share.
All stamps are CLOCK_MONOTONIC (the probe's and the agent's clocks are the host's), irtt's wall
stamps are mapped with the emulator's reading of CLOCK_REALTIME - CLOCK_MONOTONIC.
"""

import argparse
import bisect
import json
import os
import select
import signal
import socket
import subprocess
import sys
import time

NS_PROBE, NS_PATH, NS_AGENT = "accuracy-probe", "accuracy-path", "accuracy-agent"
PROBE_IP, AGENT_IP = "10.77.1.1", "10.77.1.2"
CONTROL_PORT, IRTT_PORT, IPERF_PORT, CONNECT_PEER_PORT = 7700, 2112, 5201, 7801
ECHO_SIZE = 64
START_DELAY_US = 5000


def netns(ns, *argv):
    return ["ip", "netns", "exec", ns, *argv]


def quantile(values, q):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[int(q * (len(ordered) - 1))]


def median(values):
    return quantile(values, 0.5)


def load():
    return f"load {os.getloadavg()[0]:.1f}/{os.getloadavg()[1]:.1f}/{os.getloadavg()[2]:.1f}"


class Failure(Exception):
    pass


class LineReader:
    """Lines of a child's pipe with a bound on every wait."""

    def __init__(self, stream):
        self.stream = stream
        self.buffer = b""

    def readline(self, bound):
        end = time.monotonic() + bound
        while b"\n" not in self.buffer:
            left = end - time.monotonic()
            if left <= 0:
                raise Failure("timed out waiting for a line")
            ready, _, _ = select.select([self.stream], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.stream.fileno(), 65536)
            if not chunk:
                raise Failure("the child closed its output")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode(errors="replace")


def realtime_prefix():
    """Real-time priority for the emulator, so the host's load does not become the path's jitter;
    nothing where the scheduler refuses it (a container without the capability)."""
    try:
        subprocess.run(["chrt", "-f", "50", "true"], check=True, capture_output=True, timeout=10)
        return ["chrt", "-f", "50"]
    except (OSError, subprocess.SubprocessError):
        print("accuracy: the emulator runs without real-time priority")
        return []


REALTIME = []


class Emulator:
    def __init__(self, binary, work):
        self.binary = binary
        self.work = work
        self.process = None
        self.count = 0

    def start(self, delay_us, loss_ab, loss_ba, seed):
        self.count += 1
        self.delay_us = delay_us
        self.log = os.path.join(self.work, f"emu{self.count}.log")
        self.process = subprocess.Popen(
            netns(NS_PATH, *REALTIME, self.binary, "acc-m0", "acc-m1", str(delay_us),
                  str(loss_ab), str(loss_ba), str(seed), self.log),
            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = LineReader(self.process.stderr).readline(10)
        if "ready" not in line:
            raise Failure("the emulator did not start: " + line)
        self.realtime_minus_mono = int(line.split("realtime_minus_mono=")[1].split()[0])
        time.sleep(0.2)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(5)
            raise Failure("the emulator did not stop")
        frames = []
        with open(self.log) as f:
            for line in f:
                d, arr, dep, length, proto, sport, dport, info = line.rstrip("\n").split(" ", 7)
                frames.append((d, int(arr), int(dep), int(length), int(proto), int(sport),
                               int(dport), info))
        return frames


def own_error(frames, delay_us):
    """The emulator's own added time per forwarded frame, in microseconds."""
    errors = [(dep - arr) / 1000.0 - delay_us for d, arr, dep, *_ in frames if dep >= 0]
    return median(errors), quantile(errors, 0.99)


def tessal_header(info):
    try:
        b = bytes.fromhex(info)
    except ValueError:
        return None
    if len(b) < 20 or b[0:3] != b"\x53\x54\x01":
        return None
    return b[3], int.from_bytes(b[12:16], "little"), int.from_bytes(b[16:20], "little")


class Testbed:
    def __init__(self, args):
        self.args = args
        self.work = args.work
        self.emulator = Emulator(args.emulator, args.work)
        self.rows_path = os.path.join(self.work, "rows.jsonl")
        self.children = []

    def spawn(self, argv, **kwargs):
        process = subprocess.Popen(argv, **kwargs)
        self.children.append(process)
        return process

    def start(self):
        probe_json = os.path.join(self.work, "probe.json")
        self.agent = self.spawn(
            netns(NS_AGENT, self.args.agent, "--probe-json", probe_json, "--create", "--address",
                  AGENT_IP, "--port", str(CONTROL_PORT), "--accuracy", self.rows_path),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=open(os.path.join(self.work, "agent.log"), "w"))
        self.agent_out = LineReader(self.agent.stdout)
        line = self.agent_out.readline(30)
        if "listening" not in line:
            raise Failure("the agent did not start: " + line)
        # The probe's own rate cap above the fastest bulk case.
        with open(probe_json) as f:
            config = json.load(f)
        config.setdefault("limits", {})["max_test_mbps"] = 1000.0
        with open(probe_json, "w") as f:
            json.dump(config, f)
        # The emulator must carry the control connection before the probe dials; the session's
        # first clock rounds run over it, so its log gives their legs.
        self.emulator.start(START_DELAY_US, 0, 0, 1)
        self.probe = self.spawn(netns(NS_PROBE, self.args.probe, "--config", probe_json),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(self.work, "probe.log"), "w"))
        while True:
            line = self.agent_out.readline(60)
            if line == "ready":
                break
            if line.startswith("failed"):
                raise Failure("no probe session: " + line)
        time.sleep(1)  # the start rounds are over before the session is up, the log ends later
        self.start_frames = self.emulator.stop()

    def stop(self):
        for child in reversed(self.children):
            if child.poll() is None:
                child.send_signal(signal.SIGTERM)
        for child in reversed(self.children):
            try:
                child.wait(10)
            except subprocess.TimeoutExpired:
                child.kill()

    def phase(self, name, kind, seconds, params):
        self.agent.stdin.write(f"phase {name} {kind} {seconds} {json.dumps(params)}\n".encode())
        self.agent.stdin.flush()
        while True:
            line = self.agent_out.readline(seconds + 60)
            words = line.split()
            if len(words) >= 2 and words[1] == name and words[0] in ("done", "failed"):
                break
        if words[0] != "done":
            raise Failure(line)
        stream = int(line.split("stream=")[1].split()[0])
        chunks = []
        with open(self.rows_path) as f:
            for row in f:
                chunk = json.loads(row)
                if chunk["case"] != name:
                    continue
                if "clock_rounds" in chunk:
                    self.clock_rounds = chunk["clock_rounds"]
                else:
                    chunks.append(chunk)
        return stream, chunks


def columns(chunks, stream_name):
    out = {}
    for chunk in chunks:
        stream = chunk["streams"].get(stream_name)
        if not stream:
            continue
        for name, values in stream.items():
            out.setdefault(name, []).extend(values)
    return out


def offsets(chunks):
    return [c["offset_us"] for c in chunks if "offset_us" in c]


# ---- echo ----

def echo_truth(frames, stream):
    """Per sequence number: request arrival, whether it was dropped, reply departure."""
    requests, replies = {}, {}
    for d, arr, dep, _, proto, _, _, info in frames:
        if proto != 17:
            continue
        header = tessal_header(info)
        if not header or header[1] != stream:
            continue
        kind, _, seq = header
        if d == "ab" and kind == 1:
            requests[seq] = (arr, dep)
        elif d == "ba" and kind == 2:
            replies[seq] = (arr, dep)
    return requests, replies


def probe_echo(chunks, frames, stream):
    msg = columns(chunks, "msg")
    requests, replies = echo_truth(frames, stream)
    rows = list(zip(msg.get("seq", []), msg.get("t1", []), msg.get("t4", [])))
    truth_lost = false_lost = missed = unseen = 0
    share, send_leg, receive_leg, rtt, truth_rtt = [], [], [], [], []
    for seq, t1, t4 in rows:
        request = requests.get(seq)
        reply = replies.get(seq)
        if request is None:
            unseen += 1
            continue
        delivered = request[1] >= 0 and reply is not None and reply[1] >= 0
        if not delivered:
            truth_lost += 1
        if t4 is None and delivered:
            false_lost += 1
        if t4 is not None and not delivered:
            missed += 1
        if t4 is not None and delivered:
            wire = (reply[1] - request[0]) / 1000.0
            truth_rtt.append(wire)
            rtt.append(t4 - t1)
            share.append(t4 - t1 - wire)
            send_leg.append(request[0] / 1000.0 - t1)
            receive_leg.append(t4 - reply[1] / 1000.0)
    return {
        "rows": len(rows), "lost": sum(1 for r in rows if r[2] is None), "truth_lost": truth_lost,
        "false_lost": false_lost, "missed": missed, "unseen": unseen, "rtt": rtt,
        "truth_rtt": truth_rtt, "share": share, "send_leg": send_leg, "receive_leg": receive_leg,
    }


def run_irtt(seconds, rate, work, name):
    out = os.path.join(work, f"irtt-{name}.json")
    subprocess.run(netns(NS_PROBE, "irtt", "client", "-Q", "-i", f"{1000.0 / rate}ms", "-d",
                         f"{seconds}s", "-l", str(ECHO_SIZE), "--wait=300ms", "-o", out,
                         f"{AGENT_IP}:{IRTT_PORT}"),
                   check=True, timeout=seconds + 30, stdout=subprocess.DEVNULL)
    with open(out) as f:
        return json.load(f)


def irtt_echo(data, frames, realtime_minus_mono):
    up = [(arr, dep) for d, arr, dep, _, proto, _, dport, _ in frames
          if d == "ab" and proto == 17 and dport == IRTT_PORT]
    down = [(arr, dep) for d, arr, dep, _, proto, sport, _, _ in frames
            if d == "ba" and proto == 17 and sport == IRTT_PORT]
    up_arrivals = [a for a, _ in up]
    down_departures = sorted(dep for _, dep in down if dep >= 0)
    dropped = sum(1 for _, dep in up + down if dep < 0)
    lost = share = None
    trips = data.get("round_trips", [])
    lost = sum(1 for t in trips if t.get("lost") != "false")
    share, rtt, truth_rtt = [], [], []
    for trip in trips:
        if trip.get("lost") != "false":
            continue
        client = trip["timestamps"]["client"]
        send = client["send"]["wall"] - realtime_minus_mono
        receive = client["receive"]["wall"] - realtime_minus_mono
        i = bisect.bisect_left(up_arrivals, send - 50_000)
        j = bisect.bisect_right(down_departures, receive + 50_000) - 1
        if i >= len(up) or j < 0 or up[i][0] - send > 2_000_000 or receive - down_departures[j] > 2_000_000:
            continue
        wire = (down_departures[j] - up[i][0]) / 1000.0
        truth_rtt.append(wire)
        rtt.append((receive - send) / 1000.0)
        share.append((receive - send) / 1000.0 - wire)
    return {"rows": len(trips), "lost": lost, "truth_lost": dropped, "share": share, "rtt": rtt,
            "truth_rtt": truth_rtt}


def fmt(value, digits=1):
    if value is None:
        return "-"
    if isinstance(value, int):
        return str(value)
    return f"{value:.{digits}f}"


def table(title, rows):
    """Rows of (label, truth, probe, peer) or (label, truth, probe, peer, the peer's own truth):
    each tool is held against the truth of its own packets."""
    print(f"\n{title}  ({load()})")
    print(f"  {'':30}{'truth':>11}{'probe':>11}{'probe err':>11}{'peer truth':>11}{'peer':>11}"
          f"{'peer err':>11}")
    for row in rows:
        label, truth, probe, peer = row[:4]
        peer_truth = row[4] if len(row) > 4 else (truth if peer is not None else None)
        err = lambda v, t: None if v is None or t is None else v - t
        print(f"  {label:30}{fmt(truth):>11}{fmt(probe):>11}{fmt(err(probe, truth)):>11}"
              f"{fmt(peer_truth):>11}{fmt(peer):>11}{fmt(err(peer, peer_truth)):>11}")
    sys.stdout.flush()


def echo_case(bed, name, rate, delay_us, loss, seconds, seed, with_peer):
    bed.emulator.start(delay_us, loss, loss, seed)
    stream, chunks = bed.phase(name, "udp_echo", seconds, {"rate_hz": rate, "size": ECHO_SIZE})
    irtt = run_irtt(seconds, rate, bed.work, name) if with_peer else None
    frames = bed.emulator.stop()
    ours = probe_echo(chunks, frames, stream)
    theirs = irtt_echo(irtt, frames, bed.emulator.realtime_minus_mono) if irtt else None
    emu_median, emu_p99 = own_error(frames, delay_us)
    peer = lambda key, f: f(theirs[key]) if theirs else None
    table(f"echo {name}: {rate} Hz, D = {delay_us / 1000:g} ms, loss {loss * 100:g} %, "
          f"{seconds} s; emulator's own error median {fmt(emu_median)} us, p99 {fmt(emu_p99)} us",
          [("rows", ours["rows"], ours["rows"], peer("rows", int), peer("rows", int)),
           ("lost rows", ours["truth_lost"], ours["lost"], peer("lost", int),
            peer("truth_lost", int)),
           ("false loss (reply delivered)", 0, ours["false_lost"], None),
           ("requests never on the path", 0, ours["unseen"], None),
           ("RTT median (us)", median(ours["truth_rtt"]), median(ours["rtt"]), peer("rtt", median),
            peer("truth_rtt", median)),
           ("own share median (us)", 0.0, median(ours["share"]), peer("share", median)),
           ("own share p99 (us)", 0.0, quantile(ours["share"], 0.99),
            peer("share", lambda v: quantile(v, 0.99))),
           ("send leg median (us)", 0.0, median(ours["send_leg"]), None),
           ("receive leg median (us)", 0.0, median(ours["receive_leg"]), None),
           ("clock offset median (us)", 0.0, median(offsets(chunks)), None)])
    return {"false_lost": ours["false_lost"], "missed": ours["missed"], "unseen": ours["unseen"],
            "share": ours["share"], "peer_share": theirs["share"] if theirs else [],
            "offsets": offsets(chunks), "chunks": chunks}


# ---- clock ----

def clock_case(bed, chunks):
    """The legs of the session's first clock rounds, from the emulator's log of the control
    connection and the rounds the agent answered: t0 to the request on the wire (the probe's
    send leg), the wire to the agent's reading and back to the wire (the agent's legs); the
    probe's receive leg follows from the offset its estimator chose: offset = ((probe send -
    probe receive) + (agent receive - agent send)) / 2 when both clocks are the host's."""
    def payload(info):
        return int(info.split("p=")[1]) if "p=" in info else 0
    up = sorted((arr, dep) for d, arr, dep, _, proto, _, dport, info in bed.start_frames
                if d == "ab" and proto == 6 and dport == CONTROL_PORT and payload(info) > 0)
    down = sorted((arr, dep) for d, arr, dep, _, proto, sport, _, info in bed.start_frames
                  if d == "ba" and proto == 6 and sport == CONTROL_PORT and payload(info) > 0)
    up_arr = [a for a, _ in up]
    down_arr = [a for a, _ in down]
    probe_send, agent_receive, agent_send = [], [], []
    for t0, agent in getattr(bed, "clock_rounds", []):
        i = bisect.bisect_left(up_arr, t0 * 1000)
        j = bisect.bisect_left(down_arr, agent * 1000)
        if i >= len(up) or j >= len(down) or up[i][0] - t0 * 1000 > 5_000_000:
            continue
        if down[j][0] - agent * 1000 > 5_000_000 or up[i][1] < 0:
            continue
        probe_send.append(up[i][0] / 1000 - t0)
        agent_receive.append(agent - up[i][1] / 1000)
        agent_send.append(down[j][0] / 1000 - agent)
    offset = median(offsets(chunks))
    agent_part = None
    probe_part = probe_receive = None
    if probe_send and offset is not None:
        agent_part = (median(agent_receive) - median(agent_send)) / 2
        probe_part = offset - agent_part
        probe_receive = median(probe_send) - 2 * probe_part
    table(f"clock rounds at session start: {len(probe_send)} rounds over D = "
          f"{START_DELAY_US / 1000:g} ms (true offset 0: one host clock)",
          [("offset error (us)", 0.0, offset, None),
           ("  of it the probe's legs (us)", 0.0, probe_part, None),
           ("  of it the agent's legs (us)", 0.0, agent_part, None),
           ("probe: t0 to the wire (us)", 0.0, median(probe_send), None),
           ("probe: wire to t1 (us)", 0.0, probe_receive, None),
           ("agent: wire to its reading (us)", 0.0, median(agent_receive), None),
           ("agent: its reading to the wire", 0.0, median(agent_send), None)])
    return probe_part


# ---- train ----

def train_case(bed, name, delay_us, loss, seed):
    bed.emulator.start(delay_us, loss, loss, seed)
    stream, chunks = bed.phase(name, "udp_train", 3,
                               {"mbps": 10.0, "size": 1000, "duration_s": 2, "direction": "rev"})
    frames = bed.emulator.stop()
    delivered = set()
    dropped = 0
    for d, _, dep, _, proto, _, _, info in frames:
        header = tessal_header(info) if proto == 17 else None
        if d == "ba" and header and header[0] == 3 and header[1] == stream:
            if dep >= 0:
                delivered.add(header[2])
            else:
                dropped += 1
    got = set(v for v in columns(chunks, "pkt").get("seq", []) if v is not None)
    missing = len(delivered - got)
    extra = len(got - delivered)
    emu_median, emu_p99 = own_error(frames, delay_us)
    table(f"train {name}: 10 Mbit/s, 1000 B, 2 s, D = {delay_us / 1000:g} ms, loss {loss * 100:g} %;"
          f" emulator's own error median {fmt(emu_median)} us",
          [("packets delivered", len(delivered), len(got), None),
           ("packets dropped by the path", dropped, None, None),
           ("delivered but no row", 0, missing, None),
           ("row but not delivered", 0, extra, None),
           ("clock offset median (us)", 0.0, median(offsets(chunks)), None)])
    return {"missing": missing, "extra": extra, "rows": len(got)}


# ---- connect ----

def syn_rtts(frames, port):
    """SYN arrival from the host to SYN-ACK departure towards it, per connection, in us."""
    syns = {}
    out = []
    for d, arr, dep, _, proto, sport, dport, info in frames:
        if proto != 6:
            continue
        if d == "ab" and dport == port and info.startswith("f=02"):
            syns[sport] = arr
        elif d == "ba" and sport == port and info.startswith("f=12") and dport in syns:
            out.append((dep - syns.pop(dport)) / 1000.0)
    return out


def connect_case(bed, name, delay_us, seed):
    listener = bed.spawn(netns(NS_AGENT, "/usr/bin/python3", "-c",
                               "import socket,time\n"
                               "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                               f"s.bind(('{AGENT_IP}', {CONNECT_PEER_PORT})); s.listen(64)\n"
                               "while True:\n  c,_=s.accept(); c.close()\n"),
                         stdin=subprocess.DEVNULL)
    bed.emulator.start(delay_us, 0, 0, seed)
    stream, chunks = bed.phase(name, "connect", 10, {"per_minute": 60, "tls": False})
    peer = subprocess.run(netns(NS_PROBE, "/usr/bin/python3", "-c",
                                "import socket,time\n"
                                "for i in range(10):\n"
                                "  s=socket.socket(); t=time.monotonic_ns()\n"
                                f"  s.connect(('{AGENT_IP}', {CONNECT_PEER_PORT}))\n"
                                "  print((time.monotonic_ns()-t)/1000.0); s.close(); time.sleep(0.2)\n"),
                          check=True, capture_output=True, text=True, timeout=60)
    frames = bed.emulator.stop()
    listener.terminate()
    conn = columns(chunks, "conn")
    tcp_us = [v for v in conn.get("tcp_us", []) if v is not None]
    peer_us = [float(v) for v in peer.stdout.split()]
    probe_ports = {p for d, _, _, _, proto, _, p, info in frames
                   if d == "ab" and proto == 6 and info.startswith("f=02")
                   and p not in (CONNECT_PEER_PORT, CONTROL_PORT)}
    truth = [v for port in probe_ports for v in syn_rtts(frames, port)]
    peer_truth = syn_rtts(frames, CONNECT_PEER_PORT)
    table(f"connect {name}: D = {delay_us / 1000:g} ms, TCP only, 10 s (peer: a plain connect)",
          [("attempts", len(truth), len(tcp_us), len(peer_us), len(peer_truth)),
           ("connect time median (us)", median(truth), median(tcp_us), median(peer_us),
            median(peer_truth))])


# ---- bulk ----

def bulk_case(bed, name, direction, mbps, seed):
    ns, dev = (NS_PROBE, "acc-p0") if direction == "fwd" else (NS_AGENT, "acc-a0")
    subprocess.run(netns(ns, "tc", "qdisc", "replace", "dev", dev, "root", "tbf", "rate",
                         f"{mbps}mbit", "burst", "32k", "latency", "30ms"), check=True)
    iperf_server = bed.spawn(netns(NS_AGENT, "iperf3", "-s", "-B", AGENT_IP, "-p",
                                   str(IPERF_PORT)),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        bed.emulator.start(1000, 0, 0, seed)
        stream, chunks = bed.phase(name, "tcp_bulk", 5, {"direction": direction, "duration_s": 4,
                                                           "streams": 1})
        time.sleep(0.5)
        peer = subprocess.run(netns(NS_PROBE, "iperf3", "-c", AGENT_IP, "-p", str(IPERF_PORT),
                                    "-t", "4", "-J", *(["-R"] if direction == "rev" else [])),
                              check=True, capture_output=True, text=True, timeout=60)
        frames = bed.emulator.stop()
    finally:
        iperf_server.terminate()
        subprocess.run(netns(ns, "tc", "qdisc", "del", "dev", dev, "root"), check=False)
    data_dir = "ab" if direction == "fwd" else "ba"

    def wire_rate(start_ns, end_ns, ports):
        total = 0
        for d, _, dep, _, proto, sport, dport, info in frames:
            if d != data_dir or proto != 6 or dep < start_ns or dep > end_ns:
                continue
            if not ports(sport, dport):
                continue
            total += int(info.split("p=")[1]) if "p=" in info else 0
        return total * 8 / ((end_ns - start_ns) / 1e9) / 1e6

    rows = columns(chunks, "bytes")
    ts, conn, count = rows.get("ts", []), rows.get("conn", []), rows.get("bytes", [])
    firsts, lasts = {}, {}
    for t, c, b in zip(ts, conn, count):
        firsts.setdefault(c, (t, b))
        lasts[c] = (t, b)
    probe_rate = truth_rate = None
    if firsts:
        t0 = min(t for t, _ in firsts.values())
        t1 = max(t for t, _ in lasts.values())
        probe_rate = sum(lasts[c][1] - firsts[c][1] for c in firsts) * 8 / ((t1 - t0) / 1e6) / 1e6
        truth_rate = wire_rate(t0 * 1000, t1 * 1000,
                               lambda s, d: IPERF_PORT not in (s, d) and CONTROL_PORT not in (s, d))
    report = json.loads(peer.stdout)
    peer_rate = report["end"]["sum_received"]["bits_per_second"] / 1e6
    # Full segments only: iperf3's control connection shares its port and talks before and
    # after the test.
    peer_frames = [dep for d, _, dep, _, proto, s, dp, info in frames
                   if d == data_dir and proto == 6 and IPERF_PORT in (s, dp) and dep >= 0
                   and "p=" in info and int(info.split("p=")[1]) >= 1000]
    peer_truth = wire_rate(min(peer_frames), max(peer_frames),
                           lambda s, d: IPERF_PORT in (s, d)) if peer_frames else None
    table(f"bulk {name}: {direction}, TBF {mbps} Mbit/s, 1 stream, 4 s (peer: iperf3)",
          [("rate (Mbit/s)", truth_rate, probe_rate, peer_rate, peer_truth)])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--agent", required=True)
    parser.add_argument("--emulator", required=True)
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    REALTIME.extend(realtime_prefix())

    print(f"accuracy testbed: {load()}, {os.cpu_count()} cpus; uptime: "
          + subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    bed = Testbed(args)
    problems = []
    try:
        bed.start()
        if not args.smoke:
            bed.spawn(netns(NS_AGENT, "irtt", "server", "-i", "0", "-b",
                            f"{AGENT_IP}:{IRTT_PORT}"),
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
        if args.smoke:
            echo = echo_case(bed, "smoke-echo", 200, 5000, 0.02, 8, 11, False)
            clock_case(bed, echo["chunks"])
            train = train_case(bed, "smoke-train", 5000, 0.02, 12)
            if echo["false_lost"]:
                problems.append(f"{echo['false_lost']} false loss rows")
            if echo["missed"]:
                problems.append(f"{echo['missed']} rows answered although the path dropped them")
            if train["missing"] or train["extra"] or train["rows"] == 0:
                problems.append(f"train rows off the delivered set: {train['missing']} missing, "
                                f"{train['extra']} extra, {train['rows']} rows")
        else:
            summary = {"share": [], "peer_share": [], "false": 0, "offsets": []}
            seed = 100
            for run in range(args.runs):
                print(f"\n=== run {run + 1} of {args.runs}")
                for rate in (100, 200):
                    for delay_ms in (0, 5, 20):
                        for loss in (0.0, 0.02):
                            seed += 1
                            name = f"r{run + 1}-{rate}hz-d{delay_ms}-l{int(loss * 100)}"
                            result = echo_case(bed, name, rate, delay_ms * 1000, loss,
                                               args.seconds, seed, True)
                            if run == 0 and rate == 100 and delay_ms == 0 and loss == 0:
                                clock_case(bed, result["chunks"])
                            summary["share"].extend(result["share"])
                            summary["peer_share"].extend(result["peer_share"])
                            summary["false"] += result["false_lost"]
                            summary["offsets"].extend(result["offsets"])
                            if result["false_lost"]:
                                problems.append(f"{name}: {result['false_lost']} false loss")
                seed += 1
                train = train_case(bed, f"r{run + 1}-train-l2", 5000, 0.02, seed)
                if train["missing"] or train["extra"]:
                    problems.append(f"r{run + 1} train rows off the delivered set")
                seed += 1
                connect_case(bed, f"r{run + 1}-connect-d5", 5000, seed)
                seed += 1
                bulk_case(bed, f"r{run + 1}-bulk-fwd-50", "fwd", 50, seed)
                seed += 1
                bulk_case(bed, f"r{run + 1}-bulk-fwd-200", "fwd", 200, seed)
                seed += 1
                bulk_case(bed, f"r{run + 1}-bulk-rev-50", "rev", 50, seed)
            print(f"\nall echo cases ({load()}): false loss rows {summary['false']}; own share "
                  f"median/p99 probe {fmt(median(summary['share']))}/"
                  f"{fmt(quantile(summary['share'], 0.99))} us, irtt "
                  f"{fmt(median(summary['peer_share']))}/"
                  f"{fmt(quantile(summary['peer_share'], 0.99))} us; clock offset error median "
                  f"{fmt(median(summary['offsets']))} us, worst "
                  f"{fmt(max(summary['offsets'], key=abs) if summary['offsets'] else None)} us")
    except Failure as failure:
        problems.append(str(failure))
    finally:
        bed.stop()
    if problems:
        print("accuracy FAILED: " + "; ".join(problems))
        return 1
    print("accuracy: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
