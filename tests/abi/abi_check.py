#!/usr/bin/env python3
"""libvelmor.so against the ABI of the last release, which the tree keeps (abi/*.abi, written
by abidw): passes when the library only added to it.

usage: abi_check.py BASELINE.abi LIBRARY HEADERS_DIR [--abidiff PATH]
       abi_check.py --baseline LIBRARY HEADERS_DIR SOURCE_DIR OUT.abi [--abidw PATH]
                    writes the ABI of a release's library (its public types only, the paths
                    of its sources relative to SOURCE_DIR, so the file is the same from any
                    checkout)

The slot-ordered interfaces make the tables of virtual operations part of the ABI, so a slot
appended to Connection or Service is an addition, like a new export; abidiff itself counts an
appended virtual function as an incompatible change, so its report is read here instead of
its exit status. Every line of it must be one that an addition makes: added functions, and
classes whose only change is member functions inserted at the end of their table (any slot
moved shows as a changed vtable offset). A removed or changed function, a type whose size,
members or names changed, or anything else the report says fails the check, with the lines
that made it fail.
"""
import re
import subprocess
import sys

# Lines that an addition alone makes in abidiff's report (after stripping the indentation).
ADDITION = [re.compile(p) for p in (
    r"Functions changes summary: 0 Removed, \d+ Changed(?: \(\d+ filtered out\))?, \d+ Added functions?",
    r"Variables changes summary: 0 Removed, 0 Changed(?: \(\d+ filtered out\))?, \d+ Added variables?",
    r"Function symbols changes summary: 0 Removed, \d+ Added function symbols? not referenced by debug info",
    r"Variable symbols changes summary: 0 Removed, \d+ Added variable symbols? not referenced by debug info",
    r"\d+ Added functions?:",
    r"\d+ Added variables?:",
    r"\[A\] .*",
    r"\d+ functions? with some indirect sub-type changes?:",
    r"\[C\] 'function .*' (?:at \S+ )?has some indirect sub-type changes:",
    r"return type changed:",
    r"parameter \d+ of type '.*' has sub-type changes:",
    r"in pointed to type '(?:class|struct) \w+'(?: at \S+)?:",
    r"in referenced type '(?:class|struct) \w+'(?: at \S+)?:",
    r"in unqualified underlying type '(?:class|struct) \w+'(?: at \S+)?:",
    r"in pointed to type 'typedef \w+'(?: at \S+)?:",
    r"underlying type '.*'(?: at \S+)? changed:",
    r"type size hasn't changed",
    r"\d+ member functions? insertions?:",
    r"'method virtual .*'(?: at \S+)?, virtual at voffset \d+/\d+",
    r"no member function changes \(\d+ filtered\);",
    # A class that changed makes every one of its slots look changed through `this`; those
    # lines point back to the class's own report, which is read line by line above.
    r"\d+ member function changes?:",
    r"'method virtual .*' has some sub-type changes:",
    r"implicit parameter 0 of type '\w+\*' has sub-type changes:",
    r"pointed to type '(?:class|struct) \w+' changed, as being reported",
    r"pointed to type '(?:class|struct) \w+' changed(?: at \S+)?, as reported earlier",
    r"in pointed to type 'function type .*':",
    r"in pointed to type '\w+\**':",
)]


def offending(report):
    """The lines of an abidiff report that no addition makes."""
    bad = []
    for line in report.splitlines():
        text = line.strip()
        if text and not any(p.fullmatch(text) for p in ADDITION):
            bad.append(line)
    return bad


def compare(baseline, library, headers, abidiff="abidiff"):
    """(passed, abidiff's report, the offending lines)"""
    # --harmless: abidiff hides some changes by default (a slot's parameter type among them).
    run = subprocess.run([abidiff, "--harmless", "--headers-dir2", headers, baseline, library],
                         capture_output=True, text=True, timeout=300)
    report = run.stdout + run.stderr
    # Bits 1 and 2: abidiff itself failed or was misused; the report then says nothing.
    if run.returncode & 3:
        return False, report, [f"abidiff failed (exit {run.returncode})"]
    bad = offending(report)
    return not bad, report, bad


def write_baseline(library, headers, source_dir, out, abidw="abidw"):
    run = subprocess.run([abidw, "--headers-dir", headers, "--drop-private-types",
                          "--no-corpus-path", "--no-comp-dir-path", library],
                         capture_output=True, text=True, timeout=300)
    if run.returncode != 0:
        sys.exit(f"abi_check: abidw failed (exit {run.returncode}): {run.stderr}")
    prefix = source_dir.rstrip("/") + "/"
    with open(out, "w", encoding="utf-8") as target:
        # Source paths (the translation units' and the locations') as from the source tree.
        target.write(run.stdout.replace(f"path='{prefix}", "path='"))
    print(f"abi_check: the ABI of {library} written to {out}")
    return 0


def main():
    args = sys.argv[1:]
    if args and args[0] == "--baseline":
        abidw = args[6] if len(args) == 7 and args[5] == "--abidw" else "abidw"
        if len(args) not in (5, 7):
            sys.exit(__doc__)
        return write_baseline(args[1], args[2], args[3], args[4], abidw)
    abidiff = "abidiff"
    if len(args) == 5 and args[3] == "--abidiff":
        abidiff = args[4]
        args = args[:3]
    if len(args) != 3:
        sys.exit(__doc__)
    passed, report, bad = compare(args[0], args[1], args[2], abidiff)
    print(report.rstrip() or "abidiff: no change")
    if passed:
        print(f"abi_check: {args[1]} only adds to the ABI of {args[0]}")
        return 0
    print(f"abi_check: FAILED: {args[1]} changes the ABI of {args[0]} by more than additions:")
    for line in bad:
        print("  " + line.strip())
    return 1


if __name__ == "__main__":
    sys.exit(main())
