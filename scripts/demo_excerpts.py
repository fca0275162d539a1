#!/usr/bin/env python3
"""Checks the README's excerpts of the main job against what it printed.

usage: demo_excerpts.py README OUTPUT

An excerpt is the indented block that follows a line "<!-- demo output -->"
in the README. Each must appear in the output as consecutive lines, the
excerpts in README order; "..." inside a line stands for any text. The
excerpts together must show every step a reader relies on, so that an
excerpt cannot quietly disappear from the README.
"""
import re
import sys

MARKER = "<!-- demo output -->"
# Each a line of the excerpts, "..." for any text: the round trip, both
# checks, and the example program with each of its library calls.
REQUIRED = [
    "$ subid-grant system_carol",
    "$ subid-grant -n system_alice 1000",
    "$ subid-list system_alice",
    "$ subid-owners 231100",
    "$ subid-release system_carol 231072 16",
    "$ subid-check",
    "$ subid-check build/demo/subuid.broken",
    "$ build/demo/suite_demo dave",
    "is_valid_user_name(...",
    "find_new_uid(...",
    "find_new_sub_uids(...",
    "get_date(...",
    "strtoday(...",
    "crypt_make_salt(...",
    "pw_encrypt(...",
    "valid(\"correct horse\"...",
    "valid(\"wrong horse\"...",
    "copy_tree(...",
]


def excerpts(readme_lines):
    """The indented blocks that follow the marker, without their indent."""
    blocks, i = [], 0
    while i < len(readme_lines):
        if readme_lines[i].strip() != MARKER:
            i += 1
            continue
        i += 1
        while i < len(readme_lines) and not readme_lines[i].strip():
            i += 1
        block = []
        while i < len(readme_lines) and (readme_lines[i].startswith("    ")
                                         or not readme_lines[i].strip()):
            block.append(readme_lines[i][4:])
            i += 1
        while block and not block[-1].strip():
            block.pop()
        blocks.append(block)
    return blocks


def pattern(line):
    return re.compile(".*".join(re.escape(part) for part in line.split("...")) + r"\Z")


def find(block, output, start):
    """The first index at or after start where block matches, or -1."""
    patterns = [pattern(line) for line in block]
    for at in range(start, len(output) - len(block) + 1):
        if all(p.match(output[at + k]) for k, p in enumerate(patterns)):
            return at
    return -1


def main():
    readme_path, output_path = sys.argv[1], sys.argv[2]
    with open(readme_path, encoding="utf-8") as f:
        readme = f.read().splitlines()
    with open(output_path, encoding="utf-8", errors="replace") as f:
        output = f.read().splitlines()

    failures = []
    blocks = excerpts(readme)
    if not blocks:
        failures.append(f"{readme_path} has no excerpt marked {MARKER}")
    position = 0
    for number, block in enumerate(blocks, 1):
        at = find(block, output, position)
        if at < 0:
            failures.append(f"excerpt {number} (from {block[0]!r}) is not in the demo's output"
                            " in this order; " + first_mismatch(block, output, position))
            continue
        position = at + len(block)

    shown = [line for block in blocks for line in block]
    for required in REQUIRED:
        p = pattern(required)
        if not any(p.match(line) for line in shown):
            failures.append(f"no excerpt shows {required!r}")

    for failure in failures:
        print(f"demo_excerpts: {failure}", file=sys.stderr)
    return 1 if failures else 0


def first_mismatch(block, output, start):
    """Where the best partial match of the block breaks off, to show why."""
    patterns = [pattern(line) for line in block]
    best_at, best_len = -1, -1
    for at in range(start, len(output)):
        k = 0
        while k < len(block) and at + k < len(output) and patterns[k].match(output[at + k]):
            k += 1
        if k > best_len:
            best_at, best_len = at, k
    if best_len <= 0:
        return f"its first line {block[0]!r} never appears"
    got = output[best_at + best_len] if best_at + best_len < len(output) else "(end of output)"
    return f"line {best_len + 1} {block[best_len]!r} differs: the demo printed {got!r}"


if __name__ == "__main__":
    sys.exit(main())
