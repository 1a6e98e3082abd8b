#!/usr/bin/env python3
"""abi_check.py's verdicts on small libraries built here, shaped as velmor is (a class of pure
virtual slots handed out by an exported C function, and plain exports): what only adds
passes, and every other change fails.

usage: abi_cases_test.py CXX
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import abi_check  # noqa: E402

BASE_SLOTS = ["int32_t Get()", "int32_t Put(int32_t)"]
# Watch takes a callback of the class, as BeginService does: a changed class is then reported
# through the callback's type too.
BASE_EXPORTS = ["int32_t Open(int32_t)", "int32_t Close(int32_t)", "int32_t Watch(Notify)"]

# (what changed, the slots, the exports, whether it is only an addition)
CASES = [
    ("nothing", BASE_SLOTS, BASE_EXPORTS, True),
    ("a slot appended", BASE_SLOTS + ["int32_t Peek()"], BASE_EXPORTS, True),
    ("two slots appended", BASE_SLOTS + ["int32_t Peek()", "int32_t Count()"], BASE_EXPORTS, True),
    ("an export added", BASE_SLOTS, BASE_EXPORTS + ["int32_t Reopen(int32_t)"], True),
    ("a slot and an export added", BASE_SLOTS + ["int32_t Peek()"],
     BASE_EXPORTS + ["int32_t Reopen(int32_t)"], True),
    ("a slot inserted before another", ["int32_t Get()", "int32_t Peek()", "int32_t Put(int32_t)"],
     BASE_EXPORTS, False),
    ("two slots swapped", ["int32_t Put(int32_t)", "int32_t Get()"], BASE_EXPORTS, False),
    ("a slot removed", ["int32_t Get()"], BASE_EXPORTS, False),
    ("a slot's result widened", ["int64_t Get()", "int32_t Put(int32_t)"], BASE_EXPORTS, False),
    ("a slot's parameter changed", ["int32_t Get()", "int32_t Put(int64_t)"], BASE_EXPORTS, False),
    ("an export removed", BASE_SLOTS, ["int32_t Open(int32_t)", "int32_t Watch(Notify)"], False),
    ("an export's parameter changed", BASE_SLOTS,
     ["int32_t Open(int64_t)", "int32_t Close(int32_t)", "int32_t Watch(Notify)"], False),
]


def split(signature):
    """('int32_t', 'Put', 'int32_t') from 'int32_t Put(int32_t)'."""
    result, rest = signature.split(" ", 1)
    name, parameters = rest.split("(", 1)
    return result, name, parameters.rstrip(")")


def build(cxx, folder, slots, exports):
    include = os.path.join(folder, "include")
    os.makedirs(include)
    with open(os.path.join(include, "sample.h"), "w") as header:
        header.write("#include <stdint.h>\nclass Handle {\npublic:\n")
        for slot in slots:
            header.write(f"    virtual {slot} = 0;\n")
        header.write("protected:\n    ~Handle() {}\n};\ntypedef void (*Notify)(Handle *);\n")
        header.write('extern "C" __attribute__((visibility("default"))) Handle *MakeHandle(void);\n')
        for export in exports:
            header.write(f'extern "C" __attribute__((visibility("default"))) {export};\n')
    source = os.path.join(folder, "sample.cpp")
    with open(source, "w") as out:
        out.write('#include "sample.h"\nstruct Kept final : Handle {\n')
        for slot in slots:
            result, name, parameters = split(slot)
            named = f"{parameters} value" if parameters else ""
            out.write(f"    {result} {name}({named}) override {{ return 0; }}\n")
        out.write("};\nHandle *MakeHandle(void) { return new Kept; }\n")
        for export in exports:
            result, name, parameters = split(export)
            value = "value ? 1 : 0" if parameters == "Notify" else f"({result})value"
            out.write(f"{result} {name}({parameters} value) {{ return {value}; }}\n")
    library = os.path.join(folder, "libsample.so")
    command = f"{cxx} -g -O1 -fPIC -shared -fvisibility=hidden -I{include} {source} -o {library}"
    if os.system(command) != 0:
        sys.exit(f"abi_cases_test: cannot build: {command}")
    return library, include


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    cxx = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        base, base_include = build(cxx, os.path.join(work, "base"), BASE_SLOTS, BASE_EXPORTS)
        baseline = os.path.join(work, "base.abi")
        abi_check.write_baseline(base, base_include, work, baseline)
        for number, (what, slots, exports, addition) in enumerate(CASES):
            library, include = build(cxx, os.path.join(work, f"case{number}"), slots, exports)
            passed, report, bad = abi_check.compare(baseline, library, include)
            if passed == addition:
                print(f"ok: {what}: {'passes' if passed else 'fails'}")
            else:
                failures += 1
                print(f"FAILED: {what}: the check {'passed' if passed else 'failed'}, "
                      f"expected it to {'pass' if addition else 'fail'}\n{report}")
    print(f"{len(CASES) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
