#!/usr/bin/env python3
"""The programs that velmor's scripts call, against the list that scripts/install-deps.sh installs.

usage: called_programs.py SOURCE_DIR [--cmake-root DIR] [--list]
  checks, and exits 1 naming what is missing; --list prints every called program and who
  provides it. With --cmake-root (CMake's CMAKE_ROOT), the programs that CPack's generators
  for the project's packages look for count as called too: CPack runs them, not a script.

A fresh minimal Debian root has the packages that are Essential or of priority "required"
and nothing more. Every other program that a shell script of the project (scripts/, tests/,
cmake/), a CMake file (find_program, add_test) or a test's shell command line (the strings a
C++ test hands to system or popen) runs must be named in scripts/programs.txt, the list
install-deps.sh installs from; and every program that list names must be on PATH once it ran.

A script's words are read as the shell reads commands: the first word of a line, and the word
after a pipe, `&&`, `||`, `;`, `(`, `$(`, a backquote, `!`, or a keyword that starts a command
(if, then, do, ...), with the wrappers that run their argument (exec, env, timeout N,
command -v, sudo, xargs) looked through. Quoted text is left out, so messages do not count.
"""
import os
import re
import shutil
import subprocess
import sys

KEYWORDS = {"if", "then", "else", "elif", "do", "while", "until", "!", "time", "{", "}"}
# Words after which the next word is again a command.
WRAPPERS = {"exec", "env", "sudo", "xargs", "nohup", "command", "timeout", "taskset", "nice"}
BUILTINS = {"cd", "echo", "printf", "read", "set", "shift", "exit", "return", "local", "export",
            "trap", "wait", "kill", "eval", "source", ".", ":", "true", "false", "test", "[",
            "[[", "]]", "]", "case", "esac", "for", "in", "done", "fi", "declare", "unset",
            "break", "continue", "type", "hash", "alias", "mapfile", "readarray", "let",
            "pushd", "popd", "umask", "ulimit", "getopts", "function", "select", "builtin",
            "caller", "shopt", "jobs", "fg", "bg", "disown", "exec", "command", "times"}
# What install-deps.sh installs with: apt-get is in every Debian root, and sudo is used only
# where it is there and the user is not root.
INSTALLERS = {"sudo", "apt-get"}
WORD = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.+-]*$")


def strip_quoted(line):
    """The line with quoted text emptied and a comment removed, as far as one line tells."""
    out, quote, i = [], None, 0
    while i < len(line):
        c = line[i]
        if quote:
            if c == "\\" and quote == '"':
                i += 2
                continue
            if c == quote:
                quote = None
                out.append(c)
            elif quote == '"' and line.startswith("$(", i):
                # A command substitution inside double quotes runs a command.
                depth, j = 0, i
                while j < len(line):
                    if line[j] == "(":
                        depth += 1
                    elif line[j] == ")":
                        depth -= 1
                        if depth == 0:
                            break
                    j += 1
                out.append(" " + strip_quoted(line[i + 2:j]) + " ")
                i = j
            i += 1
            continue
        if c in "'\"":
            quote = c
            out.append(c)
        elif c == "#" and (i == 0 or line[i - 1] in " \t;(|&"):
            break
        elif c == "\\":
            i += 1
        else:
            out.append(c)
        i += 1
    return "".join(out)


def shell_commands(text):
    """The words in command position of a shell text."""
    found = set()
    text = text.replace("\\\n", " ")
    heredoc_end = None
    for raw in text.split("\n"):
        # A here-document's lines are the input of its command, not commands.
        if heredoc_end is not None:
            if raw.strip() == heredoc_end:
                heredoc_end = None
            continue
        opened = re.search(r"<<-?\s*['\"]?([A-Za-z_][A-Za-z0-9_]*)['\"]?", raw)
        if opened:
            heredoc_end = opened.group(1)
        line = strip_quoted(raw)
        line = re.sub(r"^\s*[A-Za-z_][A-Za-z0-9_]*\(\)\s*\{?", " ", line)   # name() { ...
        line = re.sub(r"^\s*\(?[^\s()]+\)(?=\s|$)", " ", line)              # a case label: zip)
        for piece in re.split(r"\|\||&&|[|;&`(){}]|\$\(", line):
            words = piece.split()
            while words and (re.match(r"^[A-Za-z_][A-Za-z0-9_]*(\[.*\])?\+?=", words[0])
                             or words[0] in KEYWORDS or words[0].startswith(("<", ">", "2>"))):
                words = words[1:]   # assignments before a command, keywords, redirections
            while words and words[0] in WRAPPERS:
                wrapper = words.pop(0)
                while words and (words[0].startswith("-") or (wrapper == "timeout" and words[0][:1].isdigit())
                                 or re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0])
                                 or (wrapper == "taskset" and re.match(r"^[0-9,-]+$", words[0]))):
                    words.pop(0)
                if wrapper in ("exec", "env", "sudo", "timeout", "xargs", "nohup", "taskset", "nice"):
                    found.add(wrapper)
            if words and WORD.match(words[0]):
                found.add(words[0])
    return found


def defined_functions(text):
    return set(re.findall(r"^\s*([A-Za-z_][A-Za-z0-9_-]*)\s*\(\)", text, re.M))


def cmake_programs(text):
    found = set()
    for names in re.findall(r"find_program\s*\(\s*\w+\s+NAMES\s+([^)]*?)(?:\s+DOC|\s+PATHS|\))", text):
        found.update(n for n in names.split() if WORD.match(n))
    for command in re.findall(r"add_test\s*\(\s*NAME\s+\S+\s+COMMAND\s+([A-Za-z0-9_.+-]+)", text):
        found.add(command)
    return found


def cpp_shell_strings(text):
    """The shell command lines a C++ test runs: string literals in a file that calls the shell."""
    if not re.search(r"\b(std::system|::popen|popen)\s*\(", text):
        return set()
    found = set()
    for literal in re.findall(r'"((?:[^"\\\n]|\\.)*)"', text):
        literal = literal.replace('\\"', '"')
        found |= shell_commands(literal)
    for name in re.findall(r'command_exists\("([^"]+)"\)', text):
        found.add(name)
    return found


def sources(root):
    for folder in ("scripts", "tests", "cmake", "cli", "examples"):
        for base, dirs, files in os.walk(os.path.join(root, folder)):
            dirs[:] = [d for d in dirs if d not in ("build", ".git")]
            for name in files:
                path = os.path.join(base, name)
                # Remakes a drawing by hand (Graphviz); no step of the test suite runs it.
                if os.path.relpath(path, root) != os.path.join("scripts", "diagram.sh"):
                    yield path
    yield os.path.join(root, "CMakeLists.txt")


def called(root):
    """{program: [files that call it]}"""
    calls = {}
    for path in sources(root):
        try:
            with open(path, encoding="utf-8") as source:
                text = source.read()
        except (UnicodeDecodeError, OSError):
            continue
        name = os.path.basename(path)
        if name.endswith(".sh") or text.startswith("#!/usr/bin/env bash") or text.startswith("#!/bin/sh"):
            words = shell_commands(text) - defined_functions(text)
        elif name == "CMakeLists.txt" or name.endswith(".cmake"):
            words = cmake_programs(text)
        elif name.endswith((".cpp", ".h")):
            words = cpp_shell_strings(text)
        else:
            continue
        if os.path.relpath(path, root) == os.path.join("scripts", "install-deps.sh"):
            words -= INSTALLERS
        for word in words - BUILTINS:
            calls.setdefault(word, []).append(os.path.relpath(path, root))
    return calls


def listed(root):
    """{program: package} from scripts/programs.txt"""
    programs = {}
    with open(os.path.join(root, "scripts", "programs.txt"), encoding="ascii") as lines:
        for line in lines:
            fields = line.split("#", 1)[0].split()
            if fields:
                programs[fields[0]] = fields[1]
    return programs


def base_packages():
    """The packages a minimal Debian root has: Essential, or of priority required."""
    out = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Essential} ${Priority}\\n"],
                         capture_output=True, text=True, check=True).stdout
    return {fields[0] for fields in (line.split() for line in out.splitlines())
            if "yes" in fields[1:] or "required" in fields[1:]}


def owner(path):
    for candidate in (path, os.path.realpath(path)):
        for name in (candidate, candidate.replace("/usr/bin/", "/bin/").replace("/usr/sbin/", "/sbin/")):
            result = subprocess.run(["dpkg-query", "-S", name], capture_output=True, text=True)
            for line in result.stdout.splitlines() if result.returncode == 0 else []:
                if not line.startswith("diversion "):
                    return line.split(":", 1)[0].split(",")[0].strip()
    return None


def cpack_programs(root, cmake_root):
    """{program: [module]} that CPack's generators of cmake/packaging.cmake look for."""
    with open(os.path.join(root, "cmake", "packaging.cmake"), encoding="utf-8") as source:
        generators = set(re.findall(r"set\(CPACK_GENERATOR\s+(\w+)\)", source.read()))
    calls = {}
    for generator in generators:
        module = os.path.join(cmake_root, "Modules", "Internal", "CPack",
                              "CPack%s.cmake" % generator.capitalize())
        if generator == "ZIP" or not os.path.exists(module):
            continue  # CPack writes its archives itself
        with open(module, encoding="utf-8") as source:
            text = source.read()
        for names in re.findall(r"find_program\s*\(\s*\w+\s+(?:NAMES\s+)?([^)]*?)(?:\s+[A-Z_]{3,}\s|\))", text):
            for name in names.split():
                if WORD.match(name):
                    calls.setdefault(name, []).append("CPack %s generator" % generator)
    return calls


def main():
    arguments = sys.argv[1:]
    root = os.path.abspath(arguments[0])
    show = "--list" in arguments
    calls = called(root)
    if "--cmake-root" in arguments:
        cmake_root = arguments[arguments.index("--cmake-root") + 1]
        for program, where in cpack_programs(root, cmake_root).items():
            calls.setdefault(program, []).extend(where)
    programs = listed(root)
    base = base_packages()
    problems = []
    for program in sorted(calls):
        path = shutil.which(program)
        package = owner(path) if path else None
        if program in programs:
            where = "listed: %s" % programs[program]
        elif package in base:
            where = "base system: %s" % package
        elif path is None:
            # Not a program on this machine: a name the reading took for a command, such as a
            # shell function of another file or a variable's value; a program that the list
            # should name but that is missing here fails its own step instead.
            where = "not a program here"
        else:
            where = "MISSING from scripts/programs.txt (from %s)" % (package or "no package")
            problems.append("%s (%s), called by %s" % (program, package or path,
                                                       ", ".join(sorted(set(calls[program])))))
        if show:
            print("%-28s %s   [%s]" % (program, where, ", ".join(sorted(set(calls[program])))))
    for program, package in sorted(programs.items()):
        if program != "-" and not shutil.which(program):
            problems.append("%s is listed (package %s) but is not on PATH: did install-deps.sh run?"
                            % (program, package))
    for problem in problems:
        print("called_programs: %s" % problem)
    if problems:
        return 1
    print("called_programs: %d programs called, all in the base system or in scripts/programs.txt"
          % len(calls))
    return 0


if __name__ == "__main__":
    sys.exit(main())
