#!/usr/bin/env python3
"""mutants_apply.py FILE FROM TO: replaces the one line of FILE equal to FROM with TO (for
scripts/mutants.sh). Exit status 1, with the file untouched, unless exactly one line is FROM."""
import sys

path, old, new = sys.argv[1:4]
with open(path) as f:
    lines = f.read().split("\n")
hits = [i for i, line in enumerate(lines) if line == old]
if len(hits) != 1:
    sys.exit(1)
lines[hits[0]] = new
with open(path, "w") as f:
    f.write("\n".join(lines))
