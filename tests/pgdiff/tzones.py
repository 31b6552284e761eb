"""Time zones in depth: instants written in many zones, read back in others.

    .venv/bin/python tests/pgdiff/run.py tzones --seeds 0:500 --strict-errors

A TIMESTAMP WITH TIME ZONE here is the TIMESTAMP of the UTC instant (the
type names are one type), so each seed checks the instant arithmetic of
both engines and this engine's means of showing and reading wall clocks of
a zone against PostgreSQL's timestamptz:

  - input text with ISO offsets ('+05:45', '-0330', '+05', 'Z'), IANA zone
    names in any letter case, the zone database's fixed names (EST, MST,
    HST, UTC, GMT, EST5EDT, Etc/GMT+5), dates alone, fractions, local times
    inside spring-forward gaps and fall-back folds (read as their first
    occurrence here: PostgreSQL's reading is mapped to the first one by the
    `_fold` rule, computed with Python's zoneinfo over the same system
    zoneinfo both engines read), as typed literals, casts, bare text bounds
    and Python datetimes with a zone as parameters;
  - SET TIME ZONE to named zones (America/New_York, Europe/London,
    Australia/Lord_Howe, Asia/Kathmandu, Pacific/Chatham, America/St_Johns,
    UTC, ...) and fixed offsets ('+05:30', numbers of hours), then
    PostgreSQL's rendering in the session zone (`ts::text`) against
    `ts AT TIME ZONE <the session zone>` here, LOCALTIMESTAMP against the
    clock, truncation, extraction, casts to DATE and day arithmetic in the
    session zone against their spellings through explicit zones here;
  - SET [LOCAL] TIME ZONE inside transactions ended by COMMIT or ROLLBACK,
    and the zone in force after them;
  - AT TIME ZONE both ways: an instant shown as wall clock and offset of a
    zone, and a wall clock read in a zone (here: the wall clock's text with
    the zone's name or offset appended);
  - arithmetic across DST changes: '24 hours' on the instant, '1 day' and
    months on the wall clock of a zone (the difference of the two shows the
    gap and the fold), differences of instants written in other zones,
    age() on the wall clocks of UTC and of the session zone, date_bin;
  - date_trunc with and without a zone, extract of every field on the wall
    clock of a zone and of the zone's offset (PostgreSQL's timezone and
    timezone_hour fields);
  - comparisons, ORDER BY, GROUP BY, DISTINCT and joins over one instant
    written in several zones; casts to and from DATE, TIMESTAMP and TEXT,
    the time of day (the TIME function here: a TIMESTAMP is not CAST to
    TIME); a UNIQUE key on the instant met by the same instant written in
    other zones (plain INSERT, ON CONFLICT DO NOTHING / DO UPDATE);
  - a stored generated column and an expression index of date_trunc in a
    named zone here (PostgreSQL refuses both, its zoned date_trunc being
    no IMMUTABLE function, and computes the truncation in its queries);
  - texts, zones and units both engines refuse, with their error classes;
  - instants before 1900 (local mean time offsets with seconds) and after
    2038 (past the zoneinfo files' transition lists);
  - a table with an index on its timestamptz column and an unindexed copy:
    range scans, IN lists and top-k with bounds written in other zones,
    updates moving instants, and reads after our file was closed and
    opened again under another session zone.

Both engines read the system zoneinfo (PostgreSQL 15 as Debian builds it,
--with-system-tzdata; this engine through Howard Hinnant's date/tz), so
historical zones agree; instants keep to the years 1100 to 9990, so that
they and what the queries make of them stay in the range of Python's
datetime, in which both engines' rows arrive.

Kept out on purpose (this engine's documented behaviour):
  - text without a zone is read as UTC whatever the session zone, and
    ::text, ::date, ::timestamp, date_trunc without a zone, extract and
    day arithmetic work on the UTC instant: PostgreSQL is given the same
    operations pinned to 'UTC', or compared against this engine's spelling
    through the session zone;
  - zone abbreviations that are no zone database names (BST, NZST, CEST,
    PDT) are refused here; CET, EET, MET and WET are zone names with
    summer time in the zone database and fixed abbreviations in
    PostgreSQL's: none of them is generated;
  - a blank before an offset or before 'Z' is refused here, a bracketed zone
    annotation is read only here;
  - an offset text ('+05:30') is east of UTC here and west in PostgreSQL's
    zone texts (SET TIME ZONE, date_trunc, AT TIME ZONE): PostgreSQL gets
    INTERVAL '+05:30' or the text with the sign turned;
  - POSIX zone texts ('UTC+5', 'EST5') are refused here on purpose;
  - AT TIME ZONE gives text here (the wall clock with its offset, the
    offset without seconds) and EXTRACT refuses the timezone fields: the
    PostgreSQL side builds the same text and numbers;
  - an input offset of 16 hours or more is read here (PostgreSQL refuses
    it), while SET TIME ZONE refuses one here (PostgreSQL takes it);
  - a second of 60 is read as 59 here, as the next minute by PostgreSQL;
  - date_trunc ignores a NULL zone here (PostgreSQL gives NULL);
  - TIME WITH TIME ZONE is a TIME here, whose text takes no offset: not
    generated;
  - infinities and years past 9999 are the `temporal` area's.
"""
from __future__ import annotations

import datetime as dt
import functools
import logging
import re
import zoneinfo

from peer import Query, Workload, RandomChoices
from temporal import _norm as interval_norm

# psycopg cannot name a session zone set as an offset and says so on every
# connection; the instants it returns are right either way.
logging.getLogger("psycopg").setLevel(logging.ERROR)

NAMED = ["America/New_York", "Europe/London", "Australia/Lord_Howe", "Asia/Kathmandu", "Pacific/Chatham",
         "America/St_Johns", "UTC", "Asia/Kolkata", "Europe/Paris", "America/Sao_Paulo", "Africa/Casablanca",
         "Europe/Dublin", "Asia/Tokyo", "America/Los_Angeles", "Australia/Adelaide", "Pacific/Apia",
         "Antarctica/Troll", "Australia/Eucla", "Asia/Pyongyang", "America/Caracas", "Pacific/Kiritimati"]
# Names of the zone database without summer time in either engine, or with
# the same rules in both (PostgreSQL reads them as zones too).
FIXED_NAMES = ["EST", "MST", "HST", "GMT", "UTC", "EST5EDT", "PST8PDT", "Etc/GMT+5", "Etc/GMT-14"]
OFFSETS = ["+05:30", "-03:30", "+05:45", "+12:45", "-09:30", "+00:00", "+14:00", "-11:00", "+01:00", "-00:30"]
TRUNC_UNITS = ["microseconds", "milliseconds", "second", "minute", "hour", "day", "week", "month", "quarter",
               "year", "decade", "century", "millennium"]
FIELDS = ["year", "month", "day", "hour", "minute", "second", "milliseconds", "dow", "isodow", "doy", "week",
          "quarter", "isoyear", "decade", "century"]


def _q(s: str) -> str:
    return "'" + s.replace("'", "''") + "'"


class Zone:
    """One zone in the spellings both engines need: `o` as this engine's
    zone text, `pg_at` for PostgreSQL's AT TIME ZONE, `pg_text` for its
    zone texts (date_trunc), `tz` for Python."""

    def __init__(self, name: str):
        self.o = name
        if name[0] in "+-":
            sign = -1 if name[0] == "-" else 1
            h, m = int(name[1:3]), int(name[4:6])
            self.tz = dt.timezone(sign * dt.timedelta(hours=h, minutes=m))
            self.pg_at = "INTERVAL " + _q(name)
            # PostgreSQL's zone texts read an offset the POSIX way (west).
            self.pg_text = _q(("-" if sign > 0 else "+") + name[1:])
            self.suffix = name            # appended to a wall clock's text here
        else:
            self.tz = zoneinfo.ZoneInfo(name)
            self.pg_at = _q(name)
            self.pg_text = _q(name)
            self.suffix = " " + name

    @property
    def sql(self):
        return _q(self.o)


# --- instants and wall clocks -------------------------------------------------------

@functools.lru_cache(maxsize=None)
def _transitions(name: str, year: int) -> tuple:
    """The UTC instants (naive) of the offset changes of `name` in `year`."""
    tz = zoneinfo.ZoneInfo(name)
    out = []
    t = dt.datetime(year, 1, 1, tzinfo=dt.timezone.utc)
    end = dt.datetime(year + 1, 1, 1, tzinfo=dt.timezone.utc)
    step = dt.timedelta(days=1)
    while t < end:
        nxt = t + step
        if t.astimezone(tz).utcoffset() != nxt.astimezone(tz).utcoffset():
            lo, hi = t, nxt
            while hi - lo > dt.timedelta(minutes=1):
                mid = lo + (hi - lo) / 2
                mid = mid.replace(second=0, microsecond=0)
                if mid <= lo:
                    break
                if mid.astimezone(tz).utcoffset() == lo.astimezone(tz).utcoffset():
                    lo = mid
                else:
                    hi = mid
            out.append(hi.replace(tzinfo=None))
        t = nxt
    return tuple(out)


def _fold_ambiguous(local: dt.datetime, tz) -> bool:
    """Whether the wall clock `local` (naive) occurs twice or never in `tz`."""
    if not isinstance(tz, zoneinfo.ZoneInfo):
        return False
    return local.replace(tzinfo=tz, fold=0).utcoffset() != local.replace(tzinfo=tz, fold=1).utcoffset()


def to_local(utc: dt.datetime, tz) -> dt.datetime:
    return utc.replace(tzinfo=dt.timezone.utc).astimezone(tz).replace(tzinfo=None)


def first_instant(local: dt.datetime, tz) -> dt.datetime:
    """The UTC instant (naive) of the first occurrence of `local` in `tz`."""
    return local.replace(tzinfo=tz, fold=0).astimezone(dt.timezone.utc).replace(tzinfo=None)


def ts_text(t: dt.datetime, frac=True) -> str:
    s = t.strftime("%Y-%m-%d %H:%M:%S").rjust(19, "0")
    if frac and t.microsecond:
        s += (".%06d" % t.microsecond).rstrip("0")
    return s


class Gen(RandomChoices):
    def __init__(self, rng):
        self.rng = rng
        self.session = Zone("UTC")

    def zone(self, fixed_ok=True) -> Zone:
        r = self.rng.random()
        if r < 0.7 or not fixed_ok:
            return Zone(self.pick(NAMED))
        if r < 0.85:
            return Zone(self.pick(FIXED_NAMES))
        return Zone(self.pick(OFFSETS))

    def year(self):
        r = self.rng.random()
        if r < 0.55:
            return self.rng.randint(1970, 2037)
        if r < 0.7:
            return self.rng.randint(1900, 1969)
        if r < 0.82:
            return self.pick([1100, 1200, 1582, 1700, 1800, 1850, 1883, 1899, self.rng.randint(1100, 1899)])
        return self.pick([2038, 2040, 2050, 2100, 2200, 2500, 3000, 9990, self.rng.randint(2038, 9990)])

    def instant(self, zone: Zone | None = None) -> dt.datetime:
        """A UTC instant (naive), often within hours of a change of `zone`."""
        y = self.year()
        if zone is not None and isinstance(zone.tz, zoneinfo.ZoneInfo) and self.chance(0.5):
            tr = _transitions(zone.o, y) or _transitions(zone.o, self.pick([2024, 2023, 1995]))
            if tr:
                t = self.pick(tr) + dt.timedelta(minutes=self.rng.randint(-150, 150))
                return t.replace(second=self.pick([0, 0, 30, 59]), microsecond=self.pick([0, 0, 0, 500000, 1]))
        mo = self.rng.randint(1, 12)
        d = self.rng.randint(1, 28) if self.chance(0.8) else self.pick([1, 28])
        return dt.datetime(y, mo, d, self.rng.randint(0, 23), self.pick([0, 30, 45, self.rng.randint(0, 59)]),
                           self.rng.randint(0, 59), self.pick([0, 0, 0, 250000, 999999, self.rng.randint(0, 999999)]))

    def wall(self, zone: Zone) -> dt.datetime:
        """A wall clock (naive) of `zone`: around its changes (in gaps and folds too), or anywhere."""
        if isinstance(zone.tz, zoneinfo.ZoneInfo) and self.chance(0.2):
            # Inside a fold: the wall clocks just after a change that turns
            # the clocks back occur twice.
            y = self.pick([self.year(), 2024, 1995])
            for tr in self.rng.sample(_transitions(zone.o, y), len(_transitions(zone.o, y))):
                aware = tr.replace(tzinfo=dt.timezone.utc)
                back = (aware - dt.timedelta(seconds=1)).astimezone(zone.tz).utcoffset() - aware.astimezone(
                    zone.tz).utcoffset()
                if back > dt.timedelta(0):
                    return to_local(tr, zone.tz) + back * self.rng.random()
        t = self.instant(zone)
        local = to_local(t, zone.tz)
        if self.chance(0.4):
            local += dt.timedelta(minutes=self.pick([-60, -30, 30, 60, 15]))
        return local

    def instant_text(self, t: dt.datetime | None = None, exact=False) -> str:
        """Text of an instant with a zone in it. With `exact`, a wall clock that a
        zone name would leave ambiguous is written with its offset instead."""
        t = self.instant() if t is None else t
        r = self.rng.random()
        if r < 0.45:
            z = self.zone(fixed_ok=False) if self.chance(0.8) else Zone(self.pick(FIXED_NAMES))
            local = to_local(t, z.tz)
            if not (exact and _fold_ambiguous(local, z.tz)):
                name = z.o if self.chance(0.8) else (z.o.lower() if self.chance(0.5) else z.o.upper())
                sec = self.chance(0.8) or local.second or local.microsecond
                s = ts_text(local) if sec else local.strftime("%Y-%m-%d %H:%M")
                if not sec and not local.hour and not local.minute and self.chance(0.5):
                    s = local.strftime("%Y-%m-%d")
                return "%s %s" % (s, name)
        z = Zone(self.pick(OFFSETS))
        local = to_local(t, z.tz)
        off = z.o
        k = self.rng.randrange(4)
        if k == 1 and off.endswith(":00"):
            off = off[:3]
        elif k == 2:
            off = off.replace(":", "")
        elif k == 3 and off in ("+00:00",):
            off = "Z"
        sep = "T" if self.chance(0.3) else " "
        return ts_text(local).replace(" ", sep) + off


# --- spellings ---------------------------------------------------------------------

_CLOCK_PART = re.compile(r"-?\d+ hours?|-?\d+:\d\d:\d\d(?:\.\d+)?")


def split_interval(text: str) -> tuple[str, str]:
    """An interval text's months and days, and its time part."""
    clock = " ".join(_CLOCK_PART.findall(text))
    return " ".join(_CLOCK_PART.sub("", text).split()), clock


def local_o(expr: str, zone: Zone) -> str:
    """This engine's wall clock of the instant `expr` in `zone`, as a TIMESTAMP:
    the text of AT TIME ZONE without its offset."""
    at = "(%s AT TIME ZONE %s)" % (expr, zone.sql)
    return "CAST(substr(%s, 1, length(%s) - 6) AS TIMESTAMP)" % (at, at)


def read_o(local_expr: str, zone: Zone) -> str:
    """This engine's instant of the TIMESTAMP wall clock `local_expr` in `zone`."""
    return "CAST(CAST(%s AS TEXT) || %s AS TIMESTAMP WITH TIME ZONE)" % (local_expr, _q(zone.suffix))


def local_pg(expr: str, zone: Zone) -> str:
    return "(%s AT TIME ZONE %s)" % (expr, zone.pg_at)


def read_pg(local_expr: str, zone: Zone) -> str:
    return "(%s AT TIME ZONE %s)" % (local_expr, zone.pg_at)


def at_text_pg(expr: str, zone: Zone) -> str:
    """PostgreSQL's text of this engine's AT TIME ZONE: wall clock, then the
    offset as +hh:mm (seconds of an offset dropped, as here)."""
    return ("(SELECT to_char(l, 'YYYY-MM-DD HH24:MI:SS.US') || CASE WHEN l >= u THEN '+' ELSE '-' END || "
            "to_char(justify_hours(CASE WHEN l >= u THEN l - u ELSE u - l END), 'HH24:MI') FROM "
            "(SELECT %s AS l, (%s) AT TIME ZONE 'UTC' AS u) a)") % (local_pg(expr, zone), expr)


_FRAC = re.compile(r"(\d\d:\d\d:\d\d)(?:\.(\d*?))?0*(?=[+-]|$)")
_OFF = re.compile(r"(\d\d:\d\d:\d\d(?:\.\d+)?)([+-]\d\d)(?::(\d\d))?(?::\d\d)?$")  # after a clock only


def _norm(x):
    """One spelling for both: fractions of a second without trailing zeros,
    offsets as +hh:mm without seconds, interval texts as the `temporal` area
    irons them out ('-1 mon' here, '-1 mons' in PostgreSQL); numbers as
    floats (EXTRACT gives INTEGER here, NUMERIC in PostgreSQL)."""
    if isinstance(x, str):
        x = _OFF.sub(lambda m: m.group(1) + m.group(2) + ":" + (m.group(3) or "00"), x)
        x = _FRAC.sub(lambda m: m.group(1) + ("." + m.group(2) if m.group(2) else ""), x)
        return interval_norm(x)
    if isinstance(x, int) and not isinstance(x, bool):
        return ("float", float(x))
    return x


def _fold(zone: Zone, ordered=True):
    """Agreement where PostgreSQL's instant is the second occurrence of a wall
    clock of `zone` whose first occurrence is ours (a repeated wall clock is
    read as its first occurrence here, as the later one by PostgreSQL): rows
    are matched in order, and a row whose first instant is such a pair
    agrees whatever its further columns (a difference computed from that
    instant) hold. Rows in no order of their own are compared as sets, with
    every instant mapped."""
    tz = zone.tz
    if not isinstance(tz, zoneinfo.ZoneInfo):
        return None

    def first(v):
        if isinstance(v, tuple) and len(v) == 2 and v[0] == "timestamp":
            local = to_local(dt.datetime.fromisoformat(v[1]), tz)
            if _fold_ambiguous(local, tz):
                return ("timestamp", first_instant(local, tz).isoformat())
        return v

    def agree(ours, pg):
        if ours.kind != "rows" or pg.kind != "rows" or len(ours.rows) != len(pg.rows):
            return False
        if not ordered:
            return sorted(map(repr, ours.rows)) == sorted(repr(tuple(first(v) for v in r)) for r in pg.rows)
        for a, b in zip(ours.rows, pg.rows):
            if a == b:
                continue
            i = next((i for i, v in enumerate(b) if isinstance(v, tuple) and v[:1] == ("timestamp",)), None)
            if i is None or len(a) != len(b) or a[:i] != b[:i] or first(b[i]) == b[i] or a[i] != first(b[i]):
                return False
        return True
    return agree


# --- queries -----------------------------------------------------------------------

class Area(Gen):
    TABLES = ("tz", "tzi")

    def value_expr(self, cols):
        """An instant: a column of the table or a literal."""
        if cols and self.chance(0.6):
            return "ts"
        return "TIMESTAMPTZ " + _q(self.instant_text(exact=True))

    def select(self, o, p, cols, agree=None, ordered=False):
        if cols:
            tbl = self.pick(self.TABLES)
            return Query("SELECT id, %s FROM %s ORDER BY id" % (o, tbl), ordered=True,
                         pg_sql="SELECT id, %s FROM %s ORDER BY id" % (p, tbl), post=_norm, agree=agree)
        return Query("SELECT %s" % o, pg_sql="SELECT %s" % p if p != o else None, post=_norm, agree=agree)

    def q_input(self):
        k = self.rng.randrange(4)
        if k == 0:
            z = Zone(self.pick(NAMED))
            # a wall clock of z, now and then in a gap or a fold
            spelled = ts_text(self.wall(z)) + " " + (z.o if self.chance(0.8) else z.o.lower())
            agree = _fold(z)
        else:
            # no agreement rule here: a repeated wall clock gets its offset
            spelled, agree = self.instant_text(exact=True), None
        form = self.pick(["TIMESTAMPTZ %s", "TIMESTAMP WITH TIME ZONE %s", "CAST(%s AS TIMESTAMPTZ)",
                          "%s::timestamptz", "CAST(%s AS TIMESTAMP WITH TIME ZONE)", "TIMESTAMP %s"]) % _q(spelled)
        if form.startswith("TIMESTAMP '"):
            # A TIMESTAMP of zoned text is its UTC instant here; PostgreSQL's drops the zone.
            return Query("SELECT " + form, pg_sql="SELECT TIMESTAMPTZ %s AT TIME ZONE 'UTC'" % _q(spelled),
                         post=_norm, agree=agree)
        # (an epoch of a repeated wall clock is a number `_fold` cannot map)
        what = self.pick(["%s", "%s"] + (["extract(epoch FROM %s)"] if agree is None else [])) % form
        return Query("SELECT " + what, post=_norm, agree=agree, rel=1e-15)

    def q_bad(self):
        """Texts and zones both engines refuse (error classes compared), and NULLs."""
        z = self.zone()
        e = "TIMESTAMPTZ " + _q(self.instant_text(exact=True))
        return Query("SELECT " + self.pick([
            "TIMESTAMPTZ '2024-07-10 12:30:00 Mars/Olympus'", "TIMESTAMPTZ '2024-02-30 12:30:00 %s'" % z.o,
            "TIMESTAMPTZ '2023-02-29 01:00:00+05:30'", "TIMESTAMPTZ '2024-07-10 24:30:00 %s'" % z.o,
            "TIMESTAMPTZ '2024-07-10 12:30:61+05:00'", "TIMESTAMPTZ '2024-07-10 12:30:00+24:00'",
            "TIMESTAMPTZ '2024-07-10 12:30:00+05:60'", "TIMESTAMPTZ '0000-07-10 12:30:00+05:00'",
            "CAST('not a time Europe/London' AS TIMESTAMPTZ)", "CAST('' AS TIMESTAMPTZ)",
            "%s AT TIME ZONE 'Mars/Olympus'" % e, "%s AT TIME ZONE ''" % e, "%s AT TIME ZONE NULL" % e,
            "date_trunc('day', %s, 'Mars/Olympus')" % e, "date_trunc('fortnight', %s, %s)" % (e, z.pg_text),
            "date_trunc(NULL, %s, 'UTC')" % e, "date_trunc('day', CAST(NULL AS TIMESTAMPTZ), %s)" % z.pg_text,
            "CAST(NULL AS TIMESTAMPTZ) AT TIME ZONE %s" % z.sql,
        ]))

    def q_param(self):
        z = Zone(self.pick(NAMED + ["UTC"]))
        local = self.wall(z)
        v = local.replace(tzinfo=z.tz)
        if _fold_ambiguous(local, z.tz) and self.chance(0.5):
            v = v.replace(fold=1)
        tbl = self.pick(self.TABLES)
        return Query(self.pick(["SELECT $1", "SELECT $1 + INTERVAL '90 minutes'",
                                "SELECT count(*) FROM %s WHERE ts >= $1" % tbl,
                                "SELECT extract(epoch FROM $1)"]), params=[v], post=_norm)

    def q_render(self, cols):
        """The session zone's rendering in PostgreSQL against AT TIME ZONE here."""
        e = self.value_expr(cols)
        return self.select("(%s AT TIME ZONE %s)" % (e, self.session.sql), "(%s)::text" % e, cols)

    def q_at(self, cols):
        z = self.zone()
        if self.chance(0.55):
            e = self.value_expr(cols)
            return self.select("(%s AT TIME ZONE %s)" % (e, z.sql), at_text_pg(e, z), cols)
        # A wall clock read in z: here its text with z's name or offset.
        if cols and self.chance(0.5):
            lo, lp = local_o("ts", Zone("UTC")), "(ts AT TIME ZONE 'UTC')"
        else:
            local = self.wall(z)
            lo = lp = "TIMESTAMP " + _q(ts_text(local))
        return self.select(read_o(lo, z), read_pg(lp, z), cols and lo != lp, agree=_fold(z))

    def interval(self, calendar):
        if calendar:
            return self.pick(["1 day", "-1 day", "2 days", "7 days", "1 mon", "-1 mon", "1 year", "1 day 1 hour",
                              "1 mon 15 days", "30 days", "-3 days 12 hours", "12 mons",
                              # months, days and time of different signs in one
                              # interval: applied in that order on both sides
                              "1 mon -1 day", "-1 mon 1 day", "2 mons 3 days 04:00:00", "1 year 2 mons 3 days",
                              "-1 year -1 mon -1 day -01:00:00", "1 mon 1 day -24 hours", "3 days -72 hours",
                              "-2 mons 29 days 23:59:59.5"])
        return self.pick(["24 hours", "-24 hours", "1 hour", "30 minutes", "90 minutes", "48:00:00", "3 hours",
                          "-150 minutes", "0.5 seconds", "86399.999999 seconds", "1000 hours"])

    def q_arith(self, cols):
        e = self.value_expr(cols)
        k = self.rng.randrange(5)
        if k == 0:
            # Exact lengths move the instant alike in any zone.
            iv = _q(self.interval(False))
            op = self.pick(["+", "-"])
            return self.select("%s %s INTERVAL %s" % (e, op, iv), "%s %s INTERVAL %s" % (e, op, iv), cols)
        iv = _q(self.interval(True))
        op = self.pick(["+", "+", "-"])
        if k == 1:
            # Calendar lengths on the UTC instant here; PostgreSQL is pinned to UTC.
            return self.select("%s %s INTERVAL %s" % (e, op, iv),
                               "((%s AT TIME ZONE 'UTC') %s INTERVAL %s) AT TIME ZONE 'UTC'" % (e, op, iv), cols)
        z = self.session if k == 2 else self.zone()
        o = read_o("(%s %s INTERVAL %s)" % (local_o(e, z), op, iv), z)
        if k == 2:
            # PostgreSQL's timestamptz arithmetic moves the wall clock by the
            # months and days and then the instant by the time part
            cal, clock = split_interval(iv[1:-1])
            if clock:
                o = "(%s %s INTERVAL %s)" % (read_o("(%s %s INTERVAL %s)" % (local_o(e, z), op, _q(cal or "0 days")), z),
                                            op, _q(clock))
        p = ("(%s %s INTERVAL %s)" % (e, op, iv) if k == 2
             else read_pg("(%s %s INTERVAL %s)" % (local_pg(e, z), op, iv), z))
        if self.chance(0.4):
            # A day on the wall clock against 24 hours on the instant: the
            # gap or fold crossed in between.
            return self.select("%s, (%s - (%s + INTERVAL '24 hours'))::text" % (o, o, e),
                               "%s, (%s - (%s + INTERVAL '24 hours'))::text" % (p, p, e), cols, agree=_fold(z))
        return self.select(o, p, cols, agree=_fold(z))

    def q_diff(self, cols):
        """Differences of instants: exact, and age() on the wall clocks of UTC
        and of the session zone (PostgreSQL's age of timestamptz works on
        the session zone's wall clocks)."""
        a, b = self.value_expr(cols), "TIMESTAMPTZ " + _q(self.instant_text(exact=True))
        k = self.rng.randrange(4)
        if k == 0:
            return self.select("(%s - %s)::text" % (a, b), "(%s - %s)::text" % (a, b), cols)
        if k == 1:
            return self.select("age(%s, %s)::text" % (a, b),
                               "age(%s AT TIME ZONE 'UTC', %s AT TIME ZONE 'UTC')::text" % (a, b), cols)
        if k == 2:
            return self.select("age(%s, %s)::text" % (local_o(a, self.session), local_o(b, self.session)),
                               "age(%s, %s)::text" % (a, b), cols)
        stride = _q(self.pick(["15 minutes", "1 hour", "1 day", "7 days", "90 minutes", "1 second", "1 day 30 minutes"]))
        origin = "TIMESTAMPTZ " + _q(self.instant_text(exact=True))
        return self.select("date_bin(INTERVAL %s, %s, %s)" % (stride, a, origin),
                           "date_bin(INTERVAL %s, %s, %s)" % (stride, a, origin), cols)

    def q_trunc(self, cols):
        e = self.value_expr(cols)
        u = _q(self.pick(TRUNC_UNITS))
        k = self.rng.randrange(3)
        if k == 0:
            return self.select("date_trunc(%s, %s)" % (u, e), "date_trunc(%s, %s, 'UTC')" % (u, e), cols)
        if k == 1:
            return self.select("date_trunc(%s, %s, %s)" % (u, e, self.session.sql),
                               "date_trunc(%s, %s)" % (u, e), cols, agree=_fold(self.session))
        z = self.zone()
        return self.select("date_trunc(%s, %s, %s)" % (u, e, z.sql), "date_trunc(%s, %s, %s)" % (u, e, z.pg_text),
                           cols, agree=_fold(z))

    def q_extract(self, cols):
        e = self.value_expr(cols)
        k = self.rng.randrange(5)
        if k == 0:
            return self.select("extract(epoch FROM %s)" % e, "extract(epoch FROM %s)" % e, cols)
        if k == 1:
            # The offset of the session zone at the instant, in seconds and hours.
            off = "extract(epoch FROM %s - %s)" % (local_o(e, self.session), e)
            if self.chance(0.5):
                return self.select(off, "extract(timezone FROM %s)" % e, cols)
            return self.select("CAST(%s AS INTEGER) / 3600" % off, "extract(timezone_hour FROM %s)" % e, cols)
        f = self.pick(FIELDS)
        if k == 2:
            return self.select("extract(%s FROM %s)" % (f, e), "extract(%s FROM %s AT TIME ZONE 'UTC')" % (f, e), cols)
        if k == 3:
            return self.select("extract(%s FROM %s)" % (f, local_o(e, self.session)),
                               "extract(%s FROM %s)" % (f, e), cols)
        z = self.zone()
        return self.select("date_part(%s, %s)" % (_q(f), local_o(e, z)), "date_part(%s, %s)" % (_q(f), local_pg(e, z)),
                           cols)

    # Casts of an instant `{e}` here and in PostgreSQL; `{local}` is its wall
    # clock in the session zone here. (A text here names no zone and is
    # read back as UTC.)
    CASTS = [("CAST({e} AS DATE)", "CAST({e} AT TIME ZONE 'UTC' AS DATE)"), ("CAST({local} AS DATE)", "{e}::date"),
             ("{e}::text", "({e} AT TIME ZONE 'UTC')::text"), ("{e}::timestamp", "{e} AT TIME ZONE 'UTC'"),
             ("CAST(CAST({e} AS TEXT) AS TIMESTAMPTZ)", "{e}"),
             # (A TIMESTAMP is not CAST to TIME here; the TIME function takes its time of day.)
             ("time({e})", "({e} AT TIME ZONE 'UTC')::time"), ("time({local})", "{e}::time")]

    def q_cast(self, cols):
        k = self.rng.randrange(len(self.CASTS) + 2)
        if k < len(self.CASTS):
            e = self.value_expr(cols)
            o, p = self.CASTS[k]
            local = local_o(e, self.session)
            return self.select(o.format(e=e, local=local), p.format(e=e, local=local), cols)
        if k == len(self.CASTS):
            d = _q(self.instant().strftime("%Y-%m-%d"))
            return self.select("CAST(DATE %s AS TIMESTAMPTZ)" % d, "(DATE %s)::timestamp AT TIME ZONE 'UTC'" % d,
                               False)
        # A DATE read as midnight of a zone.
        z = Zone(self.pick(NAMED))
        d = self.instant().strftime("%Y-%m-%d")
        return self.select("CAST(%s AS TIMESTAMPTZ)" % _q(d + " " + z.o),
                           "(DATE %s)::timestamp AT TIME ZONE %s" % (_q(d), z.pg_at), False, agree=_fold(z))

    def q_compare(self, cols):
        e = self.value_expr(cols)
        op = self.pick(["=", "<>", "<", "<=", ">", ">="])
        k = self.rng.randrange(3)
        if k == 0:
            b = "TIMESTAMPTZ " + _q(self.instant_text(exact=True))
            return self.select("%s %s %s" % (e, op, b), "%s %s %s" % (e, op, b), cols)
        t = self.instant()
        if k == 1:
            # A TIMESTAMP is the UTC instant here; PostgreSQL reads it in the session zone.
            b = "TIMESTAMP " + _q(ts_text(t))
            return self.select("%s %s %s" % (e, op, b), "%s %s (%s AT TIME ZONE 'UTC')" % (e, op, b), cols)
        b = "DATE " + _q(t.strftime("%Y-%m-%d"))
        return self.select("%s %s %s" % (e, op, b), "%s %s (%s::timestamp AT TIME ZONE 'UTC')" % (e, op, b), cols)

    def bound_instant(self):
        t = self.pick(self.rows_seen) if self.rows_seen and self.chance(0.5) else self.instant()
        if self.chance(0.5):
            t += dt.timedelta(seconds=self.pick([0, 0, 1, -1, 3600]))
        return t

    def bound(self, t=None):
        return self.instant_text(self.bound_instant() if t is None else t, exact=True)

    def bounds(self):
        """Two bounds, mostly in order (a range that can hold rows)."""
        a, b = self.bound_instant(), self.bound_instant()
        if self.chance(0.75) and a > b:
            a, b = b, a
        return ["TIMESTAMPTZ " + _q(self.bound(t)) for t in (a, b)]

    def q_range(self):
        tbl = self.pick(self.TABLES)
        k = self.rng.randrange(6)
        lit = lambda: "TIMESTAMPTZ " + _q(self.bound())  # noqa: E731
        if k == 0:
            c = "ts %s %s" % (self.pick(["=", "<", "<=", ">", ">="]), lit())
        elif k == 1:
            c = "ts >= %s AND ts < %s" % tuple(self.bounds())
        elif k == 2:
            c = "ts BETWEEN %s AND %s" % tuple(self.bounds())
        elif k == 3:
            c = "ts IN (%s)" % ", ".join(lit() for _ in range(self.rng.randint(1, 4)))
        elif k == 4:
            # A bare text bound is read as the column's type.
            c = "ts %s %s" % (self.pick(["<", ">=", "="]), _q(self.bound()))
        else:
            d = self.pick(["ASC", "DESC"])
            return Query("SELECT id, ts FROM %s ORDER BY ts %s NULLS LAST, id LIMIT %d" % (tbl, d, self.rng.randint(1, 5)),
                         ordered=True)
        return Query("SELECT id FROM %s WHERE %s ORDER BY id" % (tbl, c), ordered=True)

    def q_group(self):
        tbl = self.pick(self.TABLES)
        sql = self.pick([
            "SELECT ts, count(*), min(id) FROM %s GROUP BY ts" % tbl,
            "SELECT DISTINCT ts FROM %s" % tbl,
            "SELECT count(DISTINCT ts), count(ts), min(ts), max(ts) FROM %s" % tbl,
            "SELECT id FROM %s ORDER BY ts NULLS FIRST, id" % tbl,
            "SELECT id FROM %s ORDER BY ts DESC NULLS LAST, id DESC" % tbl,
            "SELECT a.id, b.id FROM tz a JOIN tzi b ON a.ts = b.ts AND a.id <> b.id",
            "SELECT a.id, count(b.id) FROM tz a LEFT JOIN tzi b ON b.ts < a.ts GROUP BY a.id",
            "SELECT ts FROM tz UNION SELECT ts FROM tzi",
            "SELECT ts FROM tz INTERSECT SELECT ts FROM tzi",
            "SELECT id, rank() OVER (ORDER BY ts NULLS FIRST) FROM %s" % tbl,
            "SELECT min(ts), max(ts), count(*) FROM %s WHERE ts > %s" % (tbl, self.bounds()[0]),
            "SELECT id FROM %s WHERE ts < %s ORDER BY ts DESC NULLS LAST, id LIMIT 3" % (tbl, self.bounds()[1]),
        ])
        if self.chance(0.3):
            # Grouped by the day or hour of a zone's wall clock.
            z, u = self.zone(), _q(self.pick(["day", "hour", "month", "week"]))
            return Query("SELECT date_trunc(%s, ts, %s) AS k, count(*), min(id) FROM %s GROUP BY 1" % (u, z.sql, tbl),
                         pg_sql="SELECT date_trunc(%s, ts, %s) AS k, count(*), min(id) FROM %s GROUP BY 1"
                         % (u, z.pg_text, tbl), agree=_fold(z, ordered=False))
        return Query(sql, ordered=sql.startswith("SELECT id FROM"), post=_norm)

    def set_zone(self):
        """SET TIME ZONE to a new session zone, spelled for both engines."""
        r = self.rng.random()
        if r < 0.05:
            # Back to the default: UTC here, the server's (UTC) in PostgreSQL.
            z = Zone("UTC")
            q = Query(self.pick(["SET TIME ZONE DEFAULT", "SET TIME ZONE LOCAL", "SET TIMEZONE TO DEFAULT"]))
        elif r < 0.7:
            z = Zone(self.pick(NAMED + ["EST5EDT", "Etc/GMT+5"]))
            q = Query(self.pick(["SET TIME ZONE %s", "SET TIMEZONE TO %s", "SET TIMEZONE = %s"]) % z.sql)
        elif r < 0.85:
            off = self.pick(OFFSETS)
            z = Zone(off)
            q = Query("SET TIME ZONE %s" % z.sql, pg_sql="SET TIME ZONE INTERVAL %s HOUR TO MINUTE" % z.sql)
        else:
            hours = self.pick([5.5, -3, 9, -9.5, 0, 12.75, 5.75])
            sign = "-" if hours < 0 else "+"
            h = abs(hours)
            z = Zone("%s%02d:%02d" % (sign, int(h), round((h - int(h)) * 60)))
            q = Query("SET TIME ZONE %s" % hours)
        if z.o in ("+00:00", "-00:00"):
            z = Zone("UTC")
        self.session = z
        return q

    def q_stored(self):
        """The stored truncation and its index here against the truncation
        computed by PostgreSQL."""
        z, u = self.wd
        wd = "date_trunc(%s, ts, %s)" % (u, z.sql)
        pwd = "date_trunc(%s, ts, %s)" % (u, z.pg_text)
        k = self.rng.randrange(4)
        if k == 0:
            return Query("SELECT id, wd FROM tzi ORDER BY id", ordered=True,
                         pg_sql="SELECT id, %s FROM tzi ORDER BY id" % pwd, agree=_fold(z))
        if k == 1:
            return Query("SELECT id, wd FROM tzi WHERE wd <> %s ORDER BY id" % wd, ordered=True,
                         pg_sql="SELECT 1 WHERE false")
        a, b = self.bounds()
        if k == 2:
            c = "%s >= %s AND %s < %s" % (wd, a, wd, b)
            return Query("SELECT id FROM tzi WHERE %s ORDER BY id" % c, ordered=True,
                         pg_sql="SELECT id FROM tzi WHERE %s ORDER BY id" % c.replace(wd, pwd))
        c = "%s = date_trunc(%s, %s, %s)" % (wd, u, a, z.sql)
        return Query("SELECT id FROM tzi WHERE %s ORDER BY id" % c, ordered=True,
                     pg_sql="SELECT id FROM tzi WHERE %s ORDER BY id" % c.replace(z.sql, z.pg_text))

    def q_unique(self):
        """Writes to the UNIQUE instant key with instants written in other zones."""
        t = self.pick(self.rows_seen) if self.rows_seen and self.chance(0.7) else self.instant()
        self.uid = getattr(self, "uid", 0) + 1
        v = "TIMESTAMPTZ " + _q(self.instant_text(t, exact=True))
        k = self.rng.randrange(4)
        if k == 0:
            return Query("INSERT INTO tzu VALUES (%d, %s, 1)" % (self.uid, v))
        if k == 1:
            return Query("INSERT INTO tzu VALUES (%d, %s, 1) ON CONFLICT (ts) DO NOTHING" % (self.uid, v))
        if k == 2:
            return Query("INSERT INTO tzu VALUES (%d, %s, 1) ON CONFLICT (ts) DO UPDATE SET n = tzu.n + 1"
                         % (self.uid, v))
        return Query(self.pick(["SELECT id, ts, n FROM tzu", "SELECT id FROM tzu WHERE ts = %s" % v,
                                "SELECT count(*) FROM tzu t JOIN tz ON tz.ts = t.ts"]))

    def q_txn(self):
        """SET [LOCAL] TIME ZONE inside a transaction: the zone in force until
        COMMIT or ROLLBACK, and the one left after it."""
        before = self.session
        local = self.chance(0.5)
        q = self.set_zone()
        if local:
            q.sql = q.sql.replace("SET ", "SET LOCAL ", 1)
            q.pg_sql = q.pg_sql and q.pg_sql.replace("SET ", "SET LOCAL ", 1)
        out = [Query("BEGIN"), q, self.q_render(True), self.q_clock()]
        end = self.pick(["COMMIT", "ROLLBACK"])
        out.append(Query(end))
        if local or end == "ROLLBACK":
            self.session = before
        out += [self.q_render(self.chance(0.5)), self.q_clock()]
        return out

    def q_clock(self):
        # The session zone's offset now, and its date.
        return self.pick([
            Query("SELECT (localtimestamp - now())::text",
                  pg_sql="SELECT (localtimestamp - (now() AT TIME ZONE 'UTC'))::text", post=_norm),
            Query("SELECT current_date = CAST(%s AS DATE)" % local_o("now()", self.session),
                  pg_sql="SELECT current_date = now()::date"),
        ])


def workload(rng) -> Workload:
    g = Area(rng)
    w = Workload()
    g.rows_seen = []
    w.setup.append("CREATE TABLE tz (id INTEGER PRIMARY KEY, ts TIMESTAMP WITH TIME ZONE, note TEXT)")
    # The indexed copy holds here a stored column of the day (or hour, month)
    # of a zone's wall clock and an index on the same truncation: PostgreSQL
    # refuses both (its zoned date_trunc is not IMMUTABLE), so its copy has
    # neither and its queries compute the truncation instead.
    g.wd = (Zone(rng.choice(NAMED)), _q(rng.choice(["day", "hour", "month"])))
    wd = "date_trunc(%s, ts, %s)" % (g.wd[1], g.wd[0].sql)
    w.setup.append(Query("CREATE TABLE tzi (id INTEGER PRIMARY KEY, ts TIMESTAMPTZ, note TEXT, wd TIMESTAMPTZ "
                         "GENERATED ALWAYS AS (%s) STORED)" % wd,
                         pg_sql="CREATE TABLE tzi (id INTEGER PRIMARY KEY, ts TIMESTAMPTZ, note TEXT)"))
    w.setup.append("CREATE INDEX tzi_ts ON tzi (ts)")
    if rng.random() < 0.2:
        w.setup.append("CREATE INDEX tzi_ts_id ON tzi (ts DESC, id)")
    if rng.random() < 0.6:
        w.setup.append(Query("CREATE INDEX tzi_wd ON tzi (%s)" % wd, pg_sql="SELECT 1"))
    # A UNIQUE key on the instant, met by the same instant written in other zones.
    w.setup.append("CREATE TABLE tzu (id INTEGER PRIMARY KEY, ts TIMESTAMPTZ UNIQUE, n INTEGER)")
    n = 0 if rng.random() < 0.08 else rng.randint(3, 12) if rng.random() < 0.7 else rng.randint(20, 50)
    rows = []
    zone = g.zone(fixed_ok=False)
    for i in range(n):
        if g.rows_seen and rng.random() < 0.25:
            t = rng.choice(g.rows_seen)   # one instant written in another zone
        elif rng.random() < 0.08:
            t = None
        else:
            t = g.instant(zone if rng.random() < 0.5 else None)
        if t is not None:
            g.rows_seen.append(t)
        rows.append("(%d, %s, %s)" % (i, "NULL" if t is None else _q(g.instant_text(t, exact=True)),
                                      _q(rng.choice(["a", "b", "c"]))))
    for k in range(0, n, 10):
        for tbl in ("tz", "tzi"):
            w.setup.append("INSERT INTO %s (id, ts, note) VALUES %s" % (tbl, ", ".join(rows[k:k + 10])))
    if rng.random() < 0.75:
        w.setup.append(g.set_zone())
    gens = [(g.q_input, False, 5), (g.q_param, False, 1), (g.q_render, True, 3), (g.q_at, True, 4),
            (g.q_arith, True, 5), (g.q_diff, True, 1), (g.q_trunc, True, 3), (g.q_extract, True, 3),
            (g.q_cast, True, 3), (g.q_compare, True, 2), (g.q_range, False, 4), (g.q_group, False, 2),
            (g.q_clock, False, 1), (g.q_bad, False, 1),
            (g.q_stored, False, 2), (g.q_unique, False, 2)]
    total = sum(wt for _, _, wt in gens)
    for step in range(rng.randint(30, 50)):
        r = rng.random()
        if r < 0.04:
            # Instants moved by a length, in both copies.
            iv = _q(g.interval(False))
            c = g.q_range().sql
            where = " WHERE " + c.split(" WHERE ", 1)[1].rsplit(" ORDER BY ", 1)[0] if " WHERE " in c else ""
            for tbl in ("tz", "tzi"):
                w.queries.append(Query("UPDATE %s SET ts = ts + INTERVAL %s%s" % (tbl, iv, where)))
            g.rows_seen = []
            continue
        if r < 0.1:
            w.queries.extend(g.q_txn())
            continue
        if r < 0.14:
            q = g.set_zone()
            # Our file closed and opened again: the session zone starts as UTC
            # here, PostgreSQL keeps its own, so both are set after it.
            q.reopen = rng.random() < 0.5
            w.queries.append(q)
            continue
        x = rng.uniform(0, total)
        for fn, takes_cols, wt in gens:
            x -= wt
            if x <= 0:
                break
        w.queries.append(fn(rng.random() < 0.5) if takes_cols else fn())
    return w
