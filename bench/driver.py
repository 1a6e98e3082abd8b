#!/usr/bin/env python3
"""Runs the side-by-side suite and prints one table; run through bench/run.sh.

Every implementation of a scenario runs in turn, round after round (A B A B ...), each trial
with a fresh server process on a fresh loopback port. A trial's figures come from the load
generator (round trips, their p50/p99) and from the server itself (its count of what it
handled, and its CPU time read from /proc/PID/stat just before and after the load). The table
gives the median over the rounds. Nothing here judges a figure: it only reports.
"""
import argparse
import datetime
import hashlib
import os
import re
import resource
import select
import shutil
import socket
import statistics
import subprocess
import sys
import time

# Server programs, one per implementation; every one takes "MODE PORT" (see bench_util.h).
IMPLS = [
    ("velmor", "velmor", "velmor_bench_server"),
    ("inline", "velmor inline", "velmor_bench_server_inline"),
    ("libuv", "libuv", "bench_uv_server"),
    ("asio", "asio", "bench_asio_server"),
    ("epoll", "raw epoll", "bench_epoll_server"),
    ("threads", "raw blocking", "bench_threads_server"),
    ("floor", "two-thread floor", "bench_floor_server"),
]
RAW = ("epoll", "threads")  # the machine's loopback limit is the better of these
# Not a limit of the machine but of velmor's shape (an epoll thread handing every message to
# a second thread): what is between velmor and it is velmor's own code.
FLOOR = "floor"
CLK_TCK = os.sysconf("SC_CLK_TCK")
RATE_TRIAL = 1.5  # the fixed-rate trial's length, in trial lengths
# A bulk trial: every connection echoes this many bytes through the server, and the trial
# ends when all came back, or fails at the bound (a time, not a target).
BULK_BYTES = 4 * 1024 * 1024
BULK_BOUND_SECONDS = 30
MIB = 1024 * 1024
# The large bulk trial: more bytes per connection, and 256 KiB socket buffers for every server
# (velmor's session buffer, so also its read size; the peers keep their own read sizes).
LARGE_BULK_BYTES = 64 * MIB
LARGE_BUFFER = 256 * 1024
# Connections beyond velmor's default session limit of 64: its limit is raised to hold them.
MANY = 1000
# Settings a scenario gives every server through the environment (see bench_util.h), and the
# implementations a scenario runs (None: all).
SETTINGS = {
    "pp1000": {"BENCH_SESSION_LIMIT": str(MANY)},
    "bulk8l": {"BENCH_BUFFER": str(LARGE_BUFFER)},
    "idle1000": {"BENCH_SESSION_LIMIT": str(MANY + 64)},
    "pp64x4": {"BENCH_SHARED_SERVICES": "4"},
}
# Idle connections a service holds while one client makes short connections, or one busy
# session makes round trips: the held scenarios, velmor's forms alone.
HELD = (0, 1000, 10000)
for _held in HELD:
    for _kind in ("s", "o", "r"):
        SETTINGS[f"held{_held}{_kind}"] = {"BENCH_SESSION_LIMIT": str(_held + 64)}
# velmor's default buffers at the large bulk trial: the rate its own option is measured against.
ONLY = {"bulk8ld": ("velmor",), "pp64x4": ("velmor", "libuv", "asio", "floor")}
ONLY.update({f"held{h}{k}": ("velmor", "inline", "before") for h in HELD for k in "sor"})


def scenarios(seconds):
    """(key, title, server mode, load generator arguments after the port, duration, kind)."""
    s = seconds
    return [
        ("pp1", "ping-pong 64 B, 1 conn", "echo", ["pingpong", None, "1", s, "5000000"], s, "rtt"),
        ("pp8", "ping-pong 64 B, 8 conns", "echo", ["pingpong", None, "8", s, "5000000"], s, "rtt"),
        # A velmor stream service holds at most 64 sessions: never more connections than that.
        ("pp64", "ping-pong 64 B, 64 conns", "echo", ["pingpong", None, "64", s, "5000000"], s, "rtt"),
        ("udp", "datagrams flat out, 4 senders", "count", ["udp", None, "4", s, "20000000", "0"], s, "udp"),
        # Longer, so that CPU time read in 1/CLK_TCK ticks means something at a low load.
        ("udp50k", "datagrams at 50k/s, 4 senders", "count",
         ["udp", None, "4", RATE_TRIAL * s, str(int(50000 * RATE_TRIAL * s)), "50000"],
         RATE_TRIAL * s, "udp"),
        ("once4", "single-read connections, 4 workers", "once", ["single-read", None, "4", s, "200000"], s, "rtt"),
        ("once32", "single-read connections, 32 workers", "once", ["single-read", None, "32", s, "200000"], s, "rtt"),
        # Each connection sends 4 MiB while it reads its echo back; the server must queue what
        # a socket does not take, so these run in the servers' bulk mode.
        ("bulk8", "bulk echo 4 MiB, 8 conns", "bulk",
         ["bulk", None, "8", BULK_BOUND_SECONDS, str(BULK_BYTES)], BULK_BOUND_SECONDS, "bulk"),
        ("bulk64", "bulk echo 4 MiB, 64 conns", "bulk",
         ["bulk", None, "64", BULK_BOUND_SECONDS, str(BULK_BYTES)], BULK_BOUND_SECONDS, "bulk"),
        # Past the default shape: the session limit raised, large buffers, one port shared.
        ("pp1000", f"ping-pong 64 B, {MANY} conns", "echo",
         ["pingpong", None, str(MANY), s, "5000000"], s, "rtt"),
        ("bulk8l", "bulk echo 64 MiB, 8 conns, 256 KiB buffers", "bulk",
         ["bulk", None, "8", BULK_BOUND_SECONDS, str(LARGE_BULK_BYTES)], BULK_BOUND_SECONDS, "bulk"),
        ("bulk8ld", "bulk echo 64 MiB, 8 conns, default buffers", "bulk",
         ["bulk", None, "8", BULK_BOUND_SECONDS, str(LARGE_BULK_BYTES)], BULK_BOUND_SECONDS, "bulk"),
        ("idle1000", f"ping-pong 64 B, 1 conn beside {MANY} idle", "echo",
         ["pingpong", None, "1", s, "5000000", str(MANY)], s, "rtt"),
        ("pp64x4", "ping-pong 64 B, 64 conns, velmor: 4 services on one port", "echo",
         ["pingpong", None, "64", s, "5000000"], s, "rtt"),
    ] + held_scenarios(s)


def held_scenarios(s):
    """With H connections held idle: short connections (connect, 16 bytes, the reply, close)
    to a persistent and to a single-read service, and one busy persistent session's round
    trips. Holding the connections takes its time before the clock starts (the bound of the
    load generator's run grows with H)."""
    rows = []
    for h in HELD:
        rows += [
            (f"held{h}s", f"short connections, SERVICE_STREAM, {h} held", "echo",
             ["short", None, "1", s, "5000000", str(h), "persistent"], s + h / 200, "rtt"),
            (f"held{h}o", f"short connections, SERVICE_STREAM_ONCE, {h} held", "once",
             ["short", None, "1", s, "5000000", str(h), "silent"], s + h / 200, "rtt"),
            (f"held{h}r", f"ping-pong 64 B, 1 busy session, {h} held", "echo",
             ["pingpong", None, "1", s, "5000000", str(h)], s + h / 200, "rtt"),
        ]
    return rows


def free_port():
    """A port that is free for both TCP and UDP on loopback right now."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
            tcp.bind(("127.0.0.1", 0))
            port = tcp.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                    udp.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port")


class Server:
    """A server child: started, waited for ("ready"), stopped by closing its stdin."""

    def __init__(self, path, mode, settings=None):
        self.port = free_port()
        self.proc = subprocess.Popen([path, mode, str(self.port)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE,
                                     env=dict(os.environ, **(settings or {})))
        self.buffer = b""
        if self.read_line(5.0) != "ready":
            self.stop()
            raise RuntimeError(f"{os.path.basename(path)} {mode} did not start")

    def read_line(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode().strip()

    def cpu_seconds(self):
        # Fields 14 and 15 (utime, stime) cover every thread, also those already ended.
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK

    def wakeups(self):
        """Context switches of every thread of the process so far."""
        total = 0
        for task in os.listdir(f"/proc/{self.proc.pid}/task"):
            try:
                with open(f"/proc/{self.proc.pid}/task/{task}/status") as f:
                    for line in f:  # voluntary_ctxt_switches and nonvoluntary_ctxt_switches
                        if "ctxt_switches:" in line:
                            total += int(line.split()[1])
            except FileNotFoundError:
                pass  # a thread that just ended
        return total

    def threads(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/task"))

    def stop(self):
        """Closes stdin; returns the server's final count (or None)."""
        count = None
        try:
            self.proc.stdin.close()
            line = self.read_line(5.0)
            if line and line.startswith("count "):
                count = int(line.split()[1])
            self.proc.wait(timeout=10)
        except (subprocess.TimeoutExpired, BrokenPipeError):
            self.proc.kill()  # only this child, by its own handle
            self.proc.wait()
        return count


def parse_result(text):
    fields = dict(item.split("=", 1) for item in text.split() if "=" in item)
    return {k: float(v) for k, v in fields.items()}


def run_load(command, timeout):
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        # A failed bulk trial still prints what it got: keep that with the failure.
        got = f" [{done.stdout.strip()}]" if done.stdout.strip() else ""
        raise RuntimeError(f"{' '.join(command)}: {done.stderr.strip() or done.returncode}{got}")
    return parse_result(done.stdout)


def server_trial(bindir, server_bin, mode, load_args, duration, kind, settings=None):
    server = Server(os.path.join(bindir, server_bin), mode, settings)
    try:
        args = [str(server.port) if a is None else str(a) for a in load_args]
        cpu_before = server.cpu_seconds()
        result = run_load([os.path.join(bindir, "bench_loadgen")] + args, duration + 30)
        if kind == "udp":
            time.sleep(0.1)  # let the server take what is still queued in its socket
        result["cpu"] = server.cpu_seconds() - cpu_before
    finally:
        count = server.stop()
    result["count"] = count if count is not None else float("nan")
    if kind == "udp":  # received per second, and what the sender sent but the server never got
        result["rate"] = result["count"] / result["seconds"]
        result["loss"] = 1.0 - result["count"] / result["ops"] if result["ops"] else float("nan")
        result["p50_us"] = result["p99_us"] = result["max_us"] = float("nan")
        handled = result["count"]
    elif kind == "bulk":  # MiB echoed per second, and CPU per MiB; ops are bytes here
        result["rate"] = result["ops"] / MIB / result["seconds"]
        result["loss"] = float("nan")
        handled = result["ops"] / MIB
    else:
        result["rate"] = result["ops"] / result["seconds"]
        result["loss"] = float("nan")
        handled = result["ops"]
    result["cpu_per_op_us"] = result["cpu"] * 1e6 / handled if handled else float("nan")
    return result


def client_trial(bindir, client_cmd, duration):
    """One client against the raw epoll echo server; the CPU figure is the client's own."""
    server = Server(os.path.join(bindir, "bench_epoll_server"), "echo")
    try:
        args = [str(server.port) if a is None else str(a) for a in client_cmd[1:]]
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        result = run_load([os.path.join(bindir, client_cmd[0])] + args, duration + 30)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
    finally:
        server.stop()
    result["cpu"] = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    result["rate"] = result["ops"] / result["seconds"]
    result["loss"] = float("nan")
    result["cpu_per_op_us"] = result["cpu"] * 1e6 / result["ops"] if result["ops"] else float("nan")
    return result


def median(values):
    values = [v for v in values if v == v]  # drop NaN
    return statistics.median(values) if values else float("nan")


def fmt(value, pattern):
    return "-" if value != value else format(value, pattern)


def release_latency(bindir, runs):
    """velmor only: its existing release-latency benchmark, parsed."""
    path = os.path.join(bindir, "velmor_release_latency")
    done = subprocess.run([path, str(runs)], capture_output=True, text=True, timeout=300)
    rows = []
    for line in done.stdout.splitlines():
        m = re.match(r"^((?:CloseConnection|FinishService).*?)\s+(\d+)\s+([\d.]+)\s+([\d.]+)"
                     r"\s+([\d.]+)\s+([\d.]+)$", line)
        if m:
            rows.append((m.group(1), int(m.group(2)), float(m.group(4)), float(m.group(5)),
                         float(m.group(6))))
    return rows, done.returncode


def idle_wakeups(bindir, available, seconds):
    """Every idle server at once, none with traffic: context switches per second."""
    subjects = [("velmor SERVICE_STREAM", "velmor_bench_server", "echo"),
                ("velmor SERVICE_DATAGRAM", "velmor_bench_server", "count"),
                ("velmor SERVICE_STREAM_ONCE", "velmor_bench_server", "once")]
    subjects += [(f"{label} stream server", binary, "echo")
                 for key, label, binary in IMPLS if key != "velmor" and key in available]
    servers = [(label, Server(os.path.join(bindir, binary), mode)) for label, binary, mode in subjects]
    try:
        time.sleep(0.5)  # past the start-up's own switches
        before = [s.wakeups() for _, s in servers]
        time.sleep(seconds)
        after = [s.wakeups() for _, s in servers]
        rows = [(label, s.threads(), (a - b) / seconds)
                for (label, s), a, b in zip(servers, after, before)]
    finally:
        for _, s in servers:
            s.stop()
    return rows


def write_chart(outdir, order, stem="latest"):
    """Throughput relative to the raw limit, and server CPU per operation, per scenario."""
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        return "no chart: gnuplot not found (Debian: gnuplot-nox)"
    cols = ["velmor", "libuv", "asio", "epoll", "threads", FLOOR]
    dat = os.path.join(outdir, stem + ".dat")
    with open(dat, "w") as f:
        f.write("# scenario " + " ".join(f"rel_{c}" for c in cols) + " "
                + " ".join(f"cpu_{c}" for c in cols) + "\n")
        for key, title, rows in order:
            raw = max((rows[k]["rate"] for k in RAW if k in rows), default=float("nan"))
            rel = [rows[c]["rate"] / raw if c in rows and raw == raw else float("nan") for c in cols]
            cpu = [rows[c]["cpu_per_op_us"] if c in rows else float("nan") for c in cols]
            f.write(f'"{key}" ' + " ".join(format(v, ".4f") if v == v else "?"
                                           for v in rel + cpu) + "\n")
    svg = os.path.join(outdir, stem + ".svg")
    titles = ["velmor", "libuv", "asio", "raw epoll", "raw blocking / raw client",
              "two-thread floor"]
    # Columns: the scenario, then the relative rates, then the CPU figures, both in cols' order.
    plots_rel = ", ".join(f"'{dat}' using {i + 2}:xtic(1) title '{t}'" for i, t in enumerate(titles))
    plots_cpu = ", ".join(f"'{dat}' using {i + 2 + len(cols)}:xtic(1) title '{t}'"
                          for i, t in enumerate(titles))
    body = f"""
set datafile missing '?'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set key outside top center horizontal
set grid ytics
set xrange [-0.5:{len(order) - 0.5}]
set multiplot layout 2,1
set title 'median throughput relative to the raw limit (best of raw epoll and raw blocking = 1)'
set yrange [0:*]
plot {plots_rel}
set title 'CPU per operation, microseconds (server; the client for transact; per MiB for bulk)'
set logscale y
set yrange [*:*]
plot {plots_cpu}
unset multiplot
"""
    # SVG for the page, PNG for anything that shows only pictures.
    png = svg[:-4] + ".png"
    for terminal, path in (("svg size 1000,800 dynamic font 'sans,11'", svg),
                           ("pngcairo size 1000,800 font 'sans,10'", png)):
        script = f"set terminal {terminal}\nset output '{path}'\n{body}"
        done = subprocess.run([gnuplot], input=script, capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            return f"no chart: gnuplot said {done.stderr.strip()}"
    return f"chart: {svg} and {png}"


# What the figures depend on: the library and the benchmark's own programs and build.
MEASURED = ["src", "include", "CMakeLists.txt", "bench/CMakeLists.txt", "bench/*.cpp", "bench/*.h"]


def git(root, *args):
    return subprocess.run(["git", "-C", root] + list(args), capture_output=True, text=True).stdout.strip()


def measured_commit(root):
    """The last commit that changed what was measured (later ones changed nothing of it), and
    a digest of uncommitted changes to it, if any."""
    try:
        commit = git(root, "log", "-1", "--format=%h", "--", *MEASURED) or "unknown"
        diff = git(root, "diff", "HEAD", "--", *MEASURED)
    except OSError:
        return "unknown", ""
    return commit, hashlib.sha1(diff.encode()).hexdigest()[:10] if diff else ""


def library_state(root):
    commit, dirty = measured_commit(root)
    try:
        head = git(root, "rev-parse", "--short", "HEAD")
    except OSError:
        head = "unknown"
    text = f"commit {commit}" + (f" (measured from {head}, which changed none of it)" if head != commit else "")
    if dirty:
        # The library may be changing under the benchmark: name the exact state measured.
        text += f" + uncommitted changes to it (diff sha1 {dirty})"
    return text


RAW_FIELDS = ["rate", "p50_us", "p99_us", "max_us", "cpu", "cpu_per_op_us", "loss", "errors",
              "count", "ops", "seconds"]


def write_raw(path, header, trials_by_scenario):
    """Every trial's figures, one line per scenario, implementation and round, after '#' lines
    that say what was measured where: bench/tables.py makes the README's tables from these."""
    with open(path, "w") as f:
        for key, value in header:
            f.write(f"# {key}: {value}\n")
        f.write("\t".join(["scenario", "title", "implementation", "round"] + RAW_FIELDS) + "\n")
        for key, title, trials in trials_by_scenario:
            for impl, results in trials.items():
                for number, result in results:
                    values = [result.get(k, float("nan")) for k in RAW_FIELDS]
                    f.write("\t".join([key, title, impl, str(number)]
                                      + [repr(float(v)) for v in values]) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bindir", required=True)
    parser.add_argument("--outdir", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=1.0, help="length of one trial")
    parser.add_argument("--only", default="", help="comma-separated scenario keys, for a partial run")
    parser.add_argument("--impls", default="",
                        help="comma-separated implementation keys (velmor,libuv,asio,epoll,threads,floor,before)")
    parser.add_argument("--before", default="",
                        help="a velmor_bench_server built from another commit, run as 'velmor before'")
    parser.add_argument("--label", default="",
                        help="names the raw results: bench/results/COMMIT-LABEL.tsv (e.g. two-cores)")
    parser.add_argument("--note", default="",
                        help="what else the raw results should say of the machine (e.g. shared with other work)")
    opts = parser.parse_args()
    if opts.before:
        IMPLS.append(("before", "velmor before", os.path.abspath(opts.before)))
    if not 1 <= opts.rounds <= 50 or not 0.1 <= opts.seconds <= 10:
        parser.error("rounds 1..50, seconds 0.1..10")
    started = time.monotonic()
    os.makedirs(opts.outdir, exist_ok=True)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

    chosen = set(filter(None, opts.impls.split(",")))
    available = {key for key, _, binary in IMPLS if os.path.exists(os.path.join(opts.bindir, binary))
                 and (not chosen or key in chosen or key == "velmor")}
    missing = [label for key, label, binary in IMPLS
               if not os.path.exists(os.path.join(opts.bindir, binary))]
    labels = {key: label for key, label, _ in IMPLS}
    only = set(filter(None, opts.only.split(",")))
    cores = os.cpu_count()
    usable = len(os.sched_getaffinity(0))
    print(f"cores: {cores} (usable by this run: {usable}); rounds: {opts.rounds}; "
          f"trial: {opts.seconds:g} s", flush=True)

    # order: (key, title, {impl: medians}) in print order.
    order = []
    raw = []  # (key, title, {impl: [(round, result)]}): every trial, for the raw results
    failures = []  # trials that could not run; their rows have fewer rounds
    for key, title, mode, load_args, duration, kind in scenarios(opts.seconds):
        if only and key not in only:
            continue
        impls = [k for k, _, _ in IMPLS if k in available and (key not in ONLY or k in ONLY[key])]
        trials = {k: [] for k in impls}
        numbered = {k: [] for k in impls}
        for r in range(opts.rounds):
            for impl in impls:  # A B A B: every implementation once per round
                binary = next(b for k, _, b in IMPLS if k == impl)
                try:
                    trials[impl].append(server_trial(opts.bindir, binary, mode, load_args,
                                                     duration, kind, SETTINGS.get(key)))
                    numbered[impl].append((r + 1, trials[impl][-1]))
                except (RuntimeError, OSError, subprocess.TimeoutExpired) as error:
                    failures.append(f"{title}, {labels[impl]}, round {r + 1}: {error}")
        order.append((key, title, summarize(trials)))
        raw.append((key, title, numbered))
        print(f"  done: {title}", flush=True)
    if not only or "transact" in only:
        s = opts.seconds
        clients = {"velmor": ["velmor_bench_transact", None, "1", s, "5000000"],
                   "threads": ["bench_loadgen", "pingpong", None, "1", s, "5000000"]}
        trials = {k: [] for k in clients}
        numbered = {k: [] for k in clients}
        for r in range(opts.rounds):
            for impl, command in clients.items():
                try:
                    trials[impl].append(client_trial(opts.bindir, command, s))
                    numbered[impl].append((r + 1, trials[impl][-1]))
                except (RuntimeError, OSError, subprocess.TimeoutExpired) as error:
                    failures.append(f"transact, {impl}, round {r + 1}: {error}")
        title = "Transact client vs raw client, 1 conn, raw epoll server"
        order.append(("transact", title, summarize(trials)))
        raw.append(("transact", title, numbered))
        print("  done: transact", flush=True)

    release_rows, release_rc = release_latency(opts.bindir, 20) if not only or "release" in only else ([], 0)
    idle_rows = idle_wakeups(opts.bindir, available, 4.0) if not only or "idle" in only else []

    lines = []
    now = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    lines.append(f"# velmor side by side, {now}")
    lines.append("")
    lines.append(f"- machine: {cores} cores ({usable} usable), {os.uname().sysname} "
                 f"{os.uname().release}; loopback 127.0.0.1 only")
    lines.append(f"- velmor: {library_state(root)}")
    if opts.note:
        lines.append(f"- note: {opts.note}")
    lines.append(f"- {opts.rounds} rounds, implementations in turn each round; trial "
                 f"{opts.seconds:g} s (the 50k/s trial {RATE_TRIAL * opts.seconds:g} s); medians over rounds")
    if missing:
        lines.append(f"- not built, so not run: {', '.join(missing)}")
    lines.append("- rate: round trips/s, single-read connections/s, or datagrams received/s; "
                 "p50/p99: medians over rounds; max: the worst round trip of all rounds; "
                 "CPU: the server's (the client's for transact), per trial and per operation; "
                 "loss: datagrams sent but never counted by the server; errors: all rounds")
    lines.append(f"- bulk: every connection sends {BULK_BYTES // MIB} MiB ({LARGE_BULK_BYTES // MIB} "
                 "MiB in the 64 MiB rows) and reads its echo "
                 "back at the same time, checked byte for byte; rate: MiB/s echoed (each way); "
                 "p50/p99/max: the connections' completion times; CPU/op: µs per MiB; a trial "
                 f"not done in {BULK_BOUND_SECONDS} s, or with any byte wrong, fails")
    lines.append("- velmor ÷ this: rate above 1 means velmor does more per second; "
                 "CPU/op above 1 means velmor spends more CPU per operation")
    lines.append("")
    lines.append("| scenario | implementation | rate /s | p50 µs | p99 µs | max ms | CPU ms "
                 "| CPU µs/op | loss | errors | velmor ÷ this, rate | velmor ÷ this, CPU/op |")
    lines.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    limits = []
    floors = []
    peers = []
    for key, title, rows in order:
        v = rows.get("velmor")
        for impl, m in rows.items():
            label = labels[impl]
            if key == "transact":
                label = "velmor Transact" if impl == "velmor" else "raw blocking client"
            ratio_rate = v["rate"] / m["rate"] if v and m["rate"] else float("nan")
            ratio_cpu = v["cpu_per_op_us"] / m["cpu_per_op_us"] if v and m["cpu_per_op_us"] else float("nan")
            loss = fmt(m["loss"] * 100, ".2f") + " %" if m["loss"] == m["loss"] else "-"
            lines.append(f"| {title} | {label} | {fmt(m['rate'], ',.0f')} | {fmt(m['p50_us'], '.1f')} "
                         f"| {fmt(m['p99_us'], '.1f')} | {fmt(m['max_us'] / 1000, '.1f')} | {fmt(m['cpu'] * 1000, '.0f')} "
                         f"| {fmt(m['cpu_per_op_us'], '.2f')} | {loss} | {m['errors']:.0f} "
                         f"| {fmt(ratio_rate, '.2f')} | {fmt(ratio_cpu, '.2f')} |")
        raws = [k for k in RAW if k in rows]
        if v and raws:
            best = max(raws, key=lambda k: rows[k]["rate"])
            limits.append(f"- {title}: velmor at {v['rate'] / rows[best]['rate']:.2f} of the raw "
                          f"limit ({labels[best] if key != 'transact' else 'raw blocking client'}, "
                          f"{rows[best]['rate']:,.0f}/s)")
        if v and key.startswith("bulk"):
            # The rounds' lowest and highest rate: how far one trial is from the next.
            def spread(k):
                return f"{fmt(rows[k]['rate'], ',.1f')} MiB/s, rounds " \
                       f"{fmt(rows[k]['rate_low'], ',.1f')}-{fmt(rows[k]['rate_high'], ',.1f')}"
            others = [f"{fmt(v['rate'] / rows[k]['rate'], '.2f')} of {labels[k]} ({spread(k)})"
                      for k in ("libuv", "asio", FLOOR) if k in rows and rows[k]["rate"]]
            if others:
                peers.append(f"- {title}: velmor ({spread('velmor')}) at " + ", ".join(others))
        floor = rows.get(FLOOR)
        if v and floor and floor["rate"] and floor["cpu_per_op_us"]:
            floors.append(f"- {title}: velmor at {fmt(v['rate'] / floor['rate'], '.2f')} of the "
                          f"floor's rate ({fmt(floor['rate'], ',.0f')}/s), "
                          f"{fmt(v['cpu_per_op_us'] / floor['cpu_per_op_us'], '.2f')} times its "
                          f"CPU per operation ({fmt(floor['cpu_per_op_us'], '.2f')} µs)")
    lines.append("")
    lines.append("velmor against the raw limit (the faster raw implementation of each scenario):")
    lines.append("")
    lines.extend(limits)
    if floors:
        lines.append("")
        lines.append("velmor against the two-thread floor (an epoll thread handing every message "
                     "to a second thread, nothing more):")
        lines.append("")
        lines.extend(floors)
    if peers:
        lines.append("")
        lines.append("Bulk echo, velmor against the peers and the floor (medians):")
        lines.append("")
        lines.extend(peers)
    shape = past_the_default_shape(order, labels)
    if shape:
        lines.append("")
        lines.append("Past the default shape (medians of this run):")
        lines.append("")
        lines.extend(shape)
    if release_rows:
        lines.append("")
        lines.append("Release latency on idle objects (velmor only; velmor_release_latency, "
                     f"{release_rows[0][1]} runs each, ms):")
        lines.append("")
        lines.append("| call | count | median ms | p99 ms | max ms |")
        lines.append("|---|---:|---:|---:|---:|")
        for name, count, med, p99, mx in release_rows:
            lines.append(f"| {name} | {count} | {med:.2f} | {p99:.2f} | {mx:.2f} |")
        if release_rc != 0:
            lines.append(f"(velmor_release_latency exited {release_rc}: its table is incomplete)")
    if idle_rows:
        lines.append("")
        lines.append("Idle servers, no traffic, all at once over 4 s: context switches of all "
                     "threads per second:")
        lines.append("")
        lines.append("| server | threads | wake-ups /s |")
        lines.append("|---|---:|---:|")
        for label, threads, rate in idle_rows:
            lines.append(f"| {label} | {threads} | {rate:.2f} |")
    if failures:
        lines.append("")
        lines.append("Trials that failed (left out of the medians):")
        lines.extend(f"- {f}" for f in failures)
    lines.append("")
    # An unnamed run is the published one (latest.*); a named one writes LABEL.md and its chart.
    stem = opts.label or "latest"
    lines.append(write_chart(opts.outdir, order, stem) if order else "no chart: no scenario ran")
    lines.append(f"total time: {time.monotonic() - started:.0f} s")
    commit, dirty = measured_commit(root)
    raw_name = commit + (f"+{dirty}" if dirty else "") + (f"-{opts.label}" if opts.label else "") + ".tsv"
    raw_path = os.path.join(opts.outdir, raw_name)
    write_raw(raw_path, [
        ("velmor", library_state(root)),
        ("date", now),
        ("machine", f"{cores} cores, {usable} usable by this run (CPUs "
                    f"{','.join(str(c) for c in sorted(os.sched_getaffinity(0)))}); "
                    f"{os.uname().sysname} {os.uname().release}; {cpu_model()}"),
        ("note", opts.note or "none"),
        ("rounds", opts.rounds),
        ("trial seconds", f"{opts.seconds:g}"),
        ("implementations", ", ".join(f"{k}={labels[k]}" for k, _, _ in IMPLS if k in available)),
        ("failed trials", "; ".join(failures) or "none"),
    ], raw)
    lines.append(f"raw results: {os.path.relpath(raw_path, root)}")
    text = "\n".join(lines) + "\n"
    with open(os.path.join(opts.outdir, stem + ".md"), "w") as f:
        f.write(text)
    print()
    print(text, end="")
    return 0


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "processor unknown"


def past_the_default_shape(order, labels):
    """velmor's figures with its options against its own defaults and against the peers."""
    rows = {key: r for key, _, r in order}

    def rate(key, impl="velmor"):
        return rows.get(key, {}).get(impl, {}).get("rate", float("nan"))

    def against(key, what):
        parts = [f"{fmt(rate(key) / rate(key, k), '.2f')} of {labels[k]}"
                 for k in ("libuv", "asio", FLOOR) if rate(key, k) == rate(key, k) and rate(key, k)]
        return f"- {what}: velmor {fmt(rate(key), ',.0f')}/s" + (", " + ", ".join(parts) if parts else "")

    lines = []
    if "pp1000" in rows:
        lines.append(against("pp1000", f"{MANY} connections, ping-pong (session limit {MANY})"))
    if "bulk8l" in rows:
        line = against("bulk8l", "bulk 8 x 64 MiB, 256 KiB buffers for every server (MiB/s)")
        if "bulk8ld" in rows:
            line += (f"; {fmt(rate('bulk8l') / rate('bulk8ld'), '.1f')} times velmor's own rate "
                     f"with its default buffers ({fmt(rate('bulk8ld'), ',.1f')} MiB/s)")
        lines.append(line)
    if "idle1000" in rows:
        line = against("idle1000", f"one busy connection beside {MANY} idle")
        if "pp1" in rows:
            line += f"; {fmt(rate('idle1000') / rate('pp1'), '.2f')} of velmor's lone connection"
        lines.append(line)
    if "pp64x4" in rows:
        line = against("pp64x4", "64 connections over 4 velmor services sharing the port")
        if "pp64" in rows:
            line += f"; {fmt(rate('pp64x4') / rate('pp64'), '.2f')} of velmor's one service"
        lines.append(line)
    return lines


def summarize(trials):
    """Median of every figure over the rounds, per implementation."""
    out = {}
    for impl, results in trials.items():
        out[impl] = {k: median([r.get(k, float("nan")) for r in results])
                     for k in ("rate", "p50_us", "p99_us", "cpu", "cpu_per_op_us", "loss")}
        # Over all rounds together: a rare stall shows in the worst round trip, not the p99.
        out[impl]["max_us"] = max((r["max_us"] for r in results if r["max_us"] == r["max_us"]),
                                  default=float("nan"))
        out[impl]["errors"] = sum(r.get("errors", 0) for r in results)
        rates = [r["rate"] for r in results if r["rate"] == r["rate"]]
        out[impl]["rate_low"] = min(rates, default=float("nan"))
        out[impl]["rate_high"] = max(rates, default=float("nan"))
    return out


if __name__ == "__main__":
    sys.exit(main())
