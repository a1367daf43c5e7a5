#!/usr/bin/python3
"""Checks our cron evaluator against croniter over seeded random expressions.

croniter knows five fields, numbers weekdays 0-6 from Sunday and ORs day of month with day
of week unless day_or=False; it also gets clock changes wrong, so it is walked over naive
wall-clock times and each time is turned into an instant by the zone here, dropping wall
times that the zone skips or repeats. Each field reaches it as a plain list of values. Usage: cron_oracle.py PATH_TO_CRON_PROBE [CASES]
"""
import random
import subprocess
import sys
from datetime import datetime, timezone
from zoneinfo import ZoneInfo

from croniter import croniter, CroniterBadDateError

ZONES = ["Europe/Berlin", "America/New_York", "Australia/Lord_Howe"]
MONTHS = ["jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"]
MONTHS_FULL = ["january", "february", "march", "april", "may", "june", "july", "august",
               "september", "october", "november", "december"]
DAYS = ["sun", "mon", "tue", "wed", "thu", "fri", "sat"]
DAYS_FULL = ["sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"]
COUNT = 3


def numeric_field(rng, lo, hi, star_weight):
    """One field over lo..hi in the syntax both dialects share."""
    def one():
        kind = rng.random()
        if kind < 0.35:
            v = rng.randint(lo, hi)
            return str(v)
        if kind < 0.6:
            a = rng.randint(lo, hi)
            b = rng.randint(a, hi)
            return f"{a}-{b}"
        if kind < 0.8:
            return f"*/{rng.randint(1, max(1, (hi - lo) // 2 + 3))}"
        if kind < 0.9:
            return f"{rng.randint(lo, hi)}/{rng.randint(1, hi - lo + 1)}"
        a = rng.randint(lo, hi)
        b = rng.randint(a, hi)
        return f"{a}-{b}/{rng.randint(1, 5)}"
    if rng.random() < star_weight:
        return "*"
    return ",".join(one() for _ in range(rng.choice([1, 1, 1, 2, 3])))


def shift_weekdays(text):
    """Our weekdays 1-7 as croniter's 0-6: values and ranges move, steps stay."""
    def shift(part):
        return part if part == "*" else "-".join(str(int(v) - 1) for v in part.split("-"))
    out = []
    for element in text.split(","):
        base, _, step = element.partition("/")
        out.append(shift(base) + (f"/{step}" if step else ""))
    return ",".join(out)


def month_field(rng):
    if rng.random() < 0.55:
        return "*", "*"
    if rng.random() < 0.5:
        t = numeric_field(rng, 1, 12, 0.0)
        return t, t
    a = rng.randint(0, 11)
    b = rng.randint(a, 11)
    full = rng.random() < 0.5
    names = MONTHS_FULL if full else MONTHS
    if a == b:
        return names[a].upper() if rng.random() < 0.3 else names[a], MONTHS[a]
    return f"{names[a]}-{names[b]}", f"{MONTHS[a]}-{MONTHS[b]}"


def weekday_field(rng):
    r = rng.random()
    if r < 0.45:
        return ("?" if rng.random() < 0.2 else "*"), "*"
    if r < 0.7:
        ours = numeric_field(rng, 1, 7, 0.0)
        return ours, shift_weekdays(ours)
    a = rng.randint(0, 6)
    b = rng.randint(a, 6)
    if a == b:
        spelled = rng.choice([DAYS[a], DAYS_FULL[a], DAYS[a].capitalize()])
        if a == 2 and rng.random() < 0.3:
            spelled = "tues"
        if a == 4 and rng.random() < 0.3:
            spelled = "thurs"
        return spelled, DAYS[a]
    return f"{DAYS[a]}-{DAYS[b]}", f"{DAYS[a]}-{DAYS[b]}"


def expand(text, lo, hi, names=None):
    """Our field text as the sorted values it names (an independent reading of the dialect)."""
    def value(v):
        return names[v.lower()] if names and v.lower() in names else int(v)
    out = set()
    for element in text.split(","):
        base, _, step = element.partition("/")
        if base in ("*", "?"):
            a, b = lo, hi
        elif "-" in base:
            a, b = (value(x) for x in base.split("-"))
        else:
            a = value(base)
            b = hi if step else a
        out.update(range(a, b + 1, int(step) if step else 1))
    return sorted(out)


MONTH_NUMBERS = {n: i + 1 for i, n in enumerate(MONTHS)} | {n: i + 1 for i, n in enumerate(MONTHS_FULL)}
DAY_NUMBERS = {n: i + 1 for i, n in enumerate(DAYS)} | {n: i + 1 for i, n in enumerate(DAYS_FULL)} | {"tues": 3, "thurs": 5}


def croniter_field(text, lo, hi, names=None, shift=0):
    # croniter reads steps in its own ways (a weekday step runs on to 7, its Sunday); it is
    # given plain lists, so only its matching and calendar walk are relied on.
    if text in ("*", "?"):
        return "*"
    return ",".join(str(v + shift) for v in expand(text, lo, hi, names))


def random_expression(rng):
    minute = numeric_field(rng, 0, 59, 0.15)
    hour = numeric_field(rng, 0, 23, 0.35)
    dom = numeric_field(rng, 1, 31, 0.6)
    month, _ = month_field(rng)
    dow, _ = weekday_field(rng)
    dom_ours = "?" if dom == "*" and rng.random() < 0.2 else dom
    theirs = " ".join([croniter_field(minute, 0, 59), croniter_field(hour, 0, 23), croniter_field(dom, 1, 31),
                       croniter_field(month, 1, 12, MONTH_NUMBERS), croniter_field(dow, 1, 7, DAY_NUMBERS, -1)])
    return f"{minute} {hour} {dom_ours} {month} {dow}", theirs


def random_start(rng):
    year = rng.randint(1990, 2095)
    # Clock changes fall in these months in the chosen zones.
    month = rng.choice([3, 4, 10, 11]) if rng.random() < 0.4 else rng.randint(1, 12)
    day = rng.randint(1, 28)
    dt = datetime(year, month, day, rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59),
                  tzinfo=timezone.utc)
    return int(dt.timestamp()) * 1000 + rng.choice([0, 0, rng.randint(1, 999)])


def oracle(expr, zone_name, now_ms):
    zone = ZoneInfo(zone_name)
    now_s = now_ms // 1000
    naive = datetime.fromtimestamp(now_s, zone).replace(tzinfo=None)
    it = croniter(expr, naive, day_or=False)
    out = []
    while len(out) < COUNT:
        try:
            n = it.get_next(datetime)
        except CroniterBadDateError:
            return out, True  # croniter gave up searching; ours may still find later times
        if n.year > 2100:
            break
        first, second = n.replace(tzinfo=zone, fold=0), n.replace(tzinfo=zone, fold=1)
        if first.utcoffset() != second.utcoffset():
            continue  # skipped or repeated wall time
        t = int(first.timestamp())
        if t > now_s:
            out.append(t * 1000)
    return out, False


def brute_force(ours, zone_name, now_ms, until_ms):
    """Fire times by walking every minute up to `until_ms`: the arbiter where croniter and we
    disagree (croniter 1.3.5 skips days after a short month when a day list holds 31)."""
    minute, hour, dom, month, dow = ours.split()
    sets = [set(expand(minute, 0, 59)), set(expand(hour, 0, 23)), set(expand(dom, 1, 31)),
            set(expand(month, 1, 12, MONTH_NUMBERS)), set(expand(dow, 1, 7, DAY_NUMBERS))]
    zone = ZoneInfo(zone_name)
    out = []
    t = (now_ms // 60000 + 1) * 60
    while t * 1000 <= until_ms and len(out) < COUNT:
        local = datetime.fromtimestamp(t, zone)
        naive = local.replace(tzinfo=None)
        unique = naive.replace(tzinfo=zone, fold=0).utcoffset() == naive.replace(tzinfo=zone, fold=1).utcoffset()
        weekday = (local.weekday() + 1) % 7 + 1  # Sunday 1 ... Saturday 7
        if unique and local.minute in sets[0] and local.hour in sets[1] and local.day in sets[2] and \
                local.month in sets[3] and weekday in sets[4]:
            out.append(t * 1000)
        t += 60
    return out


def main():
    probe = sys.argv[1]
    cases = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    rng = random.Random(20261215)
    jobs = []
    for _ in range(cases):
        ours, theirs = random_expression(rng)
        for zone in ZONES:
            jobs.append((ours, theirs, zone, random_start(rng)))
    text = "".join(f"{o}\t{z}\t{n}\t{COUNT}\n" for o, _, z, n in jobs)
    answers = subprocess.run([probe], input=text, capture_output=True, text=True, check=True).stdout.splitlines()
    assert len(answers) == len(jobs), (len(answers), len(jobs))
    failures, gave_up, overruled = [], 0, 0
    for (ours, theirs, zone, now), answer in zip(jobs, answers):
        if not answer.startswith("ok"):
            failures.append(f"{ours!r} in {zone} at {now}: refused: {answer}")
            continue
        got = [int(x) for x in answer.split()[1:]]
        want, partial = oracle(theirs, zone, now)
        if partial:
            gave_up += 1
            if got[:len(want)] != want:
                failures.append(f"{ours!r} ({theirs!r}) in {zone} at {now}: ours {got}, croniter {want}")
            continue
        if got != want:
            arbiter = brute_force(ours, zone, now, max(got + want))
            if arbiter == got:
                overruled += 1
                continue
            failures.append(f"{ours!r} ({theirs!r}) in {zone} at {now}: ours {got}, croniter {want}, walk {arbiter}")
    for f in failures[:20]:
        print(f)
    ok = len(jobs) - len(failures)
    print(f"cron oracle: {len(jobs)} cases, {gave_up} where croniter stopped searching, "
          f"{overruled} where a minute-by-minute walk overruled croniter")
    print(f"{ok} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
