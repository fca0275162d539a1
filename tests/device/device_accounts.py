#!/usr/bin/env python3
"""Layouts, questions and the comparison for scripts/device-accounts-test.sh.

  device_accounts.py layouts
  device_accounts.py layout NAME ROOT
  device_accounts.py questions NAME [--fixed] > QUESTIONS
  device_accounts.py names ANSWERS... > QUESTIONS
  device_accounts.py compare NAME DEVICE-ANSWERS OUR-ANSWERS REPORT

The answers are account_probe.c's, one line per question in the order asked.
Every difference between the device's C library and our account layer must
be one of the choices our layer makes on purpose:
  (a) names without the system_ prefix in /system/etc/passwd and group are
      read: the suite manages that file and its own accounts live there;
  (b) a file that does not end in a newline is read, where the device
      ignores it whole;
  (c) spellings that the device's parsing takes by accident are refused, so
      that a mistyped name never lands on an ID;
  (d) a name is never answered with another line: where a file holds a
      line with ID 0, the device answers every name that is neither fixed
      nor in its files with that line, ours as the rules say (or not at
      all).
The device also names every group as its only member, reading no member
lists, where we list the file's members: member lists are not compared,
only checked to be the device's form. Any other difference fails, and so
does an answer of ours that agrees with the device where (a) to (d) say
we differ.
"""

import random
import re
import sys
from pathlib import Path

PARTITIONS = [  # the device's order, with the prefix each partition requires
    ("system", "system_"),
    ("vendor", "vendor_"),
    ("odm", "odm_"),
    ("product", "product_"),
    ("system_ext", "system_ext_"),
]


def user(name, uid, home="/", shell="/bin/sh", gid=None):
    return f"{name}:x:{uid}:{uid if gid is None else gid}::{home}:{shell}"


def group(name, gid, members=""):
    return f"{name}:x:{gid}:{members}"


# Each layout: partition -> (passwd lines, group lines, ends in a newline).
LAYOUTS = {
    "no-files": {},
    "partitions": {
        "system": (
            [
                user("system_hex", "0x1771", "/data/local/hex", "/system/bin/sh"),
                user("system_oct", "017500"),
                user("alice", 6050, "/data/local/alice", "/system/bin/sh"),
                user("system_fixed", 1000),
                user("system_app", 10005, "/data"),
                user("system_oem", 2950),
                user("system_ext_insys", 6300),
                user("vendor_insys", 6310),
                user("system_sameid", "6001"),
            ],
            [
                group("system_hex", "0x1771", "alice,system_hex"),
                group("system_oct", "017500"),
                group("alice", 6050, "alice"),
                group("system_fixed", 1000),
                group("system_app", 10005),
                group("system_cache", 20005),
                group("system_oem", 2950),
                group("system_ext_insys", 6300),
                group("vendor_insys", 6310),
            ],
            True,
        ),
        "vendor": (
            [
                user("vendor_x", 6100, "/vendor"),
                user("vendor_dup", 6050),
                user("bob", 6110),
                user("system_invendor", 6120),
                user("vendor_oem", 5100),
            ],
            [
                group("vendor_x", 6100, "vendor_x"),
                group("vendor_dup", 6050),
                group("bob", 6110),
                group("system_invendor", 6120),
                group("vendor_oem", 5100),
            ],
            True,
        ),
        "odm": (
            [user("odm_x", 6200), user("odm_dup", 6100)],
            [group("odm_x", 6200), group("odm_dup", 6100)],
            True,
        ),
        "product": (
            [user("product_x", 6400), user("product_hex", "0X1901")],
            [group("product_x", 6400), group("product_hex", "0X1901")],
            True,
        ),
        "system_ext": (
            [user("system_ext_x", 6500), user("system_inext", 6510)],
            [group("system_ext_x", 6500), group("system_inext", 6510)],
            True,
        ),
    },
    "id-zero": {
        "system": (
            [user("system_zero", 0), user("system_y", 6020)],
            [group("system_zero", 0), group("system_y", 6020)],
            True,
        ),
        "vendor": ([user("vendor_zero", 0)], [group("vendor_zero", 0)], True),
    },
    "no-final-newline": {
        "system": (
            [user("system_nl", 6600), user("alice", 6610)],
            [group("system_nl", 6600), group("alice", 6610)],
            False,
        ),
        "vendor": ([user("vendor_nl", 6700)], [group("vendor_nl", 6700)], False),
        "odm": ([user("odm_x", 6800)], [group("odm_x", 6800)], True),
    },
}

# Names the device's parsing takes by accident, and a few it refuses, asked
# as users and as groups in every layout.
WRONG_SPELLINGS = [
    "oem_2900abc", "oem_ 2900", "oem_+2900", "oem_-4294964396", "oem_4294970196",
    "oem_02900", "oem_", "oem_x", "all_i5", "all_a10000", "all_a9999", "all_system",
    "u0_a10000", "u0_a80000", "u0_a5x", "u0_a-1", "u0_a", "u0_", "u0", "u1001_a0",
    "u1000_a0", "u00_a5", "u0_a05", "u4294967296_a5", "u1_a18446744073709542616",
    "u0_a18446744073709551616", "u0_a5_cache", "u0_a5_ext", "u0_a5_ext_cache",
    "u0_i5_cache", "u0_system", "u1_root", "u1_radio", "u1_shell", "u1_system",
    "u10_system", "u10_a5", "u10_i5", "ALICE", "Root", "root ", " root", "", "system_",
    "vendor_", "u0_a5 ", "all_a5", "u1_a5_cache", "u1_a5_ext_cache", "all_a49999",
]

USERS = [1, 10, 999, 1000, 1001, 21474, 42949]
MAX_ID = 4294967295
PER_USER = 100000


def layout_lines(name):
    """(partition, family, prefix, line, ends in a newline) for each line."""
    for partition, prefix in PARTITIONS:
        if partition not in LAYOUTS[name]:
            continue
        users, groups, newline = LAYOUTS[name][partition]
        for family, lines in (("passwd", users), ("group", groups)):
            for line in lines:
                yield partition, family, prefix, line, newline


def write_layout(name, root):
    root = Path(root)
    for partition, _ in PARTITIONS:
        if partition not in LAYOUTS[name]:
            continue
        users, groups, newline = LAYOUTS[name][partition]
        etc = root / partition / "etc"
        etc.mkdir(parents=True, exist_ok=True)
        for family, lines in (("passwd", users), ("group", groups)):
            text = "\n".join(lines) + ("\n" if newline else "")
            (etc / family).write_text(text)


def id_questions():
    ids = set()
    for user_number in USERS:
        base = user_number * PER_USER
        for block in range(11):
            for delta in range(-2, 3):
                ids.add(base + block * 10000 + delta)
        ids.update(base + offset for offset in (1000, 1001, 1002, 1007, 1027, 1068, 1073,
                                                2000, 2900, 5999, 9999))
        rng = random.Random(user_number)  # the same sample on every run
        ids.update(base + rng.randrange(PER_USER) for _ in range(300))
    ids.update(range(MAX_ID - 40, MAX_ID + 1))
    ids.update([65534, 65535, 2**31 - 1, 2**31])
    ids = sorted(i for i in ids if 120000 < i <= MAX_ID)
    yield "r 0 120000"
    for i in ids:
        yield f"u {i}"
        yield f"g {i}"


def questions(name, fixed):
    if fixed:
        yield "f"
    yield from id_questions()
    names = set(WRONG_SPELLINGS)
    for _, _, _, line, _ in layout_lines(name):
        line_name = line.split(":")[0]
        names.update([line_name, line_name.upper(), "u0_" + line_name])
    for n in sorted(names):
        yield f"U {n}"
        yield f"G {n}"


def read_answers(path):
    fixed, answers = [], []
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("fixed "):
                fixed.append(line)
            else:
                question, _, answer = line.partition("\t")
                answers.append((question, answer))
    return fixed, answers


def asked_back(question):
    """Whether the name an ID was answered with is asked back by name: the
    IDs below each user's applications (fixed, OEM and file names), the
    edges of every block and a sample of the rest, which differ from their
    neighbours only in the number."""
    i = int(question.split()[1])
    offset = i % 10000
    return i > 120000 or i % PER_USER < 10000 or offset < 3 or offset > 9996 or i % 53 == 0


def names_questions(paths):
    """The names the ID questions were answered with, asked back by name, and
    every fixed name for other users."""
    users, groups, fixed_names = set(), set(), set()
    for path in paths:
        fixed, answers = read_answers(path)
        fixed_names.update(line.split(" ", 2)[2] for line in fixed)
        for question, answer in answers:
            if answer != "none" and question[0] in "ug" and asked_back(question):
                (users if question[0] == "u" else groups).add(answer.split(":")[0])
    for fixed_name in fixed_names:
        for user_number in (0, 1, 10, 1000, 1001):
            users.add(f"u{user_number}_{fixed_name}")
            groups.add(f"u{user_number}_{fixed_name}")
    for n in sorted(users):
        yield f"U {n}"
    for n in sorted(groups):
        yield f"G {n}"


# --- classification --------------------------------------------------------

WRAP_64 = 2**64


def accidental_kind(name):
    """Why the device's parsing takes this spelling, or None."""
    m = re.fullmatch(r"oem_(.*)", name, re.S)
    if m:
        rest = m.group(1)
        if re.match(r"[ \t\n\v\f\r+-]", rest):
            return "a blank or sign before the OEM number"
        n = re.match(r"\d+", rest)
        if n and n.end() < len(rest):
            return "text after the OEM number"
        if n and int(n.group()) > MAX_ID:
            return "an OEM number that wraps around"
        return None
    m = re.fullmatch(r"(?:u(\d+)|(all))_([ai])(\d+)(_cache|_ext|_ext_cache)?", name)
    if not m:
        return None
    if m.group(2) and m.group(3) != "a":
        return "all_ before another block than a"
    index = int(m.group(4))
    if index >= WRAP_64 - 100000:
        return "an index that wraps around"
    if index > 9999:
        return "an index past its block"
    return None


def parse_record(answer, group_question):
    if answer == "none":
        return None
    fields = answer.split(":")
    if group_question:
        return {"name": fields[0], "id": fields[1], "members": fields[2]}
    return {"name": fields[0], "id": fields[1], "gid": fields[2], "dir": fields[3],
            "shell": fields[4]}


CLASSES = {
    "a": "unprefixed /system names",
    "b": "files without a final newline",
    "c": "accidental spellings",
    "d": "names answered by the ID-0 line",
}
SHOWN = 10  # differences of each class printed; the report holds them all


def compare(name, device_path, ours_path, report_path):
    device_fixed, device = read_answers(device_path)
    ours_fixed, ours = read_answers(ours_path)
    failures = []
    notes = []
    if device_fixed or ours_fixed:
        d, o = set(device_fixed), set(ours_fixed)
        for line in sorted(d - o, key=lambda l: int(l.split()[1])):
            failures.append(f"fixed table: the device has '{line[6:]}', we do not")
        for line in sorted(o - d, key=lambda l: int(l.split()[1])):
            failures.append(f"fixed table: we have '{line[6:]}', the device does not")
        if not failures:
            notes.append(f"the fixed tables agree, {len(d)} IDs and names")
    if len(device) != len(ours):
        failures.append(f"{len(device)} answers from the device, {len(ours)} from us")
    files = {}
    for partition, family, prefix, line, newline in layout_lines(name):
        files.setdefault((family, line.split(":")[0]), []).append((partition, prefix, newline))
    found = {kind: [] for kind in CLASSES}
    agreements = 0
    for (dq, da), (oq, oa) in zip(device, ours):
        if dq != oq:
            failures.append(f"answers out of step: the device answered '{dq}', we '{oq}'")
            break
        group_question = dq[0] in "gG"
        d, o = parse_record(da, group_question), parse_record(oa, group_question)
        if d and group_question:
            if d["members"] != d["name"]:
                failures.append(f"{dq}: the device lists members '{d['members']}'")
            d = dict(d, members=None)
        if o and group_question:
            o = dict(o, members=None)
        if d == o:
            slip = our_slip(dq, o, files, "group" if group_question else "passwd")
            if slip:
                failures.append(f"{dq}: ours '{oa}' as the device's: {slip}")
            else:
                agreements += 1
            continue
        kind = classify(dq, d, o, files, "group" if group_question else "passwd")
        if kind is None:
            failures.append(f"{dq}: device '{da}', ours '{oa}': no documented reason")
        else:
            found[kind[0]].append(f"{dq}: device '{da}', ours '{oa}': ({kind[0]}) {kind[1]}")
    summary = (f"{len(device)} questions, {agreements} agreements; differences: " +
               ", ".join(f"({k}) {CLASSES[k]} {len(v)}" for k, v in found.items()) +
               f"; {len(failures)} failures")
    with open(report_path, "w", encoding="utf-8", errors="surrogateescape") as report:
        for line in [*notes, *(l for v in found.values() for l in v),
                     *(f"FAIL {f}" for f in failures), summary]:
            print(f"{name}: {line}", file=report)
    for line in notes:
        print(f"{name}: {line}")
    for kind, lines in found.items():
        for line in lines[:SHOWN]:
            print(f"{name}: {line}")
        if len(lines) > SHOWN:
            print(f"{name}: ... and {len(lines) - SHOWN} more of class ({kind}) in {report_path}")
    for failure in failures[:100]:
        print(f"{name}: FAIL {failure}")
    if len(failures) > 100:
        print(f"{name}: ... and {len(failures) - 100} more failures in {report_path}")
    print(f"{name}: {summary}")
    return 1 if failures else 0


def our_slip(question, o, files, family):
    """Where we answer as the device does though our choices differ: an
    accident of its parsing taken, a name answered by the ID-0 line, or a
    line of /system/etc that is ours to read not found by its name."""
    if question[0] not in "UG":
        return None
    asked_name = question[2:]
    if o is None:
        if any(p == "system" for p, _, _ in files.get((family, asked_name), [])):
            return f"a line of /system/etc/{family} not read"
        return None
    if o["name"] == asked_name:
        return None
    if o["id"] == "0" and (family, o["name"]) in files:
        return "a name answered by the ID-0 line"
    if accidental_kind(asked_name):
        return "a spelling taken by accident"
    return None


def classify(question, d, o, files, family):
    asked_name = question[2:] if question[0] in "UG" else None
    if o is not None:
        where = files.get((family, o["name"]), [])
        if any(not newline for _, _, newline in where):
            return ("b", "we read a file that does not end in a newline; the device ignores it")
        if any(p == "system" and not o["name"].startswith(prefix) for p, prefix, _ in where):
            return ("a", "we read a name without the prefix system_ in /system/etc/" + family)
    if asked_name is None or d is None or d["name"] == asked_name:
        return None
    # The device's OEM parsing stands for ID 0 when it fails, and ID 0 is
    # then looked up in the files.
    if d["id"] == "0" and (family, d["name"]) in files:
        return ("d", f"a name the device answers with the ID-0 line of {d['name']}")
    kind = accidental_kind(asked_name)
    if kind and o is None:
        return ("c", f"a spelling the device takes by accident: {kind}")
    return None


def main(argv):
    command = argv[1]
    if command == "layouts":
        print("\n".join(LAYOUTS))
    elif command == "layout":
        write_layout(argv[2], argv[3])
    elif command == "questions":
        print("\n".join(questions(argv[2], "--fixed" in argv[3:])))
    elif command == "names":
        print("\n".join(names_questions(argv[2:])))
    elif command == "compare":
        return compare(argv[2], argv[3], argv[4], argv[5])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
