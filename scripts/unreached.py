#!/usr/bin/env python3
"""Lists the functions of src/ that the product never reaches, against a list of known ones.

    unreached.py <build dir> <known list> <vexa_reach> [other product binaries...]

`vexa_reach` is vexa linked with every object of the core (built a section per function),
keeping only what `main` and the static initialisers reach; the other binaries (the window
module) count whole. A function is unreached when the core defines it (a non-inline function
of ours with external linkage, in namespace vexa), no product binary holds it, and an object other than its own calls it: a test, or a function
that is itself unreached. One whose name its own file uses again may have been inlined
there at every call: it is not judged. The known list names those kept on purpose, one a line, each with
its reason after a `#`. A new unreached function fails the check, and so does a listed one
that is reached again or gone, so the list stays true.
"""

import glob
import os
import re
import subprocess
import sys
from collections import defaultdict
from concurrent.futures import ThreadPoolExecutor


def symbols(paths):
    """(object, mangled name, nm type) for each symbol of ours in the objects."""

    def listing(batch):
        return subprocess.run(["nm", "-A", "-P", *batch], check=True, capture_output=True, text=True).stdout

    batches = [paths[start:start + 50] for start in range(0, len(paths), 50)]
    found = []
    with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        outputs = list(pool.map(listing, batches))
    for out in outputs:
        for line in out.splitlines():
            if "_ZN4vexa" not in line:
                continue
            where, _, rest = line.rpartition(": ")
            fields = rest.split()
            if len(fields) >= 2:
                found.append((where, fields[0], fields[1]))
    return found


def kept_symbols(binary):
    out = subprocess.run(["nm", "--defined-only", "-P", binary], check=True, capture_output=True, text=True).stdout
    return {line.split()[0] for line in out.splitlines() if line.strip()}


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names) + "\n", check=True, capture_output=True,
                         text=True).stdout
    return dict(zip(names, out.splitlines()))


def without_parameters(name):
    """`vexa::a::f(int) const` -> `vexa::a::f`; `vexa::X::operator()(int)` -> `vexa::X::operator()`."""
    depth = 0
    i = 0
    while i < len(name):
        if name.startswith("operator", i) and (i == 0 or name[i - 1] in ":~") and \
                (i + 8 == len(name) or not (name[i + 8].isalnum() or name[i + 8] == "_")):
            i += 8
            if name.startswith("()", i):
                i += 2
            while i < len(name) and name[i] != "(":
                i += 1
            continue
        c = name[i]
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif c == "(" and depth == 0:
            return name[:i]
        i += 1
    return name


def read_known(path):
    known = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            text = line.strip()
            if not text or text.startswith("#"):
                continue
            name, sep, reason = text.partition("#")
            if not sep or not reason.strip():
                sys.exit(f"{path}:{number}: an entry needs its reason after a #")
            known[name.strip()] = reason.strip()
    return known


def is_bench(obj):
    """A benchmark's object: benchmarks are built or not (CI leaves them out), so what they
    call counts neither way."""
    return os.sep + "bench" + os.sep in obj


def built_objects(build):
    """The objects the build makes now: one left behind by a moved or deleted source is not."""
    if os.path.exists(os.path.join(build, "build.ninja")):
        out = subprocess.run(["ninja", "-C", build, "-t", "targets", "all"], check=True, capture_output=True,
                             text=True).stdout
        names = (line.split(": ", 1)[0] for line in out.splitlines())
        return sorted(p for p in (os.path.join(build, n) for n in names if n.endswith(".o")) if os.path.exists(p))
    return sorted(glob.glob(os.path.join(build, "CMakeFiles", "*.dir", "**", "*.o"), recursive=True))


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    build, known_path, *binaries = sys.argv[1:]
    core = os.path.join(build, "CMakeFiles", "vexa_core.dir")
    objects = built_objects(build)
    defined = {}
    callers = defaultdict(set)
    for obj, name, kind in symbols(objects):
        if kind == "T" and name.startswith("_ZN4vexa") and obj.startswith(core + os.sep):
            defined[name] = obj
        elif kind == "U" and not is_bench(obj):
            callers[name].add(obj)
    kept = set().union(*(kept_symbols(b) for b in binaries if os.path.exists(b)))
    readable = {n: d.replace("[abi:cxx11]", "") for n, d in demangle(list(defined)).items()}
    source_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    texts = {}

    def read_sources(source):
        """The texts of the sources an object was built from: one, or a unity batch's."""
        with open(source, encoding="utf-8") as f:
            text = f.read()
        if source.endswith(".cxx") and os.sep + "Unity" + os.sep in source:
            return [t for s in re.findall(r'^#include "([^"]+)"', text, re.M) for t in read_sources(s)]
        return [text]

    def used_in_own_file(mangled):
        rel = os.path.relpath(defined[mangled], core).removesuffix(".o")
        source = os.path.join(core if rel.startswith("Unity" + os.sep) else source_root, rel)
        if source not in texts:
            texts[source] = read_sources(source)
        parts = without_parameters(readable[mangled]).split("::")
        last = parts[-1]
        # A batch's sources may all inline it; an operator, used without its name, is looked for
        # only in the files that name it with its class.
        own = texts[source]
        if last.startswith("operator"):
            own = [t for t in own if "::".join(parts[-2:]) in t] or own
        return sum(len(re.findall(r"(?<![\w~])" + re.escape(last) + r"(?!\w)", t)) for t in own) > 1

    gone = sorted(n for n, obj in defined.items()
                  if n not in kept and callers[n] - {obj} and not used_in_own_file(n))

    # A name stands for all its overloads unless one of them is reached.
    reached_names = {without_parameters(readable[n]) for n in defined if n in kept}
    unreached = {}
    for n in gone:
        short = without_parameters(readable[n])
        where = os.path.relpath(defined[n], core).removesuffix(".o")
        unreached[readable[n] if short in reached_names else short] = where

    known = read_known(known_path)
    new = sorted(set(unreached) - set(known))
    stale = sorted(set(known) - set(unreached))
    for name in new:
        print(f"unreached by the product: {name}  ({unreached[name]})")
    for name in stale:
        print(f"listed as unreached but reached or gone: {name}")
    print(f"{len(defined)} functions of src/, {len(unreached)} unreached, {len(known)} listed in {known_path}")
    if new:
        print("Call it from the product, delete it, or list it with its reason if it is kept on purpose.")
    return 1 if new or stale else 0


if __name__ == "__main__":
    sys.exit(main())
