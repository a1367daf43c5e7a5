#!/usr/bin/env python3
# Whether a Node.js version ("v18.20.4") is in an npm range ("^22.13.0 || >=24"): `||`
# alternatives of comparators (^ ~ >= > <= < =, a bare or partial version). Exits 0 when it
# is, 1 when not, 2 (and a message) for a form it does not know. Usage: node_range.py VERSION RANGE
import re, sys
version, wanted = sys.argv[1], sys.argv[2]
m = re.fullmatch(r"v?(\d+)\.(\d+)\.(\d+)", version)
if not m:
    print(f"not a Node.js version: {version!r}", file=sys.stderr)
    sys.exit(2)
have = tuple(map(int, m.groups()))

def comparators(term):
    m = re.fullmatch(r"(\^|~|>=|<=|>|<|=)?v?(\d+(?:\.\d+){0,2})", term)
    if not m:
        print(f"unknown range form in engines: {term!r}", file=sys.stderr)
        sys.exit(2)
    op, v = m.group(1) or "=", list(map(int, m.group(2).split(".")))
    given = len(v)
    v += [0] * (3 - given)
    low = tuple(v)
    # The first version past the given one at the given place.
    past = lambda i: tuple(v[:i] + [v[i] + 1] + [0] * (2 - i))
    if op == "^":
        return [(">=", low), ("<", past(next((i for i in range(given) if v[i]), given - 1)))]
    if op == "~":
        return [(">=", low), ("<", past(min(1, given - 1)))]
    if op == "=":
        return [("==", low)] if given == 3 else [(">=", low), ("<", past(given - 1))]
    if op == ">" and given < 3:
        return [(">=", past(given - 1))]
    if op == "<=" and given < 3:
        return [("<", past(given - 1))]
    return [(op, low)]

holds = {">=": tuple.__ge__, ">": tuple.__gt__, "<=": tuple.__le__, "<": tuple.__lt__, "==": tuple.__eq__}
alternatives = [re.sub(r"(\^|~|>=|<=|>|<|=)\s+", r"\1", a).split() for a in wanted.split("||")]
if not all(alternatives):
    print(f"unknown range form in engines: {wanted!r}", file=sys.stderr)
    sys.exit(2)
ranges = [[c for term in terms for c in comparators(term)] for terms in alternatives]
sys.exit(0 if any(all(holds[op](have, bound) for op, bound in r) for r in ranges) else 1)
