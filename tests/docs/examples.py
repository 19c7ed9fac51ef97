#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs every `$ quodlin ...` example of the README and the man pages
against the simulated reader, in tools/try's shell, and compares what it
prints (stdout and stderr, as a terminal shows them) with what the page
shows.

Each example says its scenario in a note the page does not render, just
before it: `<!-- scenario: NAME -->` before a fenced block in Markdown,
`.\\" scenario: NAME` before `.EX` in a man page's source. After the name,
`, any order` compares the lines in any order (readers at once), and
`, folded` joins a line that starts with two spaces to the one before it
(without the indent, and without a ` \\` that ends the one before). In an
expected line `...` stands for any text, and a line that is `...` alone for
any lines. An example of `$ quodlin` without a note fails, as does a note
before no example.

    tests/docs/examples.py BUILD_DIR SOURCE_DIR
"""
import concurrent.futures
import glob
import os
import re
import subprocess
import sys
import tempfile

NOTE_MD = re.compile(r"^<!-- scenario: ([a-z0-9_]+)((?:, any order|, folded)*) -->$")
NOTE_ROFF = re.compile(r'^\.\\" scenario: ([a-z0-9_]+)((?:, any order|, folded)*)$')
# What a run may print differently each time: how long it waited.
VARYING = [(re.compile(r"waited [0-9]+ ms"), "waited N ms")]


def unroff(line):
    for a, b in (("\\ ", " "), ("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\e", "\\"), ("\\&", ""), ("\\(ti", "~")):
        line = line.replace(a, b)
    return line


class Example:
    def __init__(self, page, line, scenario, how, lines):
        self.page, self.line, self.scenario = page, line, scenario
        self.any_order = "any order" in how
        if "folded" in how:
            joined = []
            for text in lines:
                if text.startswith("  ") and joined:
                    joined[-1] = (joined[-1][:-1] if joined[-1].endswith(" \\") else joined[-1]) + text.lstrip()
                else:
                    joined.append(text)
            lines = joined
        # (command, expected lines) in order.
        self.runs = []
        for text in lines:
            if text.startswith("$ "):
                self.runs.append((text[2:], []))
            elif self.runs:
                self.runs[-1][1].append(text)

    def where(self):
        return "%s:%d" % (self.page, self.line)


def markdown_examples(path, name, problems):
    out = []
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        m = NOTE_MD.match(lines[i])
        if m:
            if i + 1 >= len(lines) or lines[i + 1] != "```":
                problems.append("%s:%d: a scenario note before no fenced block" % (name, i + 1))
                i += 1
                continue
            end = lines.index("```", i + 2)
            out.append(Example(name, i + 1, m.group(1), m.group(2), lines[i + 2:end]))
            i = end + 1
            continue
        if lines[i].startswith("```"):
            end = lines.index("```", i + 1)
            block = lines[i + 1:end]
            i = end + 1
        elif lines[i].startswith("    "):
            block = []
            while i < len(lines) and lines[i].startswith("    "):
                block.append(lines[i][4:])
                i += 1
        else:
            i += 1
            continue
        if any(re.match(r"\$ (.* )?quodlin\b", b) for b in block):
            problems.append("%s: an example without a scenario note: %s" % (name, block[0]))
    return out


def man_examples(path, name, problems):
    out = []
    lines = open(path, encoding="utf-8").read().split("\n")
    note = None
    i = 0
    while i < len(lines):
        m = NOTE_ROFF.match(lines[i])
        if m:
            note = (m, i + 1)
            i += 1
            continue
        if lines[i] == ".EX":
            end = lines.index(".EE", i + 1)
            block = [unroff(b) for b in lines[i + 1:end]]
            if note is not None:
                out.append(Example(name, note[1], note[0].group(1), note[0].group(2), block))
            elif any(re.match(r"\$ (.* )?quodlin\b", b) for b in block):
                problems.append("%s:%d: an example without a scenario note: %s" % (name, i + 1, block[0]))
            note = None
            i = end + 1
            continue
        if note is not None and not lines[i].startswith("."):
            problems.append("%s:%d: a scenario note before no example" % (name, note[1]))
            note = None
        i += 1
    return out


def normal(text):
    for pattern, put in VARYING:
        text = pattern.sub(put, text)
    return text.rstrip()


def matches(expected, got):
    expected, got = normal(expected), normal(got)
    if "..." not in expected:
        return expected == got
    return re.fullmatch(".*".join(re.escape(p) for p in expected.split("...")), got) is not None


def lines_match(want, got):
    """Whether the lines got are the lines want, a line "..." any lines."""
    if not want:
        return not got
    if want[0] == "...":
        return any(lines_match(want[1:], got[k:]) for k in range(len(got) + 1))
    return bool(got) and matches(want[0], got[0]) and lines_match(want[1:], got[1:])


MARK = "--- quodlin example, next command ---"


def run(example, try_tool, build):
    script = "; ".join("{ %s ; } 2>&1; echo '%s'" % (cmd, MARK) for cmd, _ in example.runs)
    with tempfile.TemporaryDirectory() as scratch:
        r = subprocess.run([try_tool, "--build-dir", build, example.scenario, "-c", script], cwd=scratch,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace")
    outputs = r.stdout.split(MARK + "\n")
    failures = []
    for n, (cmd, want) in enumerate(example.runs):
        got = outputs[n].split("\n")[:-1] if n < len(outputs) else ["(no output: %s)" % r.stderr.strip()]
        wanted, seen = list(want), list(got)
        if example.any_order:
            wanted, seen = sorted(wanted), sorted(seen)
        if not lines_match(wanted, seen):
            failures.append("%s: $ %s\n--- the page shows:\n%s\n--- it printed:\n%s" %
                            (example.where(), cmd, "\n".join(want), "\n".join(got)))
    return failures


def main():
    if len(sys.argv) != 3:
        print("usage: examples.py BUILD_DIR SOURCE_DIR", file=sys.stderr)
        return 2
    build, src = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    problems = []
    examples = markdown_examples(os.path.join(src, "README.md"), "README.md", problems)
    for page in sorted(glob.glob(os.path.join(src, "man", "*.in"))):
        examples += man_examples(page, "man/" + os.path.basename(page), problems)
    try_tool = os.path.join(src, "tools", "try")
    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        for failures in pool.map(lambda e: run(e, try_tool, build), examples):
            problems += failures
    for p in problems:
        print("FAIL: " + p + "\n")
    commands = sum(len(e.runs) for e in examples)
    pages = len({e.page for e in examples})
    print("examples.py: %d examples of %d commands in %d pages, %d failures" %
          (len(examples), commands, pages, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
