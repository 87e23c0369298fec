#!/usr/bin/env python3
"""How long the documents are, and how long their sentences: a measure for those who write them.

    tests/docs/prose_stats.py [FILE.md]...      (default: README.md and docs/*.md)

For each file: its lines, its sentences, and the mean and the longest sentence in words. Only prose
counts: fenced blocks, tables, HTML comments, pictures and headings are left out. A list item and a
paragraph each end a sentence, and so do ".", "!" and "?" (with a closing quote, parenthesis or
bold mark) before a blank and a capital, a quote or a code span. The longest sentence of each file is printed too, so that it can be found and cut.
"""

import glob
import os
import re
import sys

FENCE = re.compile(r"^\s*```")
COMMENT = re.compile(r"<!--.*?-->", re.S)
END = re.compile(r"(?<=[.!?])(?:\*\*|[\"')])*\s+(?=[`(\"'A-Z*])")
WORD = re.compile(r"[^\s|]+")


def pieces(text):
    """The prose of a Markdown text: paragraphs and list items, one string each."""
    text = COMMENT.sub("", text)
    out, current, fenced = [], [], False

    def flush():
        if current:
            out.append(" ".join(current))
            current.clear()

    for line in text.split("\n"):
        if FENCE.match(line):
            flush()
            fenced = not fenced
            continue
        stripped = line.strip()
        if fenced or not stripped or stripped.startswith("#") or stripped.startswith("!["):
            flush()
            continue
        if stripped.startswith("|"):
            flush()
            continue
        if re.match(r"([-*]|\d+\.)\s", stripped):
            flush()
            stripped = re.sub(r"^([-*]|\d+\.)\s+", "", stripped)
        current.append(stripped)
    flush()
    return out


def sentences(text):
    for piece in pieces(text):
        for sentence in END.split(piece):
            words = WORD.findall(sentence)
            if words:
                yield len(words), sentence


def main(argv):
    here = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    files = argv or [os.path.join(here, "README.md")] + sorted(glob.glob(os.path.join(here, "docs", "*.md")))
    total_lines = 0
    print("%-22s %6s %9s %6s %5s" % ("file", "lines", "sentences", "mean", "max"))
    longest = []
    for path in files:
        text = open(path, encoding="utf-8").read()
        lines = text.count("\n")
        total_lines += lines
        found = list(sentences(text))
        counts = [n for n, _ in found]
        mean = sum(counts) / len(counts) if counts else 0
        top = max(found) if found else (0, "")
        print("%-22s %6d %9d %6.1f %5d" % (os.path.relpath(path, here), lines, len(counts), mean, top[0]))
        longest.append((os.path.relpath(path, here), top))
    print("%-22s %6d" % ("total", total_lines))
    for name, (n, sentence) in longest:
        print("\n%s, longest (%d words): %s" % (name, n, sentence[:300] + ("..." if len(sentence) > 300 else "")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
