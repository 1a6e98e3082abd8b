#!/usr/bin/env python3
"""Makes the README's performance tables from the raw results bench/run.sh keeps.

usage: bench/tables.py RESULTS.tsv            prints the table of one run
       bench/tables.py --readme README.md     rewrites every table between
                                              <!-- bench-table: bench/results/X.tsv --> and
                                              <!-- /bench-table --> from the file it names
                                              (<!-- bench-table: FILE inline --> makes the
                                              table of velmor's inline form instead,
                                              <!-- bench-table: FILE threads --> velmor
                                              against the thread-per-connection server,
                                              <!-- bench-table: FILE held --> the table of
                                              the held scenarios)
       bench/tables.py --check README.md      fails if a table differs from what its file
                                              makes (a table typed or edited by hand)

Each table row is one scenario: velmor's median over the rounds, the two-thread floor's, and
velmor's rate and CPU per operation over the others' (each the ratio of the medians). The
heading line above each table says which commit was measured, on what, and when, from the
file's own '#' lines. Nothing is typed by hand, so a table says what its file says.
"""
import csv
import math
import os
import re
import statistics
import sys

ROWS = [  # scenario keys of the README's tables, and the words of their first column
    ("pp1", "ping-pong 64 B, 1 connection"),
    ("pp8", "ping-pong 64 B, 8 connections"),
    ("pp64", "ping-pong 64 B, 64 connections"),
    ("udp", "datagrams flat out, 4 senders"),
    ("udp50k", "datagrams at 50k/s, 4 senders"),
    ("once4", "single-read connections, 4 workers"),
    ("once32", "single-read connections, 32 workers"),
    ("bulk8", "bulk echo 4 MiB, 8 connections"),
    ("bulk64", "bulk echo 4 MiB, 64 connections"),
    # past the default shape: the session limit raised, large buffers, one port shared
    ("pp1000", "ping-pong 64 B, 1,000 connections"),
    ("bulk8l", "bulk echo 64 MiB, 8 connections, 256 KiB buffers"),
    ("bulk8ld", "bulk echo 64 MiB, 8 connections, velmor's default buffers"),
    ("idle1000", "ping-pong 64 B, 1 connection beside 1,000 idle"),
    ("pp64x4", "ping-pong 64 B, 64 connections, 4 velmor services on one port"),
]


def read_results(path):
    """({header key: value}, {(scenario, implementation): [per-round dicts]})"""
    header = {}
    rounds = {}
    with open(path, encoding="utf-8") as source:
        lines = []
        for line in source:
            if line.startswith("# "):
                key, _, value = line[2:].rstrip("\n").partition(": ")
                header[key] = value
            else:
                lines.append(line)
    for row in csv.DictReader(lines, delimiter="\t"):
        figures = {k: float(v) for k, v in row.items()
                   if k not in ("scenario", "title", "implementation", "round")}
        rounds.setdefault((row["scenario"], row["implementation"]), []).append(figures)
    return header, rounds


def median(rounds, field):
    values = [r[field] for r in rounds if not math.isnan(r[field])]
    return statistics.median(values) if values else math.nan


def ratio(a, b):
    return a / b if b and not math.isnan(a) and not math.isnan(b) else math.nan


def number(value, pattern):
    return "-" if math.isnan(value) else format(value, pattern)


def rate_text(key, rounds, unit):
    rate = median(rounds, "rate")
    if key.startswith("bulk"):
        return number(rate, ",.0f") + (" MiB/s" if unit else "")
    text = number(rate, ",.0f") + ("/s" if unit else "")
    if key.startswith("udp"):
        text += " " + number(median(rounds, "loss") * 100, ".2f") + (" % lost" if unit else " %")
    return text


SUBJECTS = {"velmor": "velmor", "inline": "velmor inline"}


def table(path, subject="velmor"):
    header, rounds = read_results(path)
    lines = [f"| scenario | {SUBJECTS[subject]} | two-thread floor | ÷ floor | ÷ libuv | ÷ asio | CPU per op ÷ floor |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    for key, words in ROWS:
        velmor = rounds.get((key, subject))
        if not velmor:
            continue
        floor = rounds.get((key, "floor"), [])
        cells = [words, rate_text(key, velmor, True), rate_text(key, floor, False) if floor else "-"]
        for other in ("floor", "libuv", "asio"):
            theirs = rounds.get((key, other), [])
            cells.append(number(ratio(median(velmor, "rate"), median(theirs, "rate")), ".2f")
                         if theirs else "-")
        cells.append(number(ratio(median(velmor, "cpu_per_op_us"), median(floor, "cpu_per_op_us")), ".2f")
                     if floor else "-")
        lines.append("| " + " | ".join(cells) + " |")
    # A bulk trial lasts from tens of milliseconds to seconds: how far its rounds lie apart
    # says how much one median means.
    spreads = []
    for key, words in ROWS:
        if not key.startswith("bulk"):
            continue
        parts = []
        for impl, label in ((subject, SUBJECTS[subject]), ("floor", "floor"), ("libuv", "libuv"), ("asio", "asio")):
            rates = [r["rate"] for r in rounds.get((key, impl), []) if not math.isnan(r["rate"])]
            if rates:
                parts.append(f"{label} {min(rates):,.0f} to {max(rates):,.0f}")
        if parts:
            spreads.append(f"{words}: " + ", ".join(parts))
    if spreads:
        lines.append("")
        lines.append("The rounds' lowest and highest bulk rates, MiB/s: " + "; ".join(spreads) + ".")
    rounds_count = header.get("rounds", "?")
    about = (f"Measured at velmor {header.get('velmor', '?')}, {header.get('date', '?')}, "
             f"{rounds_count} rounds, medians; {header.get('machine', '?')}; "
             f"{header.get('note', 'none')} (raw results: `{path}`):")
    return about, lines


# The scenario whose figure of the thread-per-connection server a row is set against: the
# row of several velmor services on one port meets the same 64 connections as one server.
THREADS_AGAINST = {"pp64x4": "pp64"}


def threads_table(path):
    """velmor against the blocking server that gives every connection a thread of its own."""
    header, rounds = read_results(path)
    lines = ["| scenario | velmor | thread per connection | ÷ threads | CPU per op ÷ threads |",
             "|---|---:|---:|---:|---:|"]
    for key, words in ROWS:
        velmor = rounds.get((key, "velmor"))
        threads = rounds.get((THREADS_AGAINST.get(key, key), "threads"))
        if not velmor or not threads:
            continue
        cells = [words, rate_text(key, velmor, True), rate_text(key, threads, False),
                 number(ratio(median(velmor, "rate"), median(threads, "rate")), ".2f"),
                 number(ratio(median(velmor, "cpu_per_op_us"), median(threads, "cpu_per_op_us")), ".2f")]
        lines.append("| " + " | ".join(cells) + " |")
    about = (f"Measured at velmor {header.get('velmor', '?')}, {header.get('date', '?')}, "
             f"{header.get('rounds', '?')} rounds, medians; {header.get('machine', '?')}; "
             f"{header.get('note', 'none')} (raw results: `{path}`):")
    return about, lines


def failed_count(header):
    failed = header.get("failed trials", "none")
    count = 0 if failed == "none" else len(failed.split("; "))
    return f"{count} trial{'s' if count != 1 else ''} failed, left out of the medians"


HELD_FORMS = (("velmor", "default"), ("inline", "inline"), ("before", "before"))


def held_table(path):
    """The held scenarios: per count of idle connections held and per form, the short
    connections' rate in both stream modes and one busy session's round trip, each beside the
    same form's figure with none held."""
    header, rounds = read_results(path)
    counts = sorted({int(key[4:-1]) for key, _ in rounds
                     if key.startswith("held") and key[4:-1].isdigit()})
    lines = ["| held | form | SERVICE_STREAM short connections/s | ÷ none held "
             "| busy session's round trip, p50 µs | ÷ none held "
             "| SERVICE_STREAM_ONCE short connections/s | ÷ none held |",
             "|---:|---|---:|---:|---:|---:|---:|---:|"]
    for count in counts:
        for impl, form in HELD_FORMS:
            cells = [f"{count:,}", form]
            if not any(rounds.get((f"held{count}{k}", impl)) for k in "sro"):
                continue
            for kind, field, pattern in (("s", "rate", ",.0f"), ("r", "p50_us", ".0f"),
                                         ("o", "rate", ",.0f")):
                mine = median(rounds.get((f"held{count}{kind}", impl), []), field)
                empty = median(rounds.get((f"held0{kind}", impl), []), field)
                failed = not rounds.get((f"held{count}{kind}", impl))
                cells.append("failed" if failed else number(mine, pattern))
                cells.append("-" if failed else number(ratio(mine, empty), ".2f"))
            lines.append("| " + " | ".join(cells) + " |")
    about = (f"Measured at velmor {header.get('velmor', '?')}, {header.get('date', '?')}, "
             f"{header.get('rounds', '?')} rounds, medians; {header.get('machine', '?')}; "
             f"{header.get('note', 'none')}; {failed_count(header)} (raw results: `{path}`):")
    return about, lines


def made_again(readme):
    """The README's text with every table made again from its file, and the count of tables."""
    with open(readme, encoding="utf-8") as source:
        text = source.read()
    root = os.path.dirname(os.path.abspath(readme))
    pattern = re.compile(r"(<!-- bench-table: (\S+)(?: (inline|threads|held))? -->\n)(.*?)(<!-- /bench-table -->)", re.S)

    def replace(match):
        path = match.group(2)
        full = os.path.join(root, path) if not os.path.isabs(path) else path
        if match.group(3) == "threads":
            about, lines = threads_table(full)
        elif match.group(3) == "held":
            about, lines = held_table(full)
        else:
            about, lines = table(full, match.group(3) or "velmor")
        about = about.replace(os.path.join(root, path), path)
        return match.group(1) + about + "\n\n" + "\n".join(lines) + "\n" + match.group(5)

    new, count = pattern.subn(replace, text)
    if count == 0:
        sys.exit(f"tables.py: no <!-- bench-table: FILE --> in {readme}")
    return text, new, count


def rewrite_readme(readme):
    _, new, count = made_again(readme)
    with open(readme, "w", encoding="utf-8") as out:
        out.write(new)
    print(f"tables.py: {count} table(s) of {readme} made again")


def check_readme(readme):
    old, new, count = made_again(readme)
    if old != new:
        import difflib
        sys.stdout.writelines(difflib.unified_diff(old.splitlines(True), new.splitlines(True),
                                                   readme, "made from the raw results"))
        print(f"tables.py: {readme}'s tables differ from their raw results: run bench/tables.py --readme")
        return 1
    print(f"tables.py: {count} table(s) of {readme} are what their raw results make")
    return 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--readme":
        rewrite_readme(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "--check":
        return check_readme(sys.argv[2])
    elif len(sys.argv) == 2 and not sys.argv[1].startswith("-"):
        about, lines = table(sys.argv[1])
        print(about)
        print()
        print("\n".join(lines))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
