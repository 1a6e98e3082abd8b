#!/usr/bin/env python3
"""Makes the velmor command's help texts and its manual page from cli/help.txt.

usage: help_pages.py HELP_TXT --version V --header OUT.h --man OUT.1

The header holds the texts as C++ string constants for velmor.cpp's --help output; the page
is roff for man(1). Both come from the same parse, so what --help says is what the page says.
The build runs this for the Linux and the cross-built Windows command alike: nothing here
needs the command itself.
"""
import argparse
import re
import sys


class HelpSource:
    def __init__(self):
        self.usage = None
        self.about = None
        self.intro = []
        self.entries = []   # dicts: listing, name (None for an "also" line), summary, text
        self.sections = []  # dicts: title, text


def fail(path, number, message):
    sys.exit("%s:%d: %s" % (path, number, message))


def parse(path):
    source = HelpSource()
    text = None  # the list that the indented lines below go to
    with open(path, encoding="ascii") as lines:
        for number, line in enumerate(lines, 1):
            line = line.rstrip("\n").rstrip()
            if line.startswith("#"):
                continue
            if not line:
                if text is not None:
                    text.append("")
                continue
            if line.startswith("  "):
                if text is None:
                    fail(path, number, "a text line outside intro, a command or a section")
                text.append(line[2:])
                continue
            keyword, _, rest = line.partition(" ")
            if keyword in ("usage:", "about:"):
                setattr(source, keyword[:-1], rest.strip())
                text = None
            elif keyword == "intro":
                text = source.intro
            elif keyword in ("command", "also"):
                listing, bar, summary = rest.partition(" | ")
                if not bar or not listing.strip() or not summary.strip():
                    fail(path, number, "expected '%s LISTING | SUMMARY'" % keyword)
                listing = listing.strip()
                entry = {"listing": listing, "summary": summary.strip(), "text": [],
                         "name": listing.split()[0] if keyword == "command" else None}
                source.entries.append(entry)
                text = entry["text"]
            elif keyword == "section":
                section = {"title": rest.strip(), "text": []}
                source.sections.append(section)
                text = section["text"]
            else:
                fail(path, number, "unknown line: %s" % line)
    if not source.usage or not source.about:
        fail(path, 1, "usage: and about: are both needed")
    for part in [source.intro] + [e["text"] for e in source.entries] + \
            [s["text"] for s in source.sections]:
        while part and not part[-1]:
            part.pop()
    for entry in source.entries:
        if not entry["text"]:
            sys.exit("%s: %s has no text" % (path, entry["listing"]))
    return source


# ---- the C++ header ---------------------------------------------------------------------------

def c_escape(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')


def c_string(text):
    return '"%s"' % c_escape(text)


def c_text(lines):
    """The lines as one C string, each ending in a newline, split over source lines."""
    if not lines:
        return '""'
    return "\n        ".join('"%s\\n"' % c_escape(line) for line in lines)


def header(source):
    out = ["// Made at build time by cli/help_pages.py from cli/help.txt: change help.txt, not this.",
           "#ifndef VELMOR_CLI_HELP_H",
           "#define VELMOR_CLI_HELP_H",
           "",
           "namespace help {",
           "",
           "// A line of the command list; `name` is null for a line that is not a command.",
           "struct Entry {",
           "    const char *listing;",
           "    const char *name;",
           "    const char *summary;",
           "    const char *text;",
           "};",
           "",
           "struct Section {",
           "    const char *title;",
           "    const char *text;",
           "};",
           "",
           "constexpr const char *usage = %s;" % c_string(source.usage),
           "constexpr const char *about = %s;" % c_string(source.about),
           "constexpr const char *intro =",
           "        %s;" % c_text(source.intro),
           "",
           "constexpr Entry entries[] = {"]
    for entry in source.entries:
        name = c_string(entry["name"]) if entry["name"] else "nullptr"
        out.append("    {%s, %s, %s,\n        %s}," % (c_string(entry["listing"]), name,
                                                      c_string(entry["summary"]),
                                                      c_text(entry["text"])))
    out.append("};")
    out.append("")
    out.append("constexpr Section sections[] = {")
    for section in source.sections:
        out.append("    {%s,\n        %s}," % (c_string(section["title"]), c_text(section["text"])))
    out.append("};")
    out += ["", "}  // namespace help", "", "#endif", ""]
    return "\n".join(out)


# ---- the manual page ----------------------------------------------------------------------------

def roff_escape(text):
    text = text.replace("\\", "\\e")
    # A hyphen that starts a word (an option) is a minus sign, so that it can be copied and
    # searched for; one inside a word (single-read) stays a hyphen.
    text = re.sub(r"(?<![^\s\[(|])-+", lambda m: "\\-" * len(m.group(0)), text)
    return text


def roff_line(text):
    text = roff_escape(text)
    # A line starting with a dot or an apostrophe would be read as a request.
    return "\\&" + text if text[:1] in (".", "'") else text


def roff_synopsis(listing):
    """A command line in bold with its UPPERCASE placeholders in italics."""
    words = []
    for word in listing.split():
        bare = word.strip("[]")
        if bare.isupper():
            words.append(word.replace(bare, "\\fI%s\\fR" % roff_escape(bare)))
        else:
            words.append("\\fB%s\\fR" % roff_escape(word))
    return " ".join(words)


def roff_text(lines, paragraph):
    """Text lines as roff: prose lines are filled, lines indented further kept as they are."""
    out = []
    literal = False
    for line in lines:
        if not line:
            if literal:
                out += [".fi", ".RE"]
                literal = False
            out.append(paragraph)
        elif line.startswith("  "):
            if not literal:
                out += [".RS 4", ".nf"]
                literal = True
            out.append(roff_line(line[2:]))
        else:
            if literal:
                out += [".fi", ".RE"]
                literal = False
            out.append(roff_line(line))
    if literal:
        out += [".fi", ".RE"]
    return out


def man_page(source, version):
    out = ['.TH VELMOR 1 "" "velmor %s" "User Commands"' % version,
           # Unhyphenated and ragged-right: the words stay searchable as written.
           ".nh", ".ad l",
           ".SH NAME", "velmor \\- " + roff_escape(source.about),
           ".SH SYNOPSIS", ".nf", roff_synopsis(source.usage)]
    for entry in source.entries:
        out.append(roff_synopsis("velmor " + entry["listing"]))
    out.append(".fi")
    if source.intro:
        out.append(".SH DESCRIPTION")
        out += roff_text(source.intro, ".PP")
    out.append(".SH COMMANDS")
    for entry in source.entries:
        out += [".TP", roff_synopsis("velmor " + entry["listing"])]
        out.append(roff_escape(entry["summary"][:1].upper() + entry["summary"][1:]) + ".")
        out.append(".IP")
        out += roff_text(entry["text"], ".IP")
    for section in source.sections:
        out.append(".SH " + roff_escape(section["title"].upper()))
        out += roff_text(section["text"], ".PP")
    return "\n".join(out) + "\n"


def write(path, content):
    with open(path, "w", encoding="ascii", newline="\n") as output:
        output.write(content)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("source")
    parser.add_argument("--version", required=True)
    parser.add_argument("--header", required=True)
    parser.add_argument("--man", required=True)
    arguments = parser.parse_args()
    source = parse(arguments.source)
    write(arguments.header, header(source))
    write(arguments.man, man_page(source, arguments.version))


if __name__ == "__main__":
    main()
