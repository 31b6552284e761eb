"""Seeded checks of several connections on one open database file, each on
its own thread, against a model of the committed state kept here (no peer
database; runs on its own):

    .venv/bin/python tests/pgdiff/conns.py --seeds 0:200 [--steps 400] [--threads 2:4]
    .venv/bin/python tests/pgdiff/conns.py --free --seeds 0:20 [--seconds 5]

The public module pins a file database to one thread, so the connections come
from the test-only module `_shared_connections` of the build tree (found as
tests/python/conftest.py finds the probe: VIDUVURAR_PROBE_DIR, else
build/py/tests/python): one engine database and several SQL connections over
it, which the engine's connection layer serves at once.

Interleaved mode (the default): each seed makes one file database with a
parent table, a child table item with a foreign key to it, and 2-4
connections, each on a thread of its own (one seed in three: all on one or
two shared threads); a coordinator hands one step at a time to one
connection, so a seed replays the same interleaving. Steps: BEGIN / BEGIN
READ ONLY / COMMIT / ROLLBACK, savepoints, SET TIME ZONE, point, range, key
moving and upsert writes, INSERT ... SELECT, RETURNING, statements refused
part-way, parent and child writes from different connections, CREATE [
CONCURRENTLY] / DROP INDEX, ALTER TABLE ADD COLUMN, CREATE / REFRESH / DROP
MATERIALIZED VIEW, views, TRUNCATE, a side table dropped and made again in
other shapes, TEMP tables (one may be named item and hide the stored table
from its connection), connections ended and opened again, and reads in the
shapes that the compiled plans and their result caches serve (the same text
again with other parameters or as literals, full-table reads, ORDER BY ...
LIMIT, count(*), aggregates, GROUP BY, a join, SELECT *, a zoned JSON path).
The model says what each connection must see: the last commit outside a
transaction, its own changes inside a read-write one, the commit before
BEGIN inside a read-only one; and which statements fail: a second writer at
once with "a write transaction is already active" (nobody waits),
constraint breaks with IntegrityError, missing or duplicate schema objects
with ProgrammingError, everything inside a write transaction after a
statement failed part-way. Every answer is compared with the model's; at the
end the file is closed, opened again through the public module, read in
every shape and checked whole.

Free mode (--free): the threads run at once, unsynchronised, for a few
seconds: writers move amounts between accounts, and within a table big
enough for parallel scans, and add and remove pairs of rows whose values
cancel, so every committed state has the same totals and an even row count,
while DDL comes and goes (also CREATE INDEX CONCURRENTLY and REFRESH
MATERIALIZED VIEW CONCURRENTLY), TEMP tables are made and connections end
and open, and integrity checks and backups run beside them; readers check
those invariants in every shape, that a read-only transaction (now and then
held for a while) reads the same answers twice, and that the commit counter
never goes back. The only error allowed is the busy writer's. At the end
every value is looked up through the index, and each backup is opened and
checked.

A disagreement prints the seed, the step and the steps of the seed up to it.
"""
from __future__ import annotations

import argparse
import contextlib
import copy
import glob
import importlib.util
import os
import pathlib
import queue
import random
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUSY = "a write transaction is already active"
ITEM_IDS = 120
PARENT_IDS = 8
GROUPS = 5
EXTRA_COLUMNS = 3


def load_module():
    """The test-only module `_shared_connections` of the build tree."""
    folder = os.environ.get("VIDUVURAR_PROBE_DIR") or str(ROOT / "build" / "py" / "tests" / "python")
    found = sorted(glob.glob(os.path.join(folder, "_shared_connections*.so")))
    if not found:
        raise SystemExit(f"_shared_connections is not built in {folder} (make build)")
    spec = importlib.util.spec_from_file_location("_shared_connections", found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# ---- the model ---------------------------------------------------------------

class State:
    """One database state: a commit, or a writer's working copy."""

    def __init__(self):
        self.parents: dict[int, str] = {}
        self.items: dict[int, list] = {}  # id -> [grp, val, pid, pad, extra columns...]
        self.extras: list[tuple[str, int]] = []  # added columns with their defaults
        self.indexes: set[str] = set()
        self.mv: list | None = None  # the materialized view's stored rows
        self.views: set[str] = set()
        self.side: tuple | None = None  # (its columns after id, its rows) while the table exists
        self.temps: dict[int, dict[int, int]] = {}  # each connection's TEMP table tmp: id -> v
        # Connections whose TEMP table named item hides the stored one from them: its rows.
        self.shadows: dict[int, dict[int, list]] = {}

    def clone(self) -> "State":
        return copy.deepcopy(self)

    def seen_by(self, who) -> "State":
        """This state as connection `who` reads it: through its TEMP item when it has
        one (no added columns, no indexes, no foreign key; views read it too)."""
        if who not in self.shadows:
            return self
        seen = copy.copy(self)
        seen.items, seen.extras, seen.indexes = self.shadows[who], [], set()
        seen.parents = EveryKey(self.parents)
        return seen

    def forget(self, who):
        """What ends with connection `who`: its TEMP tables."""
        self.temps.pop(who, None)
        self.shadows.pop(who, None)

    def columns(self) -> list[str]:
        return ["id", "grp", "val", "pid", "pad"] + [name for name, _ in self.extras]

    def groups(self) -> list[tuple]:
        out: dict[int, list] = {}
        for grp, val, *_ in self.items.values():
            n_s = out.setdefault(grp, [0, 0])
            n_s[0] += 1
            n_s[1] += val
        return [(g, n, s) for g, (n, s) in sorted(out.items())]


class EveryKey(dict):
    """The parents as a TEMP item sees them: it has no foreign key, so every key is there."""

    def __contains__(self, key):
        return True


class Refused(Exception):
    """The model's prediction that a statement fails: the exception class name
    and a piece of its message."""

    def __init__(self, kind: str, text: str = ""):
        super().__init__(kind, text)
        self.kind, self.text = kind, text


def agg(vals):
    return (len(vals), sum(vals) if vals else None, min(vals) if vals else None, max(vals) if vals else None)


# Reads: (name, sql, make_params(rng), expected(state, params) -> rows).
def _join_rows(s, p, w=None):
    names = {k: dict.get(s.parents, i[2]) for k, i in s.items.items() if i[0] == p[0]}  # an inner join
    return [(name, k) for k, name in sorted(names.items()) if name is not None]


def _extra(s, p, w=None):
    name = f"c{p[1]}"
    if name not in [n for n, _ in s.extras]:
        raise Refused("ProgrammingError", f"column '{name}' not found")
    at = 4 + [n for n, _ in s.extras].index(name)
    return [(p[0], s.items[p[0]][at])] if p[0] in s.items else []


def _mv(s, p, w=None):
    if s.mv is None:
        raise Refused("ProgrammingError", "not found")
    return list(s.mv)


def _side(s):
    if s.side is None:
        raise Refused("ProgrammingError", "table 'side' not found")
    return [(k, *row) for k, row in sorted(s.side[1].items())]


def _view(s, p, w=None):
    if "v_big" not in s.views:
        raise Refused("ProgrammingError", "table 'v_big' not found")
    return [(k, i[1]) for k, i in sorted(s.items.items()) if i[1] > 20]


def _temp_of(s, w):
    if w not in s.temps:
        raise Refused("ProgrammingError", "table 'tmp' not found")
    return s.temps[w]


READS = [
    ("point", "SELECT val, grp FROM item WHERE id = $1", lambda r: [r.randint(1, ITEM_IDS)],
     lambda s, p, w=None: [(s.items[p[0]][1], s.items[p[0]][0])] if p[0] in s.items else []),
    ("star", "SELECT * FROM item WHERE id = $1", lambda r: [r.randint(1, ITEM_IDS)],
     lambda s, p, w=None: [(p[0], *s.items[p[0]])] if p[0] in s.items else []),
    ("range", "SELECT id, val FROM item WHERE id BETWEEN $1 AND $2 ORDER BY id",
     lambda r: sorted([r.randint(1, ITEM_IDS), r.randint(1, ITEM_IDS)]),
     lambda s, p, w=None: [(k, i[1]) for k, i in sorted(s.items.items()) if p[0] <= k <= p[1]]),
    ("group", "SELECT id FROM item WHERE grp = $1 ORDER BY id", lambda r: [r.randint(0, GROUPS)],
     lambda s, p, w=None: [(k,) for k, i in sorted(s.items.items()) if i[0] == p[0]]),
    ("topk", "SELECT id, val FROM item ORDER BY val DESC, id LIMIT $1", lambda r: [r.randint(1, 6)],
     lambda s, p, w=None: sorted(((k, i[1]) for k, i in s.items.items()), key=lambda t: (-t[1], t[0]))[: p[0]]),
    ("last", "SELECT id FROM item ORDER BY id DESC LIMIT $1", lambda r: [r.randint(1, 4)],
     lambda s, p, w=None: [(k,) for k in sorted(s.items, reverse=True)[: p[0]]]),
    ("count", "SELECT count(*) FROM item", lambda r: [], lambda s, p, w=None: [(len(s.items),)]),
    ("sum", "SELECT sum(val) FROM item", lambda r: [],
     lambda s, p, w=None: [(sum(i[1] for i in s.items.values()) if s.items else None,)]),
    ("max", "SELECT max(val) FROM item", lambda r: [],
     lambda s, p, w=None: [(max(i[1] for i in s.items.values()) if s.items else None,)]),
    ("agg", "SELECT count(*), sum(val), min(val), max(val) FROM item WHERE grp = $1", lambda r: [r.randint(0, GROUPS)],
     lambda s, p, w=None: [agg([i[1] for i in s.items.values() if i[0] == p[0]])]),
    ("above", "SELECT count(*) FROM item WHERE val > $1", lambda r: [r.randint(-20, 60)],
     lambda s, p, w=None: [(sum(1 for i in s.items.values() if i[1] > p[0]),)]),
    ("groups", "SELECT grp, count(*), sum(val) FROM item GROUP BY grp ORDER BY grp", lambda r: [],
     lambda s, p, w=None: s.groups()),
    ("join", "SELECT p.name, i.id FROM parent p JOIN item i ON i.pid = p.id WHERE i.grp = $1 ORDER BY i.id",
     lambda r: [r.randint(0, GROUPS)], _join_rows),
    ("parents", "SELECT id, name FROM parent ORDER BY id", lambda r: [],
     lambda s, p, w=None: sorted(s.parents.items())),
    ("children", "SELECT count(*) FROM item WHERE pid = $1", lambda r: [r.randint(1, PARENT_IDS)],
     lambda s, p, w=None: [(sum(1 for i in s.items.values() if i[2] == p[0]),)]),
    ("extra", None, lambda r: [r.randint(1, ITEM_IDS), r.randint(1, EXTRA_COLUMNS)], _extra),
    ("mv", "SELECT * FROM mv ORDER BY grp", lambda r: [], _mv),
    ("val_eq", "SELECT id FROM item WHERE val = $1 ORDER BY id", lambda r: [r.randint(-10, 50)],
     lambda s, p, w=None: [(k,) for k, i in sorted(s.items.items()) if i[1] == p[0]]),
    ("pid_eq", "SELECT id FROM item WHERE pid = $1", lambda r: [r.randint(1, PARENT_IDS)],
     lambda s, p, w=None: [(k,) for k, i in sorted(s.items.items()) if i[2] == p[0]]),
    ("grp_count", "SELECT count(*) FROM item WHERE grp = $1", lambda r: [r.randint(0, GROUPS)],
     lambda s, p, w=None: [(sum(1 for i in s.items.values() if i[0] == p[0]),)]),
    ("val_walk", "SELECT val FROM item ORDER BY val DESC LIMIT $1", lambda r: [r.randint(1, 5)],
     lambda s, p, w=None: [(v,) for v in sorted((i[1] for i in s.items.values()), reverse=True)[: p[0]]]),
    ("min_val", "SELECT min(val), max(grp) FROM item", lambda r: [],
     lambda s, p, w=None: [(min((i[1] for i in s.items.values()), default=None),
                           max((i[0] for i in s.items.values()), default=None))]),
    # The trivial shape (every row of one table, nothing else): a cached plan keeps the leaf list.
    ("all", "SELECT * FROM item", lambda r: [], lambda s, p, w=None: [(k, *i) for k, i in sorted(s.items.items())]),
    ("all_vals", "SELECT id, val FROM item", lambda r: [],
     lambda s, p, w=None: [(k, i[1]) for k, i in sorted(s.items.items())]),
    ("all_parents", "SELECT * FROM parent", lambda r: [], lambda s, p, w=None: sorted(s.parents.items())),
    ("zone", "SELECT CAST(JSONB_PATH_QUERY_FIRST_TZ(CAST($1 AS JSONB), '$.timestamp_tz()') AS TEXT)",
     lambda r: [r.choice(['"2024-01-15T12:00:00"', '"2024-07-01T12:00:00"'])], None),
    ("side", "SELECT * FROM side ORDER BY id", lambda r: [], lambda s, p, w=None: _side(s)),
    ("view", "SELECT id, val FROM v_big ORDER BY id", lambda r: [], _view),
    ("temp", "SELECT count(*), sum(v) FROM tmp", lambda r: [],
     lambda s, p, w=None: [(len(_temp_of(s, w)), sum(_temp_of(s, w).values()) if _temp_of(s, w) else None)]),
    ("temp_point", "SELECT v FROM tmp WHERE id = $1", lambda r: [r.randint(1, 5)],
     lambda s, p, w=None: [(_temp_of(s, w)[p[0]],)] if p[0] in _temp_of(s, w) else []),
]
READ_BY_NAME = {r[0]: r for r in READS}

# The session time zones the connections switch between: their UTC offsets in January and July.
ZONES = {"UTC": ("+00:00", "+00:00"), "Europe/Berlin": ("+01:00", "+02:00"),
         "Asia/Tokyo": ("+09:00", "+09:00"), "America/New_York": ("-05:00", "-04:00")}


def zone_rows(zone, params):
    """A local time read as the session's zone renders it."""
    stamp = params[0].strip('"')
    return [(f'"{stamp}{ZONES[zone][0 if "-01-" in stamp else 1]}"',)]


def read_sql(name, params):
    if name == "extra":  # the column name is part of the text
        return f"SELECT id, c{params[1]} FROM item WHERE id = $1", params[:1]
    return READ_BY_NAME[name][1], params


def literal_text(sql, params):
    """The statement with its parameters written in as literals."""
    for n in range(len(params), 0, -1):
        v = params[n - 1]
        sql = sql.replace(f"${n}", "NULL" if v is None else (f"'{v}'" if isinstance(v, str) else str(v)))
    return sql


# Writes: each returns (sql, params, apply(state) -> None or raises Refused).
def pad_text(r, k):
    """A filler that spreads the table over many pages (now and then an overflow chain)."""
    n = r.choice([0, 10, 100, 400, 900, 900, 3000])
    return f"{k}-" + chr(97 + k % 26) * n


def w_insert(r, s, who):
    k, g, v, pid = r.randint(1, ITEM_IDS), r.randint(0, GROUPS), r.randint(-10, 50), r.choice([None, r.randint(1, PARENT_IDS)])
    pad = pad_text(r, k)

    def apply(st):
        bad_parent = pid is not None and pid not in st.parents
        if k in st.items:  # with a missing parent too, either check may come first
            raise Refused("IntegrityError", "" if bad_parent else "duplicate")
        if bad_parent:
            raise Refused("IntegrityError", "FOREIGN KEY")
        st.items[k] = [g, v, pid, pad] + [d for _, d in st.extras]
    return "INSERT INTO item (id, grp, val, pid, pad) VALUES ($1, $2, $3, $4, $5)", [k, g, v, pid, pad], apply


def w_upsert(r, s, who):
    k, g, v = r.randint(1, ITEM_IDS), r.randint(0, GROUPS), r.randint(-10, 50)
    pid = r.choice([None] + sorted(s.parents))
    pad = pad_text(r, k)

    def apply(st):
        if k in st.items:
            st.items[k][0], st.items[k][1] = g, v
        elif pid is not None and pid not in st.parents:
            raise Refused("IntegrityError", "FOREIGN KEY")
        else:
            st.items[k] = [g, v, pid, pad] + [d for _, d in st.extras]
    return ("INSERT INTO item (id, grp, val, pid, pad) VALUES ($1, $2, $3, $4, $5) "
            "ON CONFLICT (id) DO UPDATE SET val = excluded.val, grp = excluded.grp", [k, g, v, pid, pad], apply)


def w_set(r, s, who):
    k, v = r.randint(1, ITEM_IDS), r.randint(-10, 50)

    def apply(st):
        if k in st.items:
            st.items[k][1] = v
    return "UPDATE item SET val = $1 WHERE id = $2", [v, k], apply


def w_add(r, s, who):
    d, g = r.randint(-5, 5), r.randint(0, GROUPS)

    def apply(st):
        for i in st.items.values():
            if i[0] == g:
                i[1] += d
    return "UPDATE item SET val = val + $1 WHERE grp = $2", [d, g], apply


def w_repoint(r, s, who):
    k, pid = r.randint(1, ITEM_IDS), r.choice([None, r.randint(1, PARENT_IDS)])

    def apply(st):
        if k in st.items:
            if pid is not None and pid not in st.parents:
                raise Refused("IntegrityError", "FOREIGN KEY")
            st.items[k][2] = pid
    return "UPDATE item SET pid = $1 WHERE id = $2", [pid, k], apply


def w_delete(r, s, who):
    k = r.randint(1, ITEM_IDS)

    def apply(st):
        st.items.pop(k, None)
    return "DELETE FROM item WHERE id = $1", [k], apply


def w_delete_range(r, s, who):
    a = r.randint(1, ITEM_IDS)
    b = min(ITEM_IDS, a + r.randint(0, 4))

    def apply(st):
        for k in [k for k in st.items if a <= k <= b]:
            del st.items[k]
    return "DELETE FROM item WHERE id BETWEEN $1 AND $2", [a, b], apply


def w_move(r, s, who):
    """A key move: the row leaves its place in the key order."""
    k, to = r.randint(1, ITEM_IDS), r.randint(1, ITEM_IDS)

    def apply(st):
        if k in st.items and to != k:
            if to in st.items:
                raise Refused("IntegrityError", "duplicate")
            st.items[to] = st.items.pop(k)
    return "UPDATE item SET id = $1 WHERE id = $2", [to, k], apply


def w_bad_parents(r, s, who):
    """Rows of one group given a parent that is missing: refused after the first
    row changed (atomic as a statement; inside a transaction it must be rolled back)."""
    g, missing = r.randint(0, GROUPS), PARENT_IDS + 1

    def apply(st):
        rows = [i for i in st.items.values() if i[0] == g]
        if rows and missing not in st.parents:
            raise Refused("IntegrityError", "FOREIGN KEY")
        for i in rows:  # a TEMP item has no foreign key
            i[1] += 1
            i[2] = missing
    return "UPDATE item SET val = val + 1, pid = $1 WHERE grp = $2", [missing, g], apply


def w_copy(r, s, who):
    """INSERT ... SELECT of one group under new keys; refused whole when one key is taken."""
    g, shift = r.randint(0, GROUPS), r.choice([0, ITEM_IDS])

    def apply(st):
        rows = [(k + shift, list(i)) for k, i in st.items.items() if i[0] == g]
        if any(k in st.items for k, _ in rows):
            raise Refused("IntegrityError", "duplicate")
        for k, i in rows:
            st.items[k] = [i[0], i[1], None, "copy"] + [d for _, d in st.extras]
    return ("INSERT INTO item (id, grp, val, pid, pad) SELECT id + $1, grp, val, NULL, 'copy' FROM item "
            "WHERE grp = $2", [shift, g], apply)


def w_returning(r, s, who):
    """DELETE ... RETURNING over a key range, or UPDATE ... RETURNING of one group."""
    a = r.randint(1, 2 * ITEM_IDS)
    b, g, d = a + r.randint(0, 6), r.randint(0, GROUPS), r.randint(-3, 3)
    if r.random() < 0.5:
        def delete(st):
            gone = [(k, st.items.pop(k)[1]) for k in sorted(st.items) if a <= k <= b]
            return gone
        return "DELETE FROM item WHERE id BETWEEN $1 AND $2 RETURNING id, val", [a, b], delete

    def update(st):
        out = []
        for k, i in st.items.items():
            if i[0] == g:
                i[1] += d
                out.append((k, i[1]))
        return out
    return "UPDATE item SET val = val + $1 WHERE grp = $2 RETURNING id, val", [d, g], update


def w_parent(r, s, who):
    k = r.randint(1, PARENT_IDS)
    name = f"p{k}-{r.randint(0, 99)}"

    def apply(st):
        if k in st.parents:
            raise Refused("IntegrityError", "duplicate")
        st.parents[k] = name
    return "INSERT INTO parent (id, name) VALUES ($1, $2)", [k, name], apply


def w_unparent(r, s, who):
    k = r.randint(1, PARENT_IDS)

    def apply(st):
        if any(i[2] == k for i in st.items.values()):
            raise Refused("IntegrityError", "FOREIGN KEY")
        st.parents.pop(k, None)
    return "DELETE FROM parent WHERE id = $1", [k], apply


def w_rename(r, s, who):
    k, name = r.randint(1, PARENT_IDS), f"n{r.randint(0, 99)}"

    def apply(st):
        if k in st.parents:
            st.parents[k] = name
    return "UPDATE parent SET name = $1 WHERE id = $2", [name, k], apply


INDEXES = {"item_grp": "grp", "item_val": "val", "item_pid": "pid"}


def d_index(r, s, who):
    name = r.choice(sorted(INDEXES))
    if name in s.indexes and r.random() < 0.8:
        def drop(st):
            if name not in st.indexes:
                raise Refused("ProgrammingError", "not found")
            st.indexes.discard(name)
        return f"DROP INDEX {name}", None, drop

    def create(st):
        if name in st.indexes:
            raise Refused("ProgrammingError", "already exists")
        st.indexes.add(name)
    how = r.choice(["", "CONCURRENTLY "])  # outside a transaction: read on a snapshot, then written
    return f"CREATE INDEX {how}{name} ON item ({INDEXES[name]})", None, create


def d_column(r, s, who):
    """An added column, or one dropped: the columns after it move up, and a column
    added again later under the same name lands at another place."""
    have = [x for x, _ in s.extras]
    if have and r.random() < 0.35:
        name = r.choice(have + ["c9"])

        def drop(st):
            names = [x for x, _ in st.extras]
            if name not in names:
                raise Refused("ProgrammingError", f"column '{name}' not found")
            at = names.index(name)
            del st.extras[at]
            for i in st.items.values():
                del i[4 + at]
        return f"ALTER TABLE item DROP COLUMN {name}", None, drop
    missing = [n for n in range(1, EXTRA_COLUMNS + 1) if f"c{n}" not in have]
    n = r.choice(missing) if missing and r.random() < 0.9 else r.randint(1, EXTRA_COLUMNS)
    d = r.randint(0, 9)

    def apply(st):
        if f"c{n}" in [x for x, _ in st.extras]:
            raise Refused("ProgrammingError", f"duplicate column: c{n}")
        st.extras.append((f"c{n}", d))
        for i in st.items.values():
            i.append(d)
    return f"ALTER TABLE item ADD COLUMN c{n} INTEGER DEFAULT {d}", None, apply


MV_QUERY = "SELECT grp, count(*) AS n, sum(val) AS s FROM item GROUP BY grp"


def d_mv(r, s, who):
    what = r.choice(["create", "refresh", "refresh", "drop"])

    def apply(st):
        if what == "create":
            if st.mv is not None:
                raise Refused("NotSupportedError", "materialized view 'mv' already exists")
        elif st.mv is None:
            raise Refused("ProgrammingError", "not found")
        st.mv = None if what == "drop" else st.groups()
    sql = {"create": f"CREATE MATERIALIZED VIEW mv AS {MV_QUERY}", "refresh": "REFRESH MATERIALIZED VIEW mv",
           "drop": "DROP MATERIALIZED VIEW mv"}[what]
    return sql, None, apply


def d_truncate(r, s, who):
    def apply(st):
        st.items.clear()
    return "TRUNCATE item", None, apply


def d_view(r, s, who):
    if "v_big" in s.views and r.random() < 0.7:
        def drop(st):
            st.views.discard("v_big")
        return "DROP VIEW v_big", None, drop

    def create(st):
        if "v_big" in st.views:
            raise Refused("ProgrammingError", "view 'v_big' already exists")
        st.views.add("v_big")
    return "CREATE VIEW v_big AS SELECT id, val FROM item WHERE val > 20", None, create


SIDE_SHAPES = [("v",), ("w", "v"), ("v", "w", "x")]


def d_side(r, s, who):
    """The side table comes and goes, each time in another shape."""
    if s.side is not None and r.random() < 0.5:
        def drop(st):
            if st.side is None:
                raise Refused("ProgrammingError", "table 'side' not found")
            st.side = None
        return "DROP TABLE side", None, drop
    shape = r.choice(SIDE_SHAPES)

    def create(st):
        if st.side is not None:
            raise Refused("ProgrammingError", "table 'side' already exists")
        st.side = (shape, {})
    cols = ", ".join(f"{c} INTEGER" for c in shape)
    return f"CREATE TABLE side (id INTEGER PRIMARY KEY, {cols})", None, create


def w_side(r, s, who):
    """One text for every shape: it names only id and v."""
    k, v = r.randint(1, 6), r.randint(0, 99)

    def apply(st):
        if st.side is None:
            raise Refused("ProgrammingError", "table 'side' not found")
        shape, rows = st.side
        if k in rows:
            rows[k][shape.index("v")] = v
        else:
            rows[k] = [v if c == "v" else None for c in shape]
    return "INSERT INTO side (id, v) VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET v = excluded.v", [k, v], apply


def t_create(r, s, who):
    def apply(st):
        if who in st.temps:
            raise Refused("ProgrammingError", "table 'tmp' already exists")
        st.temps[who] = {}
    return "CREATE TEMP TABLE tmp (id INTEGER PRIMARY KEY, v INTEGER)", None, apply


def t_put(r, s, who):
    k, v = r.randint(1, 5), r.randint(0, 9)

    def apply(st):
        _temp_of(st, who)[k] = v
    return "INSERT INTO tmp (id, v) VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET v = excluded.v", [k, v], apply


def t_drop(r, s, who):
    def apply(st):
        _temp_of(st, who)
        del st.temps[who]
    return "DROP TABLE tmp", None, apply


def t_shadow(r, s, who):
    """A TEMP table named item, hiding the stored one from this connection; or its drop."""
    if who in s.shadows:
        def drop(st):
            del st.shadows[who]
        return "DROP TABLE item", None, drop

    def create(st):
        st.shadows[who] = {}
    return "CREATE TEMP TABLE item (id INTEGER PRIMARY KEY, grp INTEGER, val INTEGER, pid INTEGER, pad TEXT)", \
        None, create


WRITES = [(w_insert, 6), (w_upsert, 4), (w_set, 4), (w_add, 3), (w_repoint, 2), (w_delete, 3), (w_delete_range, 2),
          (w_parent, 3), (w_unparent, 2), (w_rename, 1), (d_index, 2), (d_column, 1.5), (d_mv, 2), (d_truncate, 0.3),
          (d_view, 1), (t_create, 1), (t_put, 2), (t_drop, 0.5), (d_side, 1), (w_side, 2), (t_shadow, 0.4),
          (w_move, 1), (w_bad_parents, 0.5), (w_copy, 0.7), (w_returning, 1.5)]
# Refused after they changed rows: inside a transaction the refusal leaves it to be rolled back.
POISONING = {w_unparent, w_bad_parents, w_move, w_copy}
POISONING_TEXTS = ("DELETE FROM parent", "UPDATE item SET val = val + 1, pid", "UPDATE item SET id", "INSERT INTO item (id, grp, val, pid, pad) SELECT")
POISONED = Refused("OperationalError", "write transaction cannot be committed because an earlier mutation failed")
ITEM_WRITES = {w_insert, w_upsert, w_set, w_add, w_repoint, w_delete, w_delete_range, d_truncate, w_move, w_copy,
               w_returning, w_bad_parents}
# Not run by a connection whose TEMP item hides the stored one: DDL on item, and what reads item into stored state.
HIDDEN_BY_SHADOW = {d_index, d_column, d_mv}


# ---- the threads -------------------------------------------------------------

class Handle:
    """A connection as the coordinator drives it: `call(job)` runs a job where the
    connection lives and returns ("ok", result) or ("err", (class name, message))."""

    mod = None
    conn = None
    db = None

    def call(self, job):
        raise NotImplementedError

    def reopen(self):
        """Ends the connection and opens a new one over the same database."""
        def job():
            self.mod.close(self.conn)
            self.conn = self.mod.connection(self.db)
        return self.call(job)

    def run(self, sql, params=None, query=False):
        def job():
            out = self.mod.run(self.conn, sql, params, query)
            return (out.columns, out.rows) if hasattr(out, "columns") else out
        return self.call(job)


class Worker(Handle):
    """One thread, owning one connection unless `db` is None; runs the calls handed to it."""

    def __init__(self, mod, db):
        self.mod = mod
        self.inbox: queue.Queue = queue.Queue()
        self.outbox: queue.Queue = queue.Queue()
        self.db = db
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()
        self.call(lambda: None)

    def loop(self):
        if self.db is not None:
            self.conn = self.mod.connection(self.db)
        while True:
            job = self.inbox.get()
            if job is None:
                if self.conn is not None:
                    self.mod.close(self.conn)
                self.conn = None
                self.outbox.put(("ok", None))
                return
            try:
                self.outbox.put(("ok", job()))
            except Exception as e:  # noqa: BLE001 - every engine error is an answer
                self.outbox.put(("err", (type(e).__name__, str(e))))

    def call(self, job):
        self.inbox.put(job)
        return self.outbox.get()

    def stop(self):
        self.call(None)
        self.db = None


class Roaming(Handle):
    """A connection pinned to no thread: each call runs on a thread of `pool` that
    the seed picks, so connections meet each other's thread-local state."""

    def __init__(self, mod, db, pool, rng):
        self.mod, self.db, self.pool, self.rng = mod, db, pool, rng
        self.conn = self.call(lambda: mod.connection(db))[1]

    def call(self, job):
        return self.rng.choice(self.pool).call(job)

    def stop(self):
        self.call(lambda: self.mod.close(self.conn))
        self.conn = self.db = None


OK = object()  # any success


class Returning:
    """What a write with RETURNING must hand back, in any order."""

    def __init__(self, rows):
        self.rows = rows

    def __repr__(self):
        return f"Returning({self.rows!r})"


def short(text, limit=300):
    return text if len(text) <= limit else text[:limit] + f"... ({len(text)} chars)"


class Mismatch(Exception):
    pass


class Interleaved:
    """One seed of the interleaved mode."""

    def __init__(self, mod, seed, steps, threads, folder):
        self.mod, self.seed, self.steps = mod, seed, steps
        self.r = random.Random(seed)
        self.nthreads = self.r.randint(*threads)
        self.path = os.path.join(folder, f"conns-{seed}.db")
        self.cache = self.r.choice([16, 64, 256])
        self.sync = self.r.choice(["off", "off", "normal", "full"])
        self.secure_delete = self.r.random() < 0.3  # freed pages zeroed once no snapshot can read them
        # One seed in three runs its connections on one or two shared threads instead of one each.
        self.roaming = self.r.random() < 1 / 3
        self.log: list[str] = []
        self.committed = State()
        self.version = 0
        self.writer: int | None = None
        self.txn: list = []  # per thread: None, ("rw", State, savepoints) or ("ro", State)

    def expect(self, who, label, got, want):
        """Compares an answer with the model's: `want` is rows, (columns, rows), None/int or a Refused."""
        if isinstance(want, Refused):
            ok = got[0] == "err" and got[1][0] == want.kind and want.text in got[1][1]
        elif got[0] == "err":
            ok = False
        elif want is OK:
            ok = True
        elif isinstance(want, Returning):  # the rows of RETURNING, in any order
            ok = isinstance(got[1], tuple) and sorted(got[1][1]) == sorted(want.rows)
        else:
            ok = got[1] == want
        shown = got[1] if got[0] == "ok" else got[1][0] + ": " + got[1][1]
        self.log.append(f"  t{who} {short(label)} -> {short(repr(shown))}")
        if not ok:
            shown = f"{want.kind} ~ {want.text!r}" if isinstance(want, Refused) else repr(want)
            raise Mismatch(f"seed {self.seed}: t{who} {label}\n  got  {got[1]!r}\n  want {shown}")

    def view(self, i):
        t = self.txn[i]
        return self.committed if t is None else t[1]

    def step_read(self, w, i):
        r = self.r
        name = r.choice(READS)[0]
        params = READ_BY_NAME[name][2](r)
        sql, bound = read_sql(name, params)
        state = self.view(i).seen_by(i)
        try:
            rows = READ_BY_NAME[name][3](state, params, i) if name != "zone" else zone_rows(self.zone[i], params)
            want = rows
        except Refused as e:
            want = e
        if self.poisoned[i]:
            want = POISONED
        how = r.random()
        if how < 0.15 and bound:
            text = literal_text(sql, bound)
            got = w.run(text, None, True)
            label = text
        else:
            got = w.run(sql, bound, how < 0.6)
            label = f"{sql} {bound}"
        if got[0] == "ok" and isinstance(got[1], tuple):
            columns, rows = got[1]
            if name == "star" and columns != state.columns():
                self.expect(i, label + " (columns)", ("ok", columns), state.columns())
            got = ("ok", rows)
        self.expect(i, label, got, want)

    def pick_write(self, state, allow_refusal, who):
        """A write, the state after it, and its predicted refusal. Inside a write
        transaction a refusal that leaves it unusable (a parent deleted under its
        children) is not picked."""
        shadowed = who in state.shadows
        for _ in range(50):
            make = self.r.choices([w for w, _ in WRITES], [n for _, n in WRITES])[0]
            if shadowed and make in HIDDEN_BY_SHADOW:
                continue
            sql, params, apply = make(self.r, state.seen_by(who) if make in ITEM_WRITES else state, who)
            trial = state.clone()
            try:
                returned = apply(trial.seen_by(who) if make in ITEM_WRITES else trial)
                return sql, params, trial, OK if returned is None else Returning(returned)
            except Refused as e:
                if allow_refusal or make not in POISONING:
                    return sql, params, state, e
        return None

    def step_write(self, w, i):
        t = self.txn[i]
        if t is None:
            picked = self.pick_write(self.committed, True, i)
            sql, params, after, want = picked
            refused = want if isinstance(want, Refused) else None
            if self.writer is not None:
                refused = Refused("ProgrammingError", BUSY)
            if params and self.r.random() < 0.3:  # as a literal text: an INSERT becomes a template
                sql, params = literal_text(sql, params), None
            got = w.run(sql, params)
            label = f"{sql} {params}"
            if refused is not None:
                self.expect(i, label, got, refused)
                return
            self.expect(i, label, got, want)
            self.committed = after
            self.version += 1
            return
        if t[0] != "rw":
            sql, params, _, _ = self.pick_write(t[1], True, i)
            got = w.run(sql, params)
            return self.expect(i, f"{sql} {params}", got, Refused("NotSupportedError", "read-only transaction"))
        # Now and then a write refused after it changed rows: the transaction is then
        # refused everything until ROLLBACK, or ROLLBACK TO a savepoint from before.
        picked = self.pick_write(t[1], self.r.random() < 0.3, i)
        if picked is None:
            return
        sql, params, after, want = picked
        if self.poisoned[i]:
            after, want = t[1], POISONED
        got = w.run(sql, params)
        self.expect(i, f"{sql} {params}", got, want)
        self.txn[i] = ("rw", after, t[2])
        if isinstance(want, Refused) and not self.poisoned[i] and any(sql.startswith(p) for p in POISONING_TEXTS):
            # Whether rows changed before the refusal (a row of an INSERT ... SELECT written
            # before the duplicate, say) is the engine's order: a probe shows which it was,
            # and either way nothing of the statement may be seen.
            got = w.run("SELECT count(*) FROM parent", None, True)
            self.poisoned[i] = got[0] == "err"
            if not self.poisoned[i]:
                got = ("ok", got[1][1])  # the rows
            self.expect(i, "SELECT count(*) FROM parent (after the refusal)", got,
                        POISONED if self.poisoned[i] else [(len(t[1].parents),)])

    def step_txn(self, w, i):
        r = self.r
        t = self.txn[i]
        if t is None:
            if r.random() < 0.25:
                self.expect(i, "BEGIN READ ONLY", w.run("BEGIN READ ONLY"), None)
                self.txn[i] = ("ro", self.committed)
                self.zone_at_begin[i] = self.zone[i]
                return
            got = w.run("BEGIN")
            if self.writer is not None:
                self.expect(i, "BEGIN", got, Refused("ProgrammingError", BUSY))
                return
            self.expect(i, "BEGIN", got, None)
            self.txn[i] = ("rw", self.committed.clone(), [])
            self.zone_at_begin[i] = self.zone[i]
            self.writer = i
            return
        if t[0] == "ro":
            word = r.choice(["COMMIT", "ROLLBACK"])
            self.expect(i, word, w.run(word), None)
            self.txn[i] = None
            if word == "ROLLBACK":  # the session's time zone as it was at BEGIN
                self.zone[i] = self.zone_at_begin[i]
            return
        _, state, saves = t
        x = r.random()
        if x < 0.25:
            name = f"s{r.randint(1, 3)}"
            self.expect(i, f"SAVEPOINT {name}", w.run(f"SAVEPOINT {name}"), None)
            saves.append((name, state.clone(), self.zone[i], self.poisoned[i]))
        elif x < 0.5 and saves:
            name = r.choice(saves)[0]
            at = max(n for n, saved in enumerate(saves) if saved[0] == name)
            if r.random() < 0.5:
                self.expect(i, f"ROLLBACK TO SAVEPOINT {name}", w.run(f"ROLLBACK TO SAVEPOINT {name}"), None)
                del saves[at + 1:]
                self.txn[i] = ("rw", saves[at][1].clone(), saves)
                self.zone[i], self.poisoned[i] = saves[at][2], saves[at][3]
            else:
                self.expect(i, f"RELEASE SAVEPOINT {name}", w.run(f"RELEASE SAVEPOINT {name}"), None)
                del saves[at:]
        elif x < 0.75 and self.poisoned[i]:  # the commit refuses; nothing reaches the file
            self.expect(i, "COMMIT", w.run("COMMIT"), POISONED)
            self.txn[i], self.writer, self.poisoned[i] = None, None, False
            self.zone[i] = self.zone_at_begin[i]
        elif x < 0.75:
            self.expect(i, "COMMIT", w.run("COMMIT"), None)
            self.committed = state
            self.version += 1
            self.txn[i], self.writer = None, None
        else:
            self.expect(i, "ROLLBACK", w.run("ROLLBACK"), None)
            self.txn[i], self.writer, self.poisoned[i] = None, None, False
            self.zone[i] = self.zone_at_begin[i]

    def step_zone(self, w, i):
        """SET TIME ZONE: the connection's own session setting, undone by ROLLBACK and
        by ROLLBACK TO a savepoint taken before it."""
        zone = self.r.choice(sorted(ZONES))
        got = w.run(f"SET TIME ZONE '{zone}'")
        self.expect(i, f"SET TIME ZONE '{zone}'", got, POISONED if self.poisoned[i] else None)
        if not self.poisoned[i]:
            self.zone[i] = zone

    def step_reconnect(self, w, i):
        """Ends the thread's connection (abandoning its transaction, queueing its TEMP
        table's drop) and opens a new one."""
        t = self.txn[i]
        self.expect(i, "reconnect", w.reopen(), None)
        if t is not None and t[0] == "rw":
            self.writer = None
        self.txn[i] = None
        self.zone[i], self.poisoned[i] = "UTC", False
        # Its TEMP tables are gone for good, also from the writer's transaction that began before.
        self.committed = self.committed.clone()
        self.committed.forget(i)
        for t in self.txn:
            if t is not None and t[0] == "rw":
                for state in [t[1]] + [saved[1] for saved in t[2]]:
                    state.forget(i)

    def setup(self, w):
        for sql in ["CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT)",
                    "CREATE TABLE item (id INTEGER PRIMARY KEY, grp INTEGER, val INTEGER, "
                    "pid INTEGER REFERENCES parent(id), pad TEXT)"]:
            self.expect(0, sql, w.run(sql), None)

    def run(self) -> str | None:
        db = self.mod.open_database(self.path, "k", self.cache, self.sync, self.secure_delete)
        if self.roaming:
            pool = [Worker(self.mod, None) for _ in range(self.r.randint(1, 2))]
            workers = [Roaming(self.mod, db, pool, self.r) for _ in range(self.nthreads)]
        else:
            pool, workers = [], [Worker(self.mod, db) for _ in range(self.nthreads)]
        self.txn = [None] * self.nthreads
        self.zone = ["UTC"] * self.nthreads
        self.zone_at_begin = ["UTC"] * self.nthreads
        self.poisoned = [False] * self.nthreads
        self.log.append(f"seed {self.seed}: {self.nthreads} connections"
                        f"{' on roaming threads' if self.roaming else ''}, cache {self.cache} pages, "
                        f"sync {self.sync}{', secure delete' if self.secure_delete else ''}")
        try:
            self.setup(workers[0])
            for n in range(self.steps):
                # A thread in a transaction tends to go on with it.
                busy = [i for i, t in enumerate(self.txn) if t is not None]
                i = self.r.choice(busy) if busy and self.r.random() < 0.5 else self.r.randrange(self.nthreads)
                x = self.r.random()
                self.log.append(f"step {n}:")
                if x < 0.45:
                    self.step_read(workers[i], i)
                elif x < 0.8:
                    self.step_write(workers[i], i)
                elif x < 0.96:
                    self.step_txn(workers[i], i)
                elif x < 0.98:
                    self.step_zone(workers[i], i)
                else:
                    self.step_reconnect(workers[i], i)
        except Mismatch as e:
            return str(e) + "\n" + "\n".join(self.log[-int(os.environ.get("CONNS_TAIL", "60")):])
        finally:
            for worker in workers + pool:
                worker.stop()
            del db, workers, worker, pool  # the last reference to the database: the file closes
        return self.reopened()

    def reopened(self) -> str | None:
        """The file, closed and opened again through the public module, holds the
        last commit: every read shape agrees with it and the integrity check passes."""
        import viduvurar

        self.log.append("closed; opened again:")
        db = viduvurar.connect(self.path, key="k")
        try:
            state = self.committed
            for name, sql, make, expected in READS:
                if name.startswith("temp") or name == "zone":
                    continue
                for _ in range(3):
                    params = make(self.r)
                    text, bound = read_sql(name, params)
                    try:
                        want = expected(state, params, None)
                    except Refused as e:
                        want = e
                    try:
                        got = ("ok", db.query(text, bound).rows)
                    except viduvurar.ReduvezError as e:
                        got = ("err", (type(e).__name__, str(e)))
                    self.expect("-", f"{text} {bound}", got, want)
            self.expect("-", "columns", ("ok", db.query("SELECT * FROM item").columns), state.columns())
            report = db.integrity_check()
            self.expect("-", "integrity_check", ("ok", report["ok"]), True)
            return None
        except Mismatch as e:
            return str(e) + "\n" + "\n".join(self.log[-int(os.environ.get("CONNS_TAIL", "60")):])
        finally:
            db.close()


def run_seed(mod, seed, steps=400, threads=(2, 4), folder=None):
    """One interleaved seed: None, or the text of the first disagreement."""
    with tempfile.TemporaryDirectory() as tmp:
        return Interleaved(mod, seed, steps, threads, folder or tmp).run()

# ---- free mode ---------------------------------------------------------------

ACCOUNTS = 20
TOTAL = 100 * ACCOUNTS
BIG_ROWS = 3000  # about 300 leaf pages: plain aggregates over it scan in parallel


class Free:
    """One seed of the free mode: the threads run at once; invariants only."""

    def __init__(self, mod, seed, seconds, threads, folder):
        self.mod, self.seed, self.seconds = mod, seed, seconds
        r = random.Random(seed)
        self.nthreads = r.randint(*threads)
        self.cache = r.choice([16, 64, 256])
        self.seeds = [r.randrange(1 << 30) for _ in range(self.nthreads)]
        self.secure_delete = r.random() < 0.5
        self.path = os.path.join(folder, f"free-{seed}.db")
        self.problems: list[str] = []
        self.counts = {"commits": 0, "busy": 0, "reads": 0, "backups": 0}
        self.db = None
        self.lock = threading.Lock()

    def fail(self, who, text):
        with self.lock:
            self.problems.append(f"seed {self.seed} (free): t{who} {text}")

    def count(self, what):
        with self.lock:
            self.counts[what] += 1

    def setup(self, conn):
        run = self.mod.run
        run(conn, "CREATE TABLE acct (id INTEGER PRIMARY KEY, bal INTEGER, grp INTEGER)")
        run(conn, "CREATE TABLE pairs (id INTEGER PRIMARY KEY, v INTEGER, pad TEXT)")
        run(conn, "CREATE TABLE meta (k INTEGER PRIMARY KEY, n INTEGER)")
        run(conn, "INSERT INTO meta (k, n) VALUES (1, 0)")
        for i in range(1, ACCOUNTS + 1):
            run(conn, "INSERT INTO acct (id, bal, grp) VALUES ($1, 100, $2)", [i, i % 4])
        run(conn, "CREATE MATERIALIZED VIEW mv AS SELECT count(*) AS n, sum(bal) AS total FROM acct")
        run(conn, "CREATE TABLE big (id INTEGER PRIMARY KEY, v INTEGER, pad TEXT)")
        run(conn, "BEGIN")
        for i in range(1, BIG_ROWS + 1):
            run(conn, "INSERT INTO big (id, v, pad) VALUES ($1, 0, $2)", [i, "b" * 700])
        run(conn, "COMMIT")
        run(conn, "CREATE UNIQUE INDEX mv_n ON mv (n)")
        run(conn, "CREATE MATERIALIZED VIEW mvb AS SELECT count(*) AS n, sum(v) AS s FROM big")
        run(conn, "CREATE UNIQUE INDEX mvb_n ON mvb (n)")

    # A writer's transactions; each keeps every invariant at its commit.
    def write(self, r, conn, who):
        run = self.mod.run
        x = r.random()
        if x < 0.1:
            name = r.choice(["acct_bal", "acct_grp"])
            col = name.split("_")[1]
            text = r.choice([f"CREATE INDEX {name} ON acct ({col})", f"DROP INDEX {name}"])
            return self.ddl(conn, text)
        if x < 0.15:
            return self.ddl(conn, r.choice(["REFRESH MATERIALIZED VIEW mv", "REFRESH MATERIALIZED VIEW CONCURRENTLY mv",
                                            "REFRESH MATERIALIZED VIEW CONCURRENTLY mvb",
                                            "CREATE INDEX CONCURRENTLY big_v ON big (v)", "DROP INDEX big_v"]))
        if x < 0.17:
            table = r.choice(["pairs", "acct"])
            return self.ddl(conn, f"ALTER TABLE {table} ADD COLUMN c{r.randrange(1 << 20)} INTEGER DEFAULT 1")
        if x < 0.2:  # a table that comes and goes under the readers, in two shapes
            return self.ddl(conn, r.choice(["DROP TABLE side", "CREATE TABLE side (id INTEGER PRIMARY KEY, v INTEGER)",
                                            "CREATE TABLE side (id INTEGER PRIMARY KEY, w TEXT, v INTEGER)"]))
        if x < 0.23:  # the pairs replaced wholesale inside one transaction
            with self.transaction(conn):
                run(conn, r.choice(["TRUNCATE pairs", "DELETE FROM pairs"]))
                for k in r.sample(range(200), 3):
                    run(conn, "INSERT INTO pairs (id, v, pad) VALUES ($1, $2, ''), ($3, $4, '')",
                        [2 * k, k, 2 * k + 1, -k])
                run(conn, "UPDATE meta SET n = n + 1 WHERE k = 1")
            return True
        if x < 0.3:  # moves within the big table, now and then growing or shrinking a row
            a, b, amount = r.randint(1, BIG_ROWS), r.randint(1, BIG_ROWS), r.randint(1, 9)
            with self.transaction(conn):
                run(conn, "UPDATE big SET v = v + $1 WHERE id = $2", [amount, a])
                run(conn, "UPDATE big SET v = v - $1 WHERE id = $2", [amount, b])
                if r.random() < 0.3:
                    run(conn, "UPDATE big SET pad = $1 WHERE id = $2", ["b" * r.choice([10, 700, 2500]), a])
            return True
        if x < 0.31:  # the whole-file check and a backup beside the writers
            if r.random() < 0.5:
                findings = self.mod.integrity_check(self.db)
                if findings:
                    self.fail(who, f"integrity check: {findings} findings")
            else:
                dest = f"{self.path}.backup{who}"
                for leftover in glob.glob(dest + "*"):
                    os.remove(leftover)
                self.mod.backup(self.db, dest)
                self.count("backups")
            return True
        if x < 0.32:
            run(conn, "INSERT INTO side (id, v) VALUES ($1, 1) ON CONFLICT (id) DO UPDATE SET v = side.v + 1",
                [r.randint(1, 5)]) if self.side_exists(conn) else None
            return True
        if x < 0.4:  # one statement, its own transaction
            a, b, amount = r.randint(1, ACCOUNTS), r.randint(1, ACCOUNTS), r.randint(1, 30)
            run(conn, "UPDATE acct SET bal = CASE WHEN id = $1 THEN bal - $3 ELSE bal + $3 END "
                      "WHERE id = $1 OR id = $2", [a, b, amount] if a != b else [a, a, 0])
            return True
        with self.transaction(conn):
            if x < 0.65:
                a, b, amount = r.sample(range(1, ACCOUNTS + 1), 2) + [r.randint(1, 30)]
                run(conn, "UPDATE acct SET bal = bal - $1 WHERE id = $2", [amount, a])
                if r.random() < 0.3:
                    run(conn, "SAVEPOINT s")
                    run(conn, "UPDATE acct SET bal = bal * 2 WHERE grp = $1", [r.randrange(4)])
                    run(conn, "ROLLBACK TO SAVEPOINT s")
                run(conn, "UPDATE acct SET bal = bal + $1 WHERE id = $2", [amount, b])
            elif x < 0.85:
                k, v = r.randrange(200), r.randint(-50, 50)
                pad = "p" * r.choice([0, 300, 1500])
                run(conn, "INSERT INTO pairs (id, v, pad) VALUES ($1, $2, $3) ON CONFLICT (id) DO NOTHING",
                    [2 * k, v, pad])
                run(conn, "INSERT INTO pairs (id, v, pad) VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE "
                          "SET v = excluded.v", [2 * k + 1, -v, pad])
                run(conn, "UPDATE pairs SET v = $2 WHERE id = $1", [2 * k, v])
            else:
                k = r.randrange(200)
                run(conn, "DELETE FROM pairs WHERE id BETWEEN $1 AND $2", [2 * k, 2 * k + 1])
            run(conn, "UPDATE meta SET n = n + 1 WHERE k = 1")
            if r.random() < 0.15:
                run(conn, "ROLLBACK")
        return True

    @contextlib.contextmanager
    def transaction(self, conn):
        """BEGIN, the body, then COMMIT unless the body ended the transaction;
        a failure rolls back and goes on up."""
        self.mod.run(conn, "BEGIN")
        try:
            yield
        except BaseException:
            if self.mod.in_transaction(conn):
                self.mod.run(conn, "ROLLBACK")
            raise
        if self.mod.in_transaction(conn):
            self.mod.run(conn, "COMMIT")
            self.count("commits")

    def side_exists(self, conn):
        return bool(self.mod.run(conn, "SELECT count(*) FROM information_schema.tables WHERE table_name = 'side'",
                                 None, True).rows[0][0])

    def ddl(self, conn, text):
        try:
            self.mod.run(conn, text)
        except Exception as e:  # noqa: BLE001
            # Creating an index that is there, or dropping one that is not: the schema moved under us.
            if "already exists" not in str(e) and "not found" not in str(e):
                raise
        return True

    # A reader's checks of one committed state.
    def check_state(self, conn, who, last_n, snapshot):
        """`snapshot`: inside a read-only transaction, where all statements read one commit."""
        q = lambda sql, p=None: self.mod.run(conn, sql, p, True).rows  # noqa: E731
        got = {}
        got["acct"] = q("SELECT count(*), sum(bal) FROM acct")
        if got["acct"] != [(ACCOUNTS, TOTAL)]:
            self.fail(who, f"accounts {got['acct']} != {(ACCOUNTS, TOTAL)}")
        groups = q("SELECT grp, sum(bal) FROM acct GROUP BY grp ORDER BY grp")
        if sum(t for _, t in groups) != TOTAL:
            self.fail(who, f"group totals {groups}")
        top = q("SELECT id, bal FROM acct ORDER BY bal DESC, id LIMIT 5")
        got["top"] = top
        by_group = [q("SELECT count(*) FROM acct WHERE grp = $1", [g])[0][0] for g in range(4)]
        if snapshot and by_group != [ACCOUNTS // 4 + (1 if g < ACCOUNTS % 4 else 0) for g in range(4)]:
            self.fail(who, f"accounts per group {by_group}")
        low = q("SELECT id, bal FROM acct WHERE bal >= $1 ORDER BY bal, id LIMIT 3", [0])
        if len(low) != 3:
            self.fail(who, f"lowest balances {low}")
        star = q("SELECT * FROM acct WHERE id = $1", [1])
        if len(star) != 1 or star[0][0] != 1:
            self.fail(who, f"SELECT * of account 1: {star}")
        try:
            got["side"] = q("SELECT * FROM side ORDER BY id")
        except Exception as e:  # noqa: BLE001 - it comes and goes
            if "table 'side' not found" not in str(e):
                raise
            got["side"] = None
        rows = q("SELECT id, v FROM pairs ORDER BY id")
        pairs = dict(rows)
        if any(k ^ 1 not in pairs or pairs[k] != -pairs[k ^ 1] for k in pairs):
            self.fail(who, f"half a pair: {rows}")
        agg = q("SELECT count(*), sum(v) FROM pairs")
        if agg[0][0] % 2 or agg[0][1] not in (0, None):
            self.fail(who, f"pairs count/sum {agg}")
        if snapshot and agg != [(len(rows), sum(pairs.values()) if rows else None)]:
            self.fail(who, f"pairs count/sum {agg} against the rows {len(rows)}")
        got["pairs"] = rows
        big = q("SELECT count(*), sum(v) FROM big")
        if big != [(BIG_ROWS, 0)]:
            self.fail(who, f"big table count/sum {big}")
        got["big"] = big
        if q("SELECT * FROM mvb") != [(BIG_ROWS, 0)]:
            self.fail(who, f"materialized view over the big table {q('SELECT * FROM mvb')}")
        if snapshot:  # the ranges through big_v when it is there
            up = q("SELECT count(*), sum(v) FROM big WHERE v > 0")[0]
            down = q("SELECT count(*), sum(v) FROM big WHERE v < 0")[0]
            zero = q("SELECT count(*) FROM big WHERE v = $1", [0])[0][0]
            if up[0] + down[0] + zero != BIG_ROWS or (up[1] or 0) + (down[1] or 0) != 0:
                self.fail(who, f"big table by ranges: above {up}, below {down}, zero {zero}")
        mv = q("SELECT * FROM mv")
        if mv != [(ACCOUNTS, TOTAL)]:
            self.fail(who, f"materialized view {mv}")
        n = q("SELECT n FROM meta WHERE k = 1")[0][0]
        if n < last_n:
            self.fail(who, f"commit counter went back from {last_n} to {n}")
        got["n"] = n
        return got

    def read(self, r, conn, who, last_n):
        if r.random() < 0.4:
            self.mod.run(conn, "BEGIN READ ONLY")
            try:
                first = self.check_state(conn, who, last_n, True)
                # Now and then the snapshot is held while the writers commit many times over
                # (the pages it reads must not be reused under it).
                time.sleep(r.random() * (0.3 if r.random() < 0.05 else 0.002))
                second = self.check_state(conn, who, last_n, True)
                if first != second:
                    self.fail(who, f"a read-only transaction read two states: {first} then {second}")
            finally:
                self.mod.run(conn, "COMMIT")
        else:
            first = self.check_state(conn, who, last_n, False)
        self.count("reads")
        return first["n"]

    def temp(self, r, conn, who, rows):
        """The connection's own TEMP table: made, written and read back. `rows` is
        what it holds, None before it is made; changed as each statement succeeds."""
        run = self.mod.run
        if rows.get("made") is None:
            run(conn, "CREATE TEMP TABLE tmp (id INTEGER PRIMARY KEY, v INTEGER)")
            rows["made"] = {}
        k, v = r.randint(1, 5), r.randint(0, 9)
        run(conn, "INSERT INTO tmp (id, v) VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET v = excluded.v", [k, v])
        rows["made"][k] = v
        got = run(conn, "SELECT id, v FROM tmp ORDER BY id", None, True).rows
        if got != sorted(rows["made"].items()):
            self.fail(who, f"own TEMP table {got} != {sorted(rows['made'].items())}")

    def connect(self, db):
        """A new connection; opening one may meet the busy writer (a queued TEMP drop to run)."""
        while True:
            try:
                return self.mod.connection(db)
            except Exception as e:  # noqa: BLE001
                if BUSY not in str(e):
                    raise
                self.count("busy")

    def thread(self, who, db, start, deadline):
        r = random.Random(self.seeds[who])
        conn = self.connect(db)
        last_n, temp_rows = 0, {}
        start.wait()
        try:
            while time.monotonic() < deadline and not self.problems:
                try:
                    x = r.random()
                    if x < 0.02:  # a new connection; the old one's TEMP table is queued for its drop
                        self.mod.close(conn)
                        conn, temp_rows = self.connect(db), {}
                    elif x < 0.06:
                        self.temp(r, conn, who, temp_rows)
                    elif x < 0.53:
                        self.write(r, conn, who)
                    else:
                        last_n = self.read(r, conn, who, last_n)
                except Exception as e:  # noqa: BLE001
                    if BUSY in str(e) and type(e).__name__ == "ProgrammingError":
                        self.count("busy")
                        continue
                    self.fail(who, f"{type(e).__name__}: {e}")
        finally:
            self.mod.close(conn)

    def check_backups(self):
        """Each thread's last backup holds one whole commit: the invariants hold there too."""
        import viduvurar

        for who in range(self.nthreads):
            dest = f"{self.path}.backup{who}"
            if not os.path.exists(dest):
                continue
            db = viduvurar.connect(dest, key="k")
            try:
                q = lambda sql: db.query(sql).rows  # noqa: E731
                if q("SELECT count(*), sum(bal) FROM acct") != [(ACCOUNTS, TOTAL)]:
                    self.fail(who, f"backup accounts {q('SELECT count(*), sum(bal) FROM acct')}")
                if q("SELECT count(*), sum(v) FROM big") != [(BIG_ROWS, 0)]:
                    self.fail(who, f"backup big table {q('SELECT count(*), sum(v) FROM big')}")
                pairs = dict(q("SELECT id, v FROM pairs"))
                if any(k ^ 1 not in pairs or pairs[k] != -pairs[k ^ 1] for k in pairs):
                    self.fail(who, "half a pair in the backup")
                if not db.integrity_check()["ok"]:
                    self.fail(who, "the backup fails its integrity check")
            finally:
                db.close()

    def run(self) -> str | None:
        db = self.db = self.mod.open_database(self.path, "k", self.cache, "off", self.secure_delete)
        setup = self.mod.connection(db)
        self.setup(setup)
        self.mod.close(setup)
        start = threading.Barrier(self.nthreads)
        deadline = time.monotonic() + self.seconds
        threads = [threading.Thread(target=self.thread, args=(i, db, start, deadline)) for i in range(self.nthreads)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        check = self.mod.connection(db)
        final = self.mod.run(check, "SELECT count(*), sum(bal) FROM acct", None, True).rows
        if final != [(ACCOUNTS, TOTAL)]:
            self.fail("-", f"final accounts {final}")
        # Every value of the big table found through big_v (when it is there) as often as it is stored.
        stored: dict[int, int] = {}
        for (v,) in self.mod.run(check, "SELECT v FROM big", None, True).rows:
            stored[v] = stored.get(v, 0) + 1
        for v, n in sorted(stored.items()):
            found = self.mod.run(check, "SELECT count(*) FROM big WHERE v = $1", [v], True).rows[0][0]
            if found != n:
                self.fail("-", f"big.v = {v}: {found} rows found, {n} stored")
                break
        self.mod.close(check)
        del db
        self.db = None
        self.check_backups()
        if self.problems:
            return "\n".join(self.problems[:10])
        return None


def run_free_seed(mod, seed, seconds=3.0, threads=(2, 4), folder=None):
    """One free-running seed: None, or the text of what broke."""
    with tempfile.TemporaryDirectory() as tmp:
        free = Free(mod, seed, seconds, threads, folder or tmp)
        problem = free.run()
        if os.environ.get("CONNS_VERBOSE"):
            print(f"seed {seed} (free): {free.nthreads} threads, cache {free.cache}"
                  f"{', secure delete' if free.secure_delete else ''}: {free.counts}", flush=True)
        return problem


def parse_range(text):
    a, b = text.split(":")
    return int(a), int(b)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", default="0:50", help="FROM:TO (TO excluded)")
    ap.add_argument("--steps", type=int, default=400, help="steps per seed (interleaved mode)")
    ap.add_argument("--threads", default="2:4", help="MIN:MAX threads per seed")
    ap.add_argument("--free", action="store_true", help="real parallelism, invariants only")
    ap.add_argument("--seconds", type=float, default=3.0, help="run time per seed (free mode)")
    ap.add_argument("--max", type=int, default=5, help="stop after this many failing seeds")
    args = ap.parse_args(argv)
    mod = load_module()
    first, last = parse_range(args.seeds)
    threads = parse_range(args.threads)
    failures = 0
    for seed in range(first, last):
        if args.free:
            problem = run_free_seed(mod, seed, args.seconds, threads)
        else:
            problem = run_seed(mod, seed, args.steps, threads)
        if problem:
            failures += 1
            print(problem, flush=True)
            if failures >= args.max:
                break
    print(f"conns: {last - first} seeds, {failures} failing", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
