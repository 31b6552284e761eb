"""Date/time area: DATE, TIME, TIMESTAMP and INTERVAL values and functions.

Text input of every form both engines read, text output (`::text`), the
arithmetic operators, comparisons, EXTRACT/DATE_PART, DATE_TRUNC (also with a
zone), DATE_BIN, the MAKE_* constructors, AGE, the JUSTIFY_* functions,
ISFINITE, AT TIME ZONE and the statement-clock functions in forms that do not
depend on the moment; constants and columns of a small table alike. Zoned
truncation and AT TIME ZONE run under every session zone, on instants near
DST changes, also reached by adding or taking away a length first.

Where this engine differs from PostgreSQL on purpose, the generator keeps
out of it or gives PostgreSQL its own spelling (`Query.pg_sql`); `Query.post`
irons out the text spellings that differ on purpose (see `_norm`).
"""
from __future__ import annotations

import calendar
import datetime as dt
import re

from peer import Query, Workload

# --- value texts -------------------------------------------------------------

UNITS = {  # unit words of interval text both engines read
    "year": ["y", "yr", "yrs", "year", "years"],
    "month": ["mon", "mons", "month", "months"],
    "week": ["w", "week", "weeks"],
    "day": ["d", "day", "days"],
    "hour": ["h", "hr", "hrs", "hour", "hours"],
    "minute": ["m", "min", "mins", "minute", "minutes"],
    "second": ["s", "sec", "secs", "second", "seconds"],
    "ms": ["ms", "millisecond", "milliseconds"],
    "us": ["us", "microsecond", "microseconds"],
}
ZONES = ["UTC", "America/New_York", "Asia/Kolkata", "Europe/Paris", "Australia/Lord_Howe",
         "America/St_Johns", "Pacific/Chatham", "Asia/Kathmandu", "Europe/London", "America/Sao_Paulo"]
# ISO offsets: this engine reads '+05:30' as east of UTC, PostgreSQL's AT TIME
# ZONE reads such text the POSIX way (west), so PostgreSQL gets an INTERVAL.
OFFSETS = ["+05:30", "-03:00", "+00:00", "+14:00", "-09:30", "+01:00", "-12:00"]
EXTRACT_FIELDS = ["year", "month", "day", "hour", "minute", "second", "milliseconds", "microseconds",
                  "epoch", "dow", "isodow", "doy", "week", "isoyear", "quarter", "decade", "century",
                  "millennium", "julian"]
TIME_FIELDS = ["hour", "minute", "second", "milliseconds", "microseconds", "epoch"]
INTERVAL_FIELDS = ["year", "month", "day", "hour", "minute", "second", "microseconds", "epoch"]
TRUNC_UNITS = ["microseconds", "milliseconds", "second", "minute", "hour", "day", "week", "month",
               "quarter", "year", "decade", "century", "millennium"]
INTERVAL_TRUNC_UNITS = ["microseconds", "milliseconds", "second", "minute", "hour", "day", "month",
                        "quarter", "year", "decade", "century", "millennium"]


def _q(s: str) -> str:
    return "'" + s.replace("'", "''") + "'"


def year(rng, bc_ok=True):
    r = rng.random()
    if r < 0.6:
        return rng.randint(1900, 2100), False
    if r < 0.8:
        return rng.choice([1, 2, 99, 100, 101, 999, 1000, 1001, 1582, 1600, 1700, 1752, 1899, 1970, 2000,
                           2001, 2038, 2399, 2400, 9998, 9999]), False
    if r < 0.9 or not bc_ok:
        return rng.randint(1, 9999), False
    return rng.randint(1, 4000), True  # PostgreSQL's timestamps end in 4714 BC


def ymd(rng, bc_ok=True, valid=False):
    """Year, month, day and BC; now and then February 29 of a common year."""
    y, bc = year(rng, bc_ok)
    ay = 1 - y if bc else y
    m = rng.randint(1, 12)
    if rng.random() < 0.15:
        m = 2
        d = 29 if rng.random() < 0.5 else 28
        if d == 29 and not calendar.isleap(ay) and (valid or rng.random() < 0.7):
            d = 28
    else:
        last = calendar.monthrange(ay if ay > 0 else ay + 400 * 25, m)[1]
        d = rng.choice([1, last, rng.randint(1, last)])
    return y, m, d, bc


def date_text(rng, bc_ok=True, special=True, valid=False):
    if special and rng.random() < 0.05:
        return rng.choice(["infinity", "-infinity", "Infinity", "INFINITY"])
    y, m, d, bc = ymd(rng, bc_ok, valid)
    if rng.random() < 0.8:
        s = "%04d-%02d-%02d" % (y, m, d)
    else:
        s = "%04d-%d-%d" % (y, m, d)
    return s + (" BC" if bc else "")


def frac(rng):
    r = rng.random()
    if r < 0.6:
        return ""
    n = rng.randint(1, 6)
    return "." + "".join(rng.choice("0123456789") for _ in range(n))


def time_text(rng):
    r = rng.random()
    if r < 0.04:
        return "24:00:00"
    h, mi, s = rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59)
    if rng.random() < 0.2:
        h, mi, s = rng.choice([(0, 0, 0), (23, 59, 59), (12, 0, 0), (0, 0, 1)])
    if r < 0.15:
        return "%02d:%02d" % (h, mi)
    if r < 0.2:
        return "%d:%d:%d" % (h, mi, s)
    return "%02d:%02d:%02d%s" % (h, mi, s, frac(rng))


def timestamp_text(rng, bc_ok=True, special=True, valid=False):
    """A timestamp text with no zone in it (the same wall clock in both engines)."""
    if special and rng.random() < 0.04:
        return rng.choice(["infinity", "-infinity"])
    y, m, d, bc = ymd(rng, bc_ok, valid)
    t = time_text(rng)
    if t == "24:00:00":
        t = "00:00:00"
    sep = "T" if rng.random() < 0.2 else " "
    return "%04d-%02d-%02d%s%s%s" % (y, m, d, sep, t, " BC" if bc else "")


def zoned_timestamp_text(rng):
    """A timestamp text with an offset or a zone name, and where it is read."""
    y, m, d, _ = ymd(rng, bc_ok=False, valid=True)
    y = max(y, 1900)
    if rng.random() < 0.3:  # near a DST change
        y, m, d = rng.choice([(2024, 3, 10), (2024, 11, 3), (2024, 3, 31), (2024, 10, 27), (2023, 4, 2)])
    t = "%02d:%02d:%02d%s" % (rng.randint(0, 23), rng.choice([0, 30, rng.randint(0, 59)]), rng.randint(0, 59),
                              frac(rng))
    if rng.random() < 0.5:
        off = rng.choice(["Z", "+02:00", "-05:00", "+05:30", "+00:00", "-09:30"])
        sep = "T" if rng.random() < 0.5 else " "
        return "%04d-%02d-%02d%s%s%s" % (y, m, d, sep, t, off)
    zone = rng.choice(["UTC", "Europe/Paris", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe"])
    if (y, m, d) not in ((2024, 3, 10), (2024, 3, 31)) and t < "04":
        # A wall-clock time that occurs twice is read as its first occurrence
        # here and as the later one by PostgreSQL; only the spring-forward days
        # (skipped times, read alike) keep the small hours.
        t = "1" + t[1:]
    return "%04d-%02d-%02d %s %s" % (y, m, d, t, zone)


def number(rng, fractional=True, big=False):
    r = rng.random()
    if big and r < 0.1:
        n = rng.choice([2147483647, -2147483648, 178956970, 100000000])
    else:
        n = rng.choice([0, 1, 2, 3, 7, 12, 13, 24, 25, 30, 31, 59, 60, 61, 100, 365, rng.randint(0, 1000)])
    if rng.random() < 0.3:
        n = -n
    if fractional and rng.random() < 0.25:
        return "%s.%s" % (n if n else rng.choice(["0", "-0", ""]), rng.choice(["5", "25", "1", "75", "333", "05"]))
    return str(n)


def interval_text(rng):
    r = rng.random()
    if r < 0.12:  # ISO 8601 duration
        parts = ["P"]
        for des, frac_ok in (("Y", False), ("M", False), ("W", False), ("D", True)):
            if rng.random() < 0.4:
                parts.append(number(rng, fractional=frac_ok).lstrip("-") + des)
        tparts = []
        for des in "HMS":
            if rng.random() < 0.4:
                tparts.append(number(rng, fractional=(des == "S")).lstrip("-") + des)
        if tparts:
            parts.append("T" + "".join(tparts))
        if len(parts) == 1:
            parts.append("1D")
        return "".join(parts)
    if r < 0.15:
        return rng.choice(["00:00:00", "0 days", "1 day", "-1 day", "1 mon", "-1 mon", "1 year", "-1 year",
                           "2147483647 days", "-2147483648 days", "2147483647 months", "-2147483648 months",
                           "178956970 years", "@ 1 day ago", "1:60", "25:00", "-1:30", "1:00:60"])
    # PostgreSQL refuses a unit given twice (this engine adds them up) and a
    # clock field beside hours, minutes or seconds, so each appears once.
    pieces = []
    kinds = rng.sample(list(UNITS), rng.randint(1, 4))
    clock = rng.random() < 0.3 and not set(kinds) & {"hour", "minute", "second", "ms", "us"}
    for kind in kinds:
        frac_ok = kind in ("year", "month", "week", "day", "hour", "minute") or (
            kind == "second" and not set(kinds) & {"ms", "us"})
        n = number(rng, fractional=frac_ok)
        pieces.append("%s %s" % (n, rng.choice(UNITS[kind])))
    if clock:
        sign = rng.choice(["", "-", "+"])
        pieces.append("%s%d:%02d%s" % (sign, rng.choice([0, 1, 2, 23, 24, 25, 100]), rng.randint(0, 59),
                                       (":%02d%s" % (rng.randint(0, 59), frac(rng))) if rng.random() < 0.6 else ""))
    s = " ".join(pieces)
    if rng.random() < 0.1:
        s = "@ " + s
    if rng.random() < 0.1:
        s += " ago"
    if rng.random() < 0.1:
        s = s.upper()
    return s


# --- expressions -------------------------------------------------------------

class E:
    """One expression in both dialects: ours and PostgreSQL's text."""

    def __init__(self, o: str, p: str | None = None):
        self.o = o
        self.p = o if p is None else p

    def map(self, fmt: str) -> "E":
        return E(fmt.format(self.o), fmt.format(self.p))


def binop(a: E, op: str, b: E) -> E:
    return E("(%s %s %s)" % (a.o, op, b.o), "(%s %s %s)" % (a.p, op, b.p))


def lit_date(rng, **kw):
    return E("DATE " + _q(date_text(rng, **kw)))


def lit_time(rng):
    return E("TIME " + _q(time_text(rng)))


def lit_ts(rng, **kw):
    return E("TIMESTAMP " + _q(timestamp_text(rng, **kw)))


def lit_interval(rng):
    return E("INTERVAL " + _q(interval_text(rng)))


def finite_date(rng):
    return E("DATE " + _q(date_text(rng, bc_ok=False, special=False, valid=True)))


def finite_ts(rng):
    return E("TIMESTAMP " + _q(timestamp_text(rng, bc_ok=False, special=False, valid=True)))


def small_interval(rng):
    """An interval that keeps ordinary dates in range."""
    parts = []
    for word, lo, hi in (("years", -50, 50), ("mons", -30, 30), ("days", -400, 400), ("hours", -50, 50),
                         ("mins", -200, 200), ("secs", -5000, 5000)):
        if rng.random() < 0.45:
            if word == "secs" and rng.random() < 0.3:
                parts.append("%d.%06d secs" % (rng.randint(-59, 59), rng.randint(0, 999999)))
            else:
                parts.append("%d %s" % (rng.randint(lo, hi), word))
    return E("INTERVAL " + _q(" ".join(parts) or "1 day"))


def zone_ts(rng):
    """A TIMESTAMP for the zone functions, often near a DST change (also after
    2037, where zoneinfo files stop listing transitions)."""
    if rng.random() < 0.4:
        y, m, d = rng.choice([(2024, 3, 10), (2024, 11, 3), (2024, 3, 31), (2024, 10, 27), (2023, 4, 2),
                              (2023, 9, 24), (1995, 10, 1), (2037, 11, 1), (2040, 3, 11), (2040, 11, 4),
                              (2050, 3, 27), (2061, 10, 30), (2100, 4, 4)])
        t = "%02d:%02d:%02d" % (rng.randint(0, 23), rng.choice([0, 30, 59]), rng.randint(0, 59))
    else:
        y, m, d, _ = ymd(rng, bc_ok=False, valid=True)
        t = time_text(rng)
        t = "00:00:00" if t == "24:00:00" else t
        if (y, m, d) >= (9999, 12, 30):
            # the zone functions take instants up to 9999-12-30 22:00 UTC only
            d = 29
    v = E("TIMESTAMP " + _q("%04d-%02d-%02d %s" % (y, m, d, t)))
    if 2 < y < 9999 and rng.random() < 0.35:
        # moved across the change by arithmetic first (an instant plus a
        # length: no zone takes part in the sum itself)
        v = v.map("({} %s INTERVAL %s)" % (rng.choice(["+", "-"]), _q(rng.choice(
            ["1 hour", "30 minutes", "1 day", "23 hours", "25 hours", "1 mon", "7 days 1 hour", "59 minutes 59 seconds"]))))
    return v


# Columns of the table `t` (see `workload`): the same kinds read from a scan.
COLS = {"date": "d", "time": "tm", "timestamp": "ts", "interval": "iv"}


def operand(rng, kind, cols, finite=False):
    if cols and rng.random() < 0.5:
        return E(COLS[kind])
    if kind == "date":
        return finite_date(rng) if finite else lit_date(rng)
    if kind == "time":
        return lit_time(rng)
    if kind == "timestamp":
        return finite_ts(rng) if finite else lit_ts(rng)
    return small_interval(rng) if finite else lit_interval(rng)


def arith(rng, cols):
    """A date/time arithmetic expression whose result is cast to text."""
    k = rng.randrange(14)
    if k == 0:
        n = rng.choice([0, 1, -1, 30, 365, -36500, rng.randint(-100000, 100000)])
        return operand(rng, "date", cols).map("({} + %d)" % n)
    if k == 1:
        return operand(rng, "date", cols).map("({} - %d)" % rng.choice([0, 1, -1, 59, 366, rng.randint(-9999, 9999)]))
    if k == 2:
        a, b = operand(rng, "date", cols), operand(rng, "date", cols)
        return binop(a, "-", b)
    if k == 3:
        a, b = operand(rng, "timestamp", cols, finite=rng.random() < 0.8), operand(rng, "interval", cols,
                                                                                   finite=True)
        op = rng.choice(["+", "-"])
        return binop(a, op, b)
    if k == 4:
        a, b = operand(rng, "date", cols, finite=True), operand(rng, "interval", cols, finite=True)
        op = rng.choice(["+", "-"])
        return binop(a, op, b)
    if k == 5:
        a, b = operand(rng, "timestamp", cols), operand(rng, "timestamp", cols)
        return binop(a, "-", b)
    if k == 6:
        a, b = operand(rng, "interval", cols), operand(rng, "interval", cols)
        op = rng.choice(["+", "-"])
        return binop(a, op, b)
    if k == 7:
        # An INTEGER factor (PostgreSQL's integer becomes float8 there; exact either way).
        f = rng.choice(["2", "-1", "0", "3", "10", "1000", "-7"])
        return operand(rng, "interval", cols).map("({} * %s)" % f)
    if k == 8:
        f = rng.choice(["1.5", "0.5", "-0.25", "0.1", "2.75", "1e-3", "3.3333", "0.0"])
        return operand(rng, "interval", cols).map("({} * %s)" % f)
    if k == 9:
        f = rng.choice(["2", "3", "7", "1.5", "-4", "0.5", "0", "0.0", "100"])
        return operand(rng, "interval", cols).map("({} / %s)" % f)
    if k == 10:
        # A month or day part is refused with a TIME here and dropped by PostgreSQL.
        a = operand(rng, "time", cols)
        b = E("INTERVAL " + _q(rng.choice(["1 hour", "-2 hours", "25 hours", "90 minutes", "-1 second",
                                           "00:00:00.5", "-23:59:59.999999", "100:00:00", "1 us"])))
        op = rng.choice(["+", "-"])
        return binop(a, op, b)
    if k == 11:
        a, b = operand(rng, "time", cols), operand(rng, "time", cols)
        return binop(a, "-", b)
    if k == 12:
        return operand(rng, "interval", cols).map("(- {})")
    a = operand(rng, "interval", cols, finite=True)
    b = operand(rng, "date" if rng.random() < 0.5 else "timestamp", cols, finite=True)
    return binop(a, "+", b)


def extract_expr(rng, cols):
    kind = rng.choice(["date", "timestamp", "time", "interval"])
    v = operand(rng, kind, cols)
    fields = {"time": TIME_FIELDS, "interval": INTERVAL_FIELDS}.get(kind, EXTRACT_FIELDS)
    f = rng.choice(fields)
    if kind == "date" and f in TIME_FIELDS and f != "epoch":
        # EXTRACT of a clock field from a DATE is 0 here and refused by PostgreSQL,
        # whose DATE_PART casts the date to a timestamp first.
        return E("date_part(%s, %s)" % (_q(f), v.o), "date_part(%s, %s)" % (_q(f), v.p))
    if rng.random() < 0.5:
        return E("EXTRACT(%s FROM %s)" % (f.upper() if rng.random() < 0.3 else f, v.o),
                 "EXTRACT(%s FROM %s)" % (f, v.p))
    return E("date_part(%s, %s)" % (_q(f), v.o), "date_part(%s, %s)" % (_q(f), v.p))


def trunc_expr(rng, cols):
    kind = rng.choice(["date", "timestamp", "timestamp", "interval", "time"])
    v = operand(rng, kind, cols)
    if kind == "interval":
        u = rng.choice(INTERVAL_TRUNC_UNITS)
        return E("date_trunc(%s, %s)::text" % (_q(u), v.o), "date_trunc(%s, %s)::text" % (_q(u), v.p))
    if kind == "time":
        # PostgreSQL truncates a TIME as an INTERVAL; the text is the same.
        u = rng.choice(TRUNC_UNITS[:5])
        return E("date_trunc(%s, %s)::text" % (_q(u), v.o), "date_trunc(%s, %s)::text" % (_q(u), v.p))
    u = rng.choice(TRUNC_UNITS)
    if kind == "date":
        # PostgreSQL truncates a DATE as a timestamp with time zone; this engine keeps a DATE.
        return E("date_trunc(%s, %s)::text" % (_q(u), v.o), "date_trunc(%s, %s)::date::text" % (_q(u), v.p))
    if rng.random() < 0.35:
        # With a zone: a TIMESTAMP here is a UTC instant; PostgreSQL is told
        # so, whatever the session's zone, and gives its instant back the same way.
        v = zone_ts(rng)
        z = rng.choice(ZONES)
        return E("date_trunc(%s, %s, %s)::text" % (_q(u), v.o, _q(z)),
                 "(date_trunc(%s, %s AT TIME ZONE 'UTC', %s) AT TIME ZONE 'UTC')::text" % (_q(u), v.p, _q(z)))
    return E("date_trunc(%s, %s)::text" % (_q(u), v.o), "date_trunc(%s, %s)::text" % (_q(u), v.p))


def make_expr(rng, cols):
    k = rng.randrange(5)

    def yv():
        return rng.choice([2024, 2023, 1900, 2000, -1, -44, 1, 9999, 0, rng.randint(1, 3000)])

    def mv():
        return rng.choice([1, 2, 12, 13, 0, -1, rng.randint(1, 12)])

    def dv():
        return rng.choice([1, 28, 29, 30, 31, 32, 0, rng.randint(1, 28)])

    def sec():
        return rng.choice(["0", "59", "60", "30.5", "0.000001", "59.999999", "61", "-1", "12.25"])

    if k == 0:
        return E("make_date(%d, %d, %d)::text" % (yv(), mv(), dv()))
    if k == 1:
        return E("make_time(%d, %d, %s)::text" % (rng.choice([0, 12, 23, 24, 25, -1]), rng.choice([0, 30, 59, 60]),
                                                   sec()))
    if k == 2:
        return E("make_timestamp(%d, %d, %d, %d, %d, %s)::text" % (
            yv(), mv(), dv(), rng.choice([0, 12, 23, 24]), rng.choice([0, 30, 59]), sec()))
    if k == 3:
        n = rng.randint(0, 7)
        args = [str(rng.choice([0, 1, 2, -3, 12, 100, 45, -1])) for _ in range(n)]
        if n == 7:
            args[6] = rng.choice(["1.5", "0.000001", "-2.25", "59", "3600"])
        return E("make_interval(%s)::text" % ", ".join(args))
    a = rng.choice(["make_date(2024, 1, 31)", "make_date(2023, 12, 31)", "make_date(-1, 1, 1)"])
    return E("(%s + 1)::text" % a)


def age_justify_expr(rng, cols):
    k = rng.randrange(4)
    if k == 0:
        # PostgreSQL 15's age() of infinities returns garbage; this engine refuses them.
        a, b = finite_ts(rng), operand(rng, "timestamp", False, finite=True)
        if rng.random() < 0.3:
            a, b = finite_date(rng), finite_date(rng)
            # age() of two DATEs is a call on TIMESTAMPs in PostgreSQL too.
            a, b = a.map("{}::timestamp"), b.map("{}::timestamp")
        return E("age(%s, %s)::text" % (a.o, b.o), "age(%s, %s)::text" % (a.p, b.p))
    f = ["justify_days", "justify_hours", "justify_interval"][k - 1]
    return operand(rng, "interval", cols).map(f + "({})::text")


def compare_expr(rng, cols):
    kind = rng.choice(["date", "timestamp", "time", "interval", "mixed"])
    op = rng.choice(["=", "<>", "<", "<=", ">", ">="])
    if kind == "mixed":
        a, b = operand(rng, "date", cols), operand(rng, "timestamp", cols)
        if rng.random() < 0.5:
            a, b = b, a
    else:
        a, b = operand(rng, kind, cols), operand(rng, kind, cols)
    if rng.random() < 0.2:
        lo, hi = operand(rng, kind if kind != "mixed" else "date", cols), operand(
            rng, kind if kind != "mixed" else "date", cols)
        return E("%s BETWEEN %s AND %s" % (a.o, lo.o, hi.o), "%s BETWEEN %s AND %s" % (a.p, lo.p, hi.p))
    return E("%s %s %s" % (a.o, op, b.o), "%s %s %s" % (a.p, op, b.p))


def isfinite_expr(rng, cols):
    kind = rng.choice(["date", "timestamp", "interval"])
    return operand(rng, kind, cols).map("isfinite({})")


def date_bin_expr(rng, cols):
    stride = rng.choice(["15 minutes", "1 hour", "1 day", "7 days", "10 seconds", "1 day 2 hours", "90 minutes",
                         "1 month", "-5 minutes", "0 seconds", "1 microsecond", "1000 days"])
    # The stride is checked before an infinite source is returned here; PostgreSQL
    # returns the infinity first.
    bad = stride in ("1 month", "-5 minutes", "0 seconds")
    src = operand(rng, "timestamp", cols and not bad, finite=bad)
    origin = rng.choice(["2001-01-01", "2001-01-01 00:02:30", "2100-06-15 12:00", "1970-01-01", "0500-01-01"])
    return E("date_bin(INTERVAL %s, %s, TIMESTAMP %s)::text" % (_q(stride), src.o, _q(origin)),
             "date_bin(INTERVAL %s, %s, TIMESTAMP %s)::text" % (_q(stride), src.p, _q(origin)))


def at_time_zone_expr(rng, cols):
    """ts AT TIME ZONE z: here the wall clock of z with its offset, as text."""
    v = zone_ts(rng)
    if rng.random() < 0.5:
        z = rng.choice(ZONES)
        pz = _q(z)
    else:
        z = rng.choice(OFFSETS)
        pz = "INTERVAL " + _q(z)
    # PostgreSQL: the local time of the UTC instant in z, then its offset from UTC.
    pg = ("(SELECT to_char(l, 'YYYY-MM-DD HH24:MI:SS') || CASE WHEN extract(microseconds FROM l)::bigint %% 1000000 "
          "<> 0 THEN to_char(l, '.US') ELSE '' END || CASE WHEN l >= u THEN '+' ELSE '-' END || "
          "to_char(justify_hours(abs_iv), 'HH24:MI') FROM (SELECT l, u, CASE WHEN l >= u THEN l - u ELSE u - l END "
          "AS abs_iv FROM (SELECT (%s AT TIME ZONE 'UTC') AT TIME ZONE %s AS l, %s AS u) a) b)") % (v.p, pz, v.p)
    return E("(%s AT TIME ZONE %s)" % (v.o, _q(z)), pg)


def cast_expr(rng, cols):
    """Conversions between the temporal types and from text."""
    k = rng.randrange(5)
    if k == 0:
        return operand(rng, "date", cols).map("CAST({} AS TIMESTAMP)")
    if k == 1:
        return operand(rng, "timestamp", cols).map("CAST({} AS DATE)")
    if k == 2:
        return operand(rng, "timestamp", cols).map("{}::date")
    if k == 3:
        return operand(rng, "date", cols).map("{}::timestamp")
    return E("CAST(%s AS INTERVAL)" % _q(interval_text(rng)))


def edge_expr(rng, cols):
    """Range limits and overflow of the arithmetic. (A DATE here spans the whole
    32-bit day range, PostgreSQL's ends in 5874897; and PostgreSQL 15's
    make_interval wraps around on overflow: both kept out.)"""
    return E(rng.choice([
        "DATE '2024-01-01' + 2147483000", "DATE 'infinity' + 1",
        "DATE '-infinity' - 1", "DATE 'infinity' - DATE '2024-01-01'", "DATE '5874897-12-31' + 1",
        "TIMESTAMP '294276-12-31 23:59:59' + INTERVAL '1 day'", "TIMESTAMP '2024-01-01' + INTERVAL '100000 years'",
        "TIMESTAMP '4713-01-01 BC' - INTERVAL '1 day'", "TIMESTAMP 'infinity' + INTERVAL '1 day'",
        "TIMESTAMP '-infinity' - INTERVAL '1 year'", "TIMESTAMP 'infinity' - TIMESTAMP 'infinity'",
        "INTERVAL '2147483647 months' + INTERVAL '1 month'", "INTERVAL '2147483647 days' * 2",
        "INTERVAL '2147483647 months' * 2.0", "- INTERVAL '-2147483648 months'", "- INTERVAL '-2147483648 days'",
        "INTERVAL '1 day' / 0", "INTERVAL '1 day' / 0.0", "INTERVAL '1 month' / 3", "INTERVAL '1 day' / 3",
        "INTERVAL '1 month 1 day' * 0.5", "INTERVAL '1 month' * 1.5", "INTERVAL '1 day' * 1.5",
        "INTERVAL '-1.5 seconds'", "INTERVAL '0.000001 seconds' * 0.5", "INTERVAL '1 year' / 7",
        "TIME '00:00' - INTERVAL '1 microsecond'", "TIME '24:00:00' + INTERVAL '0 hours'",
        "TIME '23:59:59.999999' + INTERVAL '1 microsecond'", "TIME '10:00' - TIME '12:00'",
        "TIMESTAMP '2024-03-02 00:00' - TIMESTAMP '2024-03-01 00:00:00.5'",
        "TIMESTAMP '2024-01-31 10:00' + INTERVAL '1 month'", "TIMESTAMP '2024-01-31 10:00' + INTERVAL '13 months'",
        "TIMESTAMP '2024-01-31 10:00' - INTERVAL '1 month'", "TIMESTAMP '2000-02-29' + INTERVAL '1 year'",
        "TIMESTAMP '0001-01-01 BC' - INTERVAL '1 second'", "DATE '0001-01-01' - 1", "DATE '0001-01-01 BC' + 366",
        "make_interval(0, 0, 0, 0, 0, 0, 0.0000015)",
        "make_date(2024, 2, 29) + 365", "make_timestamp(2024, 1, 31, 24, 0, 0)",
        "justify_interval(INTERVAL '1 month -1 day')", "justify_hours(INTERVAL '-1 day 25 hours')",
        "justify_days(INTERVAL '65 days')", "justify_interval(INTERVAL '-2147483648 months -30 days')",
        "age(TIMESTAMP '2024-03-31', TIMESTAMP '2024-02-29')", "age(TIMESTAMP '2024-02-29', TIMESTAMP '2024-03-31')",
        "age(TIMESTAMP '2024-01-02 01:00', TIMESTAMP '2024-01-01 02:00')",
        "age(TIMESTAMP '0044-03-15 BC', TIMESTAMP '2024-01-01')",
        "date_bin(INTERVAL '15 minutes', TIMESTAMP '2020-02-11 15:44:17', TIMESTAMP '2001-01-01 00:02:30')",
        "date_bin(INTERVAL '1 day', TIMESTAMP '1900-01-01 01:00', TIMESTAMP '2100-01-01')",
        "date_trunc('week', TIMESTAMP '1970-01-01')", "date_trunc('century', TIMESTAMP '2000-06-01')",
        "date_trunc('millennium', TIMESTAMP '2001-01-01')", "date_trunc('decade', TIMESTAMP '0005-01-01 BC')",
        "date_trunc('year', INTERVAL '-13 months 5 days')", "date_trunc('quarter', INTERVAL '-5 months')",
        "date_trunc('hour', INTERVAL '-1 day -01:30:00')", "date_trunc('second', TIMESTAMP '1969-12-31 23:59:59.5')",
        "date_trunc('day', TIMESTAMP 'infinity')", "date_trunc('week', TIMESTAMP '-infinity')",
    ])).map("({})::text")


def literal_query(rng):
    """Text input and output of one literal, as a typed literal or a cast."""
    k = rng.randrange(5)
    if k == 0:
        t = date_text(rng)
        typ = "DATE"
    elif k == 1:
        t = time_text(rng)
        typ = "TIME"
    elif k == 2:
        t = timestamp_text(rng)
        typ = "TIMESTAMP"
    elif k == 3:
        t = interval_text(rng)
        typ = "INTERVAL"
    else:
        # A timestamp text with a zone: this engine keeps the UTC instant, where
        # PostgreSQL's TIMESTAMP drops the zone; its TIMESTAMPTZ in UTC agrees.
        t = zoned_timestamp_text(rng)
        return Query("SELECT TIMESTAMP %s::text" % _q(t),
                     pg_sql="SELECT (TIMESTAMPTZ %s AT TIME ZONE 'UTC')::text" % _q(t), post=_norm)
    if rng.random() < 0.5:
        return Query("SELECT %s %s::text" % (typ, _q(t)), post=_norm)
    return Query("SELECT CAST(%s AS %s)::text" % (_q(t), typ), post=_norm)


def clock_query(rng):
    return Query("SELECT " + rng.choice([
        "now() = now()", "now() = current_timestamp", "now() = transaction_timestamp()",
        "current_date = localtimestamp::date",
        "extract(hour FROM localtimestamp) = extract(hour FROM localtime)",
        "current_timestamp(0) <= current_timestamp + INTERVAL '1 second'",
        "now() - now()", "current_date - current_date", "age(now(), now())::text",
        "date_trunc('day', localtimestamp) = current_date"]), post=_norm)


def filter_query(rng):
    kind = rng.choice(["date", "time", "timestamp", "interval"])
    col = COLS[kind]
    lit = {"date": lambda: lit_date(rng), "time": lambda: lit_time(rng), "timestamp": lambda: lit_ts(rng),
           "interval": lambda: small_interval(rng)}[kind]
    if kind in ("date", "timestamp") and rng.random() < 0.3:
        # A DATE bound on a TIMESTAMP column and the reverse.
        lit = {"date": lambda: lit_ts(rng), "timestamp": lambda: lit_date(rng)}[kind]
    if rng.random() < 0.15:
        # A bare text bound is read as the column's type.
        text = {"date": lambda: date_text(rng, valid=True), "time": lambda: time_text(rng),
                "timestamp": lambda: timestamp_text(rng, valid=True),
                "interval": lambda: small_interval(rng).o[len("INTERVAL '"):-1]}[kind]
        lit = lambda: E(_q(text()))  # noqa: E731
    k = rng.randrange(6)
    if k == 0:
        cond = "%s %s %s" % (col, rng.choice(["=", "<", "<=", ">", ">=", "<>"]), lit().o)
    elif k == 1:
        cond = "%s > %s AND %s <= %s" % (col, lit().o, col, lit().o)
    elif k == 2:
        cond = "%s BETWEEN %s AND %s" % (col, lit().o, lit().o)
    elif k == 3:
        cond = "%s IN (%s)" % (col, ", ".join(lit().o for _ in range(rng.randint(1, 4))))
    elif k == 4:
        cond = "%s IS NULL OR %s < %s" % (col, col, lit().o)
    else:
        order = rng.choice(["ASC NULLS FIRST", "ASC NULLS LAST", "DESC NULLS FIRST", "DESC NULLS LAST"])
        # Ties broken by id; interval keys of equal length tie too.
        return Query("SELECT id FROM t ORDER BY %s %s, id LIMIT %d" % (col, order, rng.randint(1, 6)),
                     ordered=True, post=_norm)
    return Query("SELECT id FROM t WHERE %s ORDER BY id" % cond, ordered=True, post=_norm)


def param_query(rng):
    """A Python date, datetime or time as a statement parameter."""
    y, m, d, _ = ymd(rng, bc_ok=False, valid=True)
    us = rng.choice([0, 0, 500000, 1, 999999, rng.randint(0, 999999)])
    k = rng.randrange(3)
    if k == 0:
        v, exprs = dt.date(y, m, d), ["$1::text", "($1 + %d)::text" % rng.randint(-400, 400),
                                      "($1 - DATE '2000-01-01')", "extract(doy FROM $1)", "$1 < DATE '2000-01-01'"]
    elif k == 1:
        v = dt.datetime(y, m, d, rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59), us)
        exprs = ["$1::text", "($1 + INTERVAL '1 mon 1 day')::text", "extract(epoch FROM $1)",
                 "date_trunc('month', $1)::text", "($1 - TIMESTAMP '2000-01-01')::text", "$1::date::text"]
    else:
        v = dt.time(rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59), us)
        exprs = ["$1::text", "($1 + INTERVAL '90 minutes')::text", "extract(second FROM $1)",
                 "($1 - TIME '12:00')::text"]
    return Query("SELECT %s" % rng.choice(exprs), params=[v], post=_norm, rel=1e-12)


def write_query(rng):
    """An UPDATE or DELETE through temporal expressions (later queries see it)."""
    sets = [
        "ts = ts + %s" % small_interval(rng).o, "ts = ts - %s" % small_interval(rng).o,
        "d = d + %d" % rng.randint(-3000, 3000), "iv = iv * %s" % rng.choice(["2", "0.5", "-1", "1.5"]),
        "iv = justify_interval(iv)", "iv = ts - date_trunc('year', ts)", "tm = tm + INTERVAL '90 minutes'",
        "ts = date_trunc(%s, ts)" % _q(rng.choice(TRUNC_UNITS)), "d = ts::date",
    ]
    if rng.random() < 0.2:
        c = filter_query(rng).sql
        if " WHERE " in c:
            return Query("DELETE FROM t WHERE " + c.split(" WHERE ", 1)[1].rsplit(" ORDER BY ", 1)[0])
    where = ""
    if rng.random() < 0.5:
        c = filter_query(rng).sql
        if " WHERE " in c:
            where = " WHERE " + c.split(" WHERE ", 1)[1].rsplit(" ORDER BY ", 1)[0]
    return Query("UPDATE t SET %s%s" % (rng.choice(sets), where))


# --- normalisation -----------------------------------------------------------

_FRAC = re.compile(r"(\d\d:\d\d:\d\d)\.(\d*?)0+(?!\d)")
_MINUS_ONE = re.compile(r"(^|\s)-1 (year|mon|day)s\b")
_PLUS = re.compile(r"(^|\s)\+(?=\d)")


def _norm(x):
    """Spellings that differ on purpose: this engine writes fractions of a second
    with six digits, '-1 day' in the singular and no '+' before a positive part
    after a negative one; and its EXTRACT gives INTEGER where PostgreSQL's gives
    NUMERIC, so numbers compare as floats."""
    if isinstance(x, str):
        x = _FRAC.sub(lambda m: m.group(1) + ("." + m.group(2) if m.group(2) else ""), x)
        x = _MINUS_ONE.sub(lambda m: m.group(1) + "-1 " + m.group(2), x)
        return _PLUS.sub(lambda m: m.group(1), x)
    if isinstance(x, int) and not isinstance(x, bool):
        return ("float", float(x))
    return x


# --- workload ------------------------------------------------------------------

SETUP_ZONES = ["UTC", "America/New_York", "Asia/Kolkata", "+05:30", "Europe/Paris", "Australia/Lord_Howe"]

GENERATORS = [(arith, True, 6), (extract_expr, False, 5), (trunc_expr, False, 4), (make_expr, False, 2),
              (age_justify_expr, False, 3), (compare_expr, False, 3), (isfinite_expr, False, 1),
              (date_bin_expr, False, 1), (at_time_zone_expr, False, 2), (cast_expr, True, 2),
              (edge_expr, False, 2)]


def _pick(rng):
    total = sum(w for _, _, w in GENERATORS)
    r = rng.uniform(0, total)
    for gen, text, w in GENERATORS:
        r -= w
        if r <= 0:
            return gen, text
    return GENERATORS[-1][:2]


def workload(rng) -> Workload:
    w = Workload()
    w.setup.append("CREATE TABLE t (id INTEGER PRIMARY KEY, d DATE, tm TIME, ts TIMESTAMP, iv INTERVAL)")
    nrows = rng.randint(3, 8) if rng.random() < 0.7 else rng.randint(20, 60)
    rows = []
    for i in range(nrows):
        vals = []
        for gen in (lambda: date_text(rng, valid=True), lambda: time_text(rng),
                    lambda: timestamp_text(rng, valid=True), lambda: small_interval(rng).o[len("INTERVAL '"):-1]):
            vals.append("NULL" if rng.random() < 0.1 else _q(gen()))
        if rows and rng.random() < 0.15:  # repeated values, for grouping and equal keys
            vals = list(rows[-1][1:])
        rows.append(["%d" % i] + vals)
    for k in range(0, nrows, 10):
        w.setup.append("INSERT INTO t VALUES %s" % ", ".join("(%s)" % ", ".join(r) for r in rows[k:k + 10]))
    # Indexes on some columns, so that filters and ordering also run over index keys.
    for col in ("d", "tm", "ts", "iv"):
        if rng.random() < 0.4:
            w.setup.append("CREATE INDEX t_%s ON t (%s)" % (col, col))
    # The time zone of the session (both engines); under a zone other than UTC
    # PostgreSQL reads a TIMESTAMP as local time where it needs an instant, so
    # zoned truncation and AT TIME ZONE tell it the instant is UTC.
    zone = "UTC" if rng.random() < 0.6 else rng.choice(SETUP_ZONES)
    if zone.startswith("+"):
        # PostgreSQL reads an offset text the POSIX way (west); as an INTERVAL it
        # reads it the ISO way, as this engine does in both spellings.
        w.setup.append(Query("SET TIME ZONE %s" % _q(zone),
                             pg_sql="SET TIME ZONE INTERVAL %s HOUR TO MINUTE" % _q(zone)))
    elif zone != "UTC" or rng.random() < 0.3:
        w.setup.append(Query(rng.choice(["SET TIME ZONE %s" % _q(zone), "SET TIMEZONE TO %s" % _q(zone)])))
    elif rng.random() < 0.5:
        w.setup.append(Query("SET TIME ZONE DEFAULT"))
    for _ in range(rng.randint(20, 40)):
        r = rng.random()
        if r < 0.2:
            w.queries.append(literal_query(rng))
            continue
        if r < 0.23:
            w.queries.append(clock_query(rng))
            continue
        if r < 0.26:
            w.queries.append(param_query(rng))
            continue
        if r < 0.28:
            w.queries.append(write_query(rng))
            continue
        gen, as_text = _pick(rng)
        cols = rng.random() < 0.4
        e = gen(rng, cols)
        if as_text:
            e = e.map("{}::text")
        # PostgreSQL folds a constant expression (and its error) even when no
        # row is read (a filter, or an empty table), so an expression that reads
        # no column is selected without a table.
        over_cols = cols and re.search(r"\b(d|tm|ts|iv)\b", re.sub(r"'[^']*'", "", e.o))
        if over_cols:
            if rng.random() < 0.3:
                c = compare_expr(rng, True)
                where = (" WHERE " + c.o, " WHERE " + c.p)
            else:
                where = ("", "")
            w.queries.append(Query("SELECT id, %s FROM t%s ORDER BY id" % (e.o, where[0]), ordered=True,
                                   pg_sql="SELECT id, %s FROM t%s ORDER BY id" % (e.p, where[1]), post=_norm,
                                   rel=1e-12))
        else:
            w.queries.append(Query("SELECT %s" % e.o, pg_sql="SELECT %s" % e.p if e.p != e.o else None,
                                   post=_norm, rel=1e-12))
    # Filters on one column (index ranges where an index exists) and top-k.
    for _ in range(rng.randint(2, 5)):
        w.queries.append(filter_query(rng))
    # Set operations (equal intervals of other spellings are one value, so
    # they are compared by length) and window frames over the columns.
    op = rng.choice(["UNION", "UNION ALL", "INTERSECT", "EXCEPT"])
    kind = rng.choice(["d", "ts", "iv", "tm"])
    other = {"d": lambda: lit_date(rng), "ts": lambda: lit_ts(rng), "iv": lambda: small_interval(rng),
             "tm": lambda: lit_time(rng)}[kind]
    shown = "extract(epoch FROM x)" if kind == "iv" else "x::text"
    w.queries.append(Query("SELECT %s FROM (SELECT %s AS x FROM t WHERE id %% 2 = 0 %s SELECT %s AS x FROM t "
                           "WHERE id < 5 %s SELECT %s) s" % (shown, kind, op, kind, op if op != "EXCEPT" else "UNION",
                                                            other().o), post=_norm, rel=1e-12))
    w.queries.append(Query(rng.choice([
        "SELECT id, (ts - lag(ts) OVER (ORDER BY id))::text FROM t WHERE isfinite(ts) ORDER BY id",
        "SELECT id, (d - lag(d, 1) OVER (ORDER BY d NULLS FIRST, id)) FROM t WHERE isfinite(d) ORDER BY id",
        # (A window SUM or AVG takes only numbers here; over intervals it is refused.)
        "SELECT id, (min(ts) OVER (ORDER BY id ROWS BETWEEN 1 PRECEDING AND CURRENT ROW))::text, count(iv) OVER "
        "(ORDER BY d NULLS FIRST, id) FROM t ORDER BY id",
        "SELECT id, rank() OVER (ORDER BY date_trunc('year', ts) NULLS FIRST), max(tm) OVER (PARTITION BY "
        "extract(year FROM d))::text FROM t ORDER BY id",
    ]), ordered=True, post=_norm))
    if rng.random() < 0.2:
        # The zone listing at this moment (PostgreSQL also lists the posix/ copies).
        names = rng.sample(ZONES + ["US/Eastern", "Etc/GMT+5", "Africa/Casablanca", "Europe/Dublin"], 5)
        w.queries.append(Query("SELECT name, utc_offset::text, is_dst FROM pg_timezone_names WHERE name IN (%s) "
                               "ORDER BY name" % ", ".join(_q(n) for n in names), ordered=True))
    # Ordering and grouping over the columns.
    for col in rng.sample(["d", "tm", "ts", "iv"], 2):
        # NULL placement written out: without it NULL is the smallest value here.
        w.queries.append(Query("SELECT id, %s::text AS v FROM t ORDER BY t.%s %s %s, id" % (
            col, col, rng.choice(["ASC", "DESC"]), rng.choice(["NULLS FIRST", "NULLS LAST"])), ordered=True,
            post=_norm))
    # (min and max of intervals of equal length but different spelling may
    # return either spelling, so they are compared by length.)
    w.queries.append(Query("SELECT min(ts)::text, max(ts)::text, min(d)::text, max(d)::text, min(tm)::text, "
                           "max(tm)::text, extract(epoch FROM min(iv)), extract(epoch FROM max(iv)) FROM t",
                           post=_norm, rel=1e-12))
    w.queries.append(Query("SELECT sum(iv)::text, avg(iv)::text, count(DISTINCT iv), count(DISTINCT d), "
                           "count(DISTINCT ts) FROM t", post=_norm))
    unit = rng.choice(["day", "month", "year", "week", "hour", "quarter", "decade"])
    w.queries.append(Query("SELECT date_trunc(%s, ts)::text AS k, count(*), min(id) FROM t GROUP BY "
                           "date_trunc(%s, ts) ORDER BY 1 NULLS FIRST" % (_q(unit), _q(unit)), ordered=True,
                           post=_norm))
    w.queries.append(Query("SELECT extract(epoch FROM iv) AS k, count(*) FROM t GROUP BY iv ORDER BY 1 NULLS FIRST",
                           ordered=True, post=_norm, rel=1e-12))
    return w
