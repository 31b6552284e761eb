"""The model of tests/pgdiff/conns.py's interleaved mode: the database state
one connection must see (a commit, or a writer's own transaction), the read
shapes with what each must return from a state, and the writes with what
each does to a state or the refusal it must meet."""
from __future__ import annotations

import copy

BUSY = "a write transaction is already active"
ITEM_IDS = 120
PARENT_IDS = 8
GROUPS = 5
EXTRA_COLUMNS = 3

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
POISONING_TEXTS = ("DELETE FROM parent", "UPDATE item SET val = val + 1, pid", "UPDATE item SET id",
                   "INSERT INTO item (id, grp, val, pid, pad) SELECT")
POISONED = Refused("OperationalError", "write transaction cannot be committed because an earlier mutation failed")
ITEM_WRITES = {w_insert, w_upsert, w_set, w_add, w_repoint, w_delete, w_delete_range, d_truncate, w_move, w_copy,
               w_returning, w_bad_parents}
# Not run by a connection whose TEMP item hides the stored one: DDL on item, and what reads item into stored state.
HIDDEN_BY_SHADOW = {d_index, d_column, d_mv}


OK = object()  # any success


class Returning:
    """What a write with RETURNING must hand back, in any order."""

    def __init__(self, rows):
        self.rows = rows

    def __repr__(self):
        return f"Returning({self.rows!r})"
