"""Writes the compilation database clang-tidy checks: each unit under src/ once.

A few units are built into two targets, and a batched (unity) build lists its batches:
each source of a batch is checked on its own, with the batch's command. A unit keeps the
build's precompiled header, which is cheaper to load than its headers are to parse, when it
includes any of that header's project headers anyway; one that needs none of them is checked
without it, where walking the header's Asio and records would cost more than it saves.

Usage: tidy_units.py <build compile_commands.json> <project root> <output json>
"""

import json
import os
import re
import sys

QUOTED = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
PCH_FLAGS = re.compile(r" -Winvalid-pch -Xclang -include-pch -Xclang (\S+) -Xclang -include -Xclang (\S+)")
BATCH = re.compile(r"/Unity/unity_\d+_cxx\.cxx$")


def main(database, root, out):
    src = os.path.join(root, "src") + "/"
    bases = (src, os.path.join(os.path.dirname(database), "generated"))
    cache = {}

    def includes(path):
        if path not in cache:
            found = []
            text = open(path, errors="replace").read() if os.path.isfile(path) else ""
            for name in QUOTED.findall(text):
                for base in (os.path.dirname(path),) + bases:
                    candidate = os.path.normpath(os.path.join(base, name))
                    if os.path.isfile(candidate):
                        found.append(candidate)
                        break
            cache[path] = found
        return cache[path]

    def reached(path):
        seen, todo = set(), [path]
        while todo:
            for header in includes(todo.pop()):
                if header not in seen:
                    seen.add(header)
                    todo.append(header)
        return seen

    def sources(entry):
        if not BATCH.search(entry["file"]):
            return [entry]
        return [
            dict(entry, file=member, command=entry["command"].replace(entry["file"], member))
            for member in QUOTED.findall(open(entry["file"]).read())
        ]

    seen, kept = set(), []
    for entry in json.load(open(database)):
        for unit in sources(entry):
            if unit["file"].startswith(src) and unit["file"] not in seen:
                seen.add(unit["file"])
                kept.append(unit)

    for unit in kept:
        flags = PCH_FLAGS.search(unit["command"])
        if not flags:
            continue
        pch, wrapper = flags.groups()
        if not os.path.exists(pch):
            sys.exit(f"{pch} is not built yet: build first (scripts/build.sh)")
        # CMake's wrapper names the header it was built from; its project headers are what
        # a unit must reach to keep it.
        held = set()
        for header in includes(wrapper):
            held |= set(includes(header))
        if not reached(unit["file"]) & held:
            unit["command"] = PCH_FLAGS.sub("", unit["command"])

    with open(out, "w") as f:
        json.dump(kept, f, indent=1)


if __name__ == "__main__":
    main(*sys.argv[1:4])
