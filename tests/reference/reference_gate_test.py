#!/usr/bin/env python3
"""The reference's gate: doxygen, run as the build runs it, fails on a public name of velmor.h
that has no documentation, and passes the header as it is.

usage: reference_gate_test.py DOXYGEN DOXYFILE_IN HEADER

Each case takes a copy of the header with one documentation comment taken away (a slot of
Connection, an option, an export, the class itself) and expects the run to fail, naming that
name; the unchanged copy must pass, so a failure is the missing comment's and nothing else's.
"""
import re
import subprocess
import sys
import tempfile
from pathlib import Path

# (the declaration whose comment goes, the name the warning must name)
CASES = [
    ("    virtual velmor_socket GetSocket() = 0;", "GetSocket"),
    ("#define VELMOR_OPTION_SESSION_LIMIT 4", "VELMOR_OPTION_SESSION_LIMIT"),
    ("VELMOR_API int32_t IP_OPEN(void);", "IP_OPEN"),
    ("class Connection {", "Connection"),
]


def without_comment_before(text, declaration):
    """The header with the comment block that ends on the line above `declaration` removed."""
    at = text.index("\n" + declaration + "\n") + 1
    end = text.rindex("*/", 0, at)
    assert text[end + 2:at].strip() == "", f"no comment right above {declaration!r}"
    start = text.rindex("/**", 0, end)
    return text[:start] + text[end + 2:].lstrip(" ").lstrip("\n")


def run_doxygen(doxygen, doxyfile_in, header_text, work):
    header = work / "velmor.h"
    header.write_text(header_text)
    output = work / "out"
    doxyfile = work / "Doxyfile"
    values = {"PROJECT_VERSION": "0", "VELMOR_DESCRIPTION": "test",
              "VELMOR_DOC_INPUT": str(header), "VELMOR_DOC_OUTPUT": str(output)}
    doxyfile.write_text(re.sub(r"@(\w+)@", lambda m: values[m.group(1)], doxyfile_in))
    run = subprocess.run([doxygen, str(doxyfile)], cwd=work, capture_output=True, text=True,
                         timeout=120)
    return run.returncode, run.stdout + run.stderr


def main():
    doxygen, doxyfile_in, header = sys.argv[1], Path(sys.argv[2]).read_text(), Path(sys.argv[3])
    text = header.read_text()
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        code, output = run_doxygen(doxygen, doxyfile_in, text, work)
        if code != 0:
            failures.append(f"the header as it is fails the reference (exit {code}):\n{output}")
        for declaration, name in CASES:
            stripped = without_comment_before(text, declaration)
            code, output = run_doxygen(doxygen, doxyfile_in, stripped, work)
            named = re.search(rf"\b{re.escape(name)}\b.*not documented", output)
            if code == 0 or not named:
                failures.append(f"{name} without its comment: exit {code}, output:\n{output}")
            else:
                print(f"ok: {name} without its comment fails the reference")
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
