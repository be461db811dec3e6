#!/usr/bin/env python3
"""Checks that every object file that includes Asio makes the same, explicit choice of
Asio's aligned allocator (ASIO_DISABLE_STD_ALIGNED_ALLOC or ASIO_HAS_STD_ALIGNED_ALLOC).

Without an explicit choice Asio decides per translation unit from whatever standard
headers came before it, and one program can then allocate with aligned_alloc and free with
operator delete. Reads the Ninja dependency log and compile_commands.json of a build tree.

Usage: check_asio_allocator.py <ninja> <build dir>
"""

import json
import os
import re
import subprocess
import sys

CHOICES = ("ASIO_DISABLE_STD_ALIGNED_ALLOC", "ASIO_HAS_STD_ALIGNED_ALLOC")


def objects_including_asio(ninja, build):
    listing = subprocess.run([ninja, "-C", build, "-t", "deps"], check=True,
                             capture_output=True, text=True).stdout
    found, current = set(), None
    for line in listing.splitlines():
        if line and not line[0].isspace():
            current = line.split(":", 1)[0]
        elif current and re.search(r"/asio(/|\.hpp$)", line.strip()):
            found.add(current)
    return found


def main(ninja, build):
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        commands = json.load(f)
    choice_of = {}
    for entry in commands:
        output = re.search(r"\s-o\s+(\S+)", entry["command"])
        if output:
            defined = [c for c in CHOICES if re.search(rf"-D{c}\b", entry["command"])]
            choice_of[output.group(1)] = "+".join(defined) or "none"
    users = objects_including_asio(ninja, build)
    if not users:
        print("no object includes Asio (is the tree built?)", file=sys.stderr)
        return 1
    by_choice = {}
    for obj in sorted(users):
        by_choice.setdefault(choice_of.get(obj, "unknown"), []).append(obj)
    if len(by_choice) == 1 and next(iter(by_choice)) in CHOICES:
        print(f"{len(users)} objects include Asio, all with {next(iter(by_choice))}")
        return 0
    for choice, objs in by_choice.items():
        print(f"{choice}: {len(objs)} objects, e.g. {', '.join(objs[:3])}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
