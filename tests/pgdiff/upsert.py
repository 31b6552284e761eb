"""UNIQUE constraints, unique indexes and INSERT ... ON CONFLICT, on both engines.

One seed builds a table `t` with a random set of uniqueness rules: the primary
key, a UNIQUE column (an inline constraint, a named constraint or a unique
index), a two-column UNIQUE constraint (named or not, its columns in either
order), a partial unique index, a unique index on an expression, one over a
column and an expression, a unique index on a STORED generated column (or a
VIRTUAL one read through "excluded"), table and column CHECKs, a JSONB column
with a GIN index among the unique indexes in any order, a reference to a
parent `p` (perhaps checked at commit), a reference to itself, and a child
`ch` referencing both the key and the UNIQUE column of `t` with random
actions; row triggers, statement triggers (some reading transition tables)
and a trigger whose body upserts into `ctr`, all on `t`; beside it `k2` (a
two-column primary key and a named UNIQUE column), `ctr` (counters: the
single-descent upsert and its increment form), `big` (records past a page),
`nk` (keys equal under NOCASE and RTRIM), and `src`, a fixed source whose rows
collide with each other and with `t`.

The statements: INSERT ... ON CONFLICT with every target the table offers
(columns in any order and letter case, a partial index with its predicate,
ON CONSTRAINT, none) and targets no rule matches, DO NOTHING, DO UPDATE SET
with EXCLUDED values, the stored row's values (by table name, alias or bare
name), expressions, key changes of the stored row (the primary key, the
UNIQUE column, cascading into `ch` and from `p`), DO UPDATE ... WHERE,
RETURNING; multi-row VALUES, INSERT ... SELECT (from `src`, from `t` itself)
and bulk inserts of hundreds of generated rows whose rows collide with each
other and with rows on another unique rule than the target; upserts as
data-modifying WITH items; upserts that break NOT NULL, CHECK, references and
other unique rules; UPDATE statements that swap unique values (refused per
row), move keys into a free range, or set many rows to one value; DELETE;
unique indexes dropped and made again, columns added and dropped under stored
rows; each text of a few families (INSERT, UPDATE, DELETE) run many times
with fresh parameters (compiled plans); all of it also inside transactions
with savepoints. After every write the content of every table is compared
and an index answers a lookup, now and then after our file was closed and
opened again; at the end every small value is looked up through each index.
Some seeds run under a page cache of a few pages or with secure delete.

What the two engines do differently on purpose, kept out or spelled apart:
  - rows of one DO UPDATE statement that reach one stored row twice update it
    twice here, one row after another; PostgreSQL refuses the statement, so
    it then runs the rows one statement each (`Query.pg_row_by_row`). With
    statement triggers on `t` (which would fire once per statement there)
    such statements are kept to rows that cannot meet;
  - a partial unique index is a conflict target here by its columns alone;
    PostgreSQL wants its predicate written after them (`pg_sql`), which
    this engine's grammar has no place for; a target names its columns
    once (PostgreSQL takes a repeated column as one);
  - ON CONSTRAINT names an index here: only named UNIQUE constraints are
    used, never the primary key's name (not an index here);
  - a stored column named without a qualifier in DO UPDATE is the stored
    row's here and ambiguous in PostgreSQL, which gets it qualified;
  - subqueries in DO UPDATE and RETURNING are refused here; a SET list
    names each column once (a second assignment wins here, PostgreSQL
    refuses); VALUES rows give a value for every listed column (no DEFAULT);
  - AFTER row triggers and reference actions run as each row is written
    here and at the end of the statement in PostgreSQL: trigger bodies only
    append to `audit` (compared without its sequence number) or add to
    counters; no UPDATE trigger where a key change cascades within `t`, and
    no statement trigger on UPDATE where `t` is a child (a parent's action
    is a statement of its own there); BEFORE triggers do not read the
    generated column (PostgreSQL computes it after them); the update
    trigger on `ch` only where `ch` refers to `t` once (rows of one
    statement reaching a row of `ch` through both references run its two
    actions in the order the rows are visited, as for UPDATE below);
  - a row's own references are checked as the row is written here, at the
    end of the statement in PostgreSQL: no row refers to another row of its
    statement, and a row that refers to itself never changes its key
    (PostgreSQL checks a row written in the same transaction before the
    cascade that would repair it);
  - UPDATE visits rows in key order here and in storage order in
    PostgreSQL, and both check uniqueness row by row: multi-row updates of
    unique columns move keys across zero (no new key is an old one), swap two values
    (refused in either order; not under a partial index or a unique index
    the column feeds) or set one value;
  - NOCASE and RTRIM columns are unique indexes on lower() and rtrim() there;
  - PostgreSQL refuses index DDL with reference checks pending in the
    transaction: index DDL and ALTER TABLE run outside transactions;
  - error messages are our own.
"""
from __future__ import annotations

import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
from peer import Query, Workload, under_savepoint, RandomChoices, storage_options  # noqa: E402
from write_workload import literal  # noqa: E402
import writes  # noqa: E402  (its Trigger renders one trigger for both engines; its Gen.tx the transaction steps)

AUDIT = "INSERT INTO audit VALUES ((SELECT coalesce(max(seq), 0) + 1 FROM audit), "
B_TEXTS = ["x", "y", "X", "", "é", "日本", "it's", "x" * 300]
# lower() folds ASCII alike in both engines; no non-ASCII capitals here
S_TEXTS = ["a", "A", "b", "B", "", "ß", "straße", "it's", "q" * 300, "a "]
ACTIONS = ["CASCADE", "SET NULL", "RESTRICT", "NO ACTION", "CASCADE"]
DOCS = ['{"k": 1}', '{"k": 2, "t": [1, 2]}', '{}', '[]', '{"t": [1]}', '{"k": {"x": "y"}}', '{"k": null}',
        '[1, {"k": 1}]']
PROBES = ['{"k": 1}', '{"t": [1]}', '{}', '[{"k": 1}]', '{"k": {}}']
PARTIAL = ["c > 0", "s IS NOT NULL", "n >= 1 AND c IS NOT NULL"]


class Gen(RandomChoices):
    def __init__(self, rng):
        self.rng = rng
        self.in_tx = False
        self.savepoints = []
        self.ctr_added = []  # columns ADD COLUMN gave ctr

    # ---- values ----
    def id_v(self):
        return str(self.rng.randrange(0, 10) if self.chance(0.9) else self.rng.randrange(1000, 1012))

    def a_v(self):
        r = self.rng.random()
        if r < 0.1:
            return "NULL"
        if r < 0.13 and self.a_check:
            return "13"  # CHECK (a <> 13)
        return str(self.rng.randrange(-2, 8))

    def b_v(self):
        return "NULL" if self.chance(0.1) else literal(self.pick(B_TEXTS))

    def c_v(self):
        return "NULL" if self.chance(0.12) else str(self.rng.randrange(-2, 5))

    def n_v(self):
        r = self.rng.random()
        if r < 0.02:
            return "NULL"  # NOT NULL
        if r < 0.05:
            return "-60"  # CHECK (n >= -50)
        return str(self.rng.randrange(0, 6))

    def s_v(self):
        return "NULL" if self.chance(0.12) else literal(self.pick(S_TEXTS))

    def doc_v(self):
        return "NULL" if self.chance(0.15) else literal(self.pick(DOCS))

    def pid_v(self):
        return "NULL" if self.chance(0.2) else str(self.rng.randrange(0, 7))  # p holds 0..5

    # ---- schema ----
    def schema(self, w: Workload):
        rng = self.rng
        self.a_kind = self.pick(["inline", "named", "index", "none"])
        self.bc_kind = self.pick(["named", "plain", "plain_cb", "none"])
        self.partial = self.pick(PARTIAL) if self.chance(0.6) else None
        self.lower_s = self.chance(0.5)
        self.has_g = self.chance(0.5)
        self.g_unique = self.has_g and self.chance(0.6)
        self.a_check = self.chance(0.5)
        self.has_pid = self.chance(0.6)
        # the child references a, which needs a plain unique rule on it
        self.has_ch = self.chance(0.6)
        self.ch_refs_a = self.has_ch and self.a_kind != "none"
        self.stmt_triggers = False

        cols = ["id BIGINT PRIMARY KEY",
                "a BIGINT%s%s" % (" UNIQUE" if self.a_kind == "inline" else "",
                                   " CHECK (a <> 13)" if self.a_check else ""),
                "b TEXT", "c BIGINT", "n BIGINT NOT NULL DEFAULT 0", "s TEXT"]
        if self.has_pid:
            cols.append("pid BIGINT REFERENCES p(id) ON DELETE %s ON UPDATE %s%s" % (
                self.pick(["SET NULL", "CASCADE", "NO ACTION"]), self.pick(["CASCADE", "SET NULL", "RESTRICT"]),
                " DEFERRABLE INITIALLY DEFERRED" if self.chance(0.25) else ""))
        # a VIRTUAL column here (computed when read, and for "excluded"), a
        # STORED one in PostgreSQL 15, which has no other kind; only STORED
        # columns take an index here
        self.g_virtual = self.has_g and not self.g_unique and self.chance(0.5)
        if self.has_g:
            cols.append("g BIGINT GENERATED ALWAYS AS (a * 2 + n) %s" % ("VIRTUAL" if self.g_virtual else "STORED"))
        cons = ["CHECK (n >= -50)", "CONSTRAINT t_c_small CHECK (c < 100000)"]
        if self.a_kind == "named":
            cons.append("CONSTRAINT t_a_key UNIQUE (a)")
        if self.bc_kind == "named":
            cons.append("CONSTRAINT t_bc_key UNIQUE (b, c)")
        elif self.bc_kind == "plain":
            cons.append("UNIQUE (b, c)")
        elif self.bc_kind == "plain_cb":
            cons.append("UNIQUE (c, b)")
        # the columns in table order, the generated one left out
        self.has_doc = self.chance(0.4)
        self.has_up = self.chance(0.3)
        if self.has_doc:
            cols.append("doc JSONB")
        if self.has_up:
            # its own parent: key changes cascade within the table
            cols.append("up BIGINT REFERENCES t(id) ON UPDATE CASCADE ON DELETE SET NULL")
        self.cols = ["id", "a", "b", "c", "n", "s"] + (["pid"] if self.has_pid else []) + \
            (["doc"] if self.has_doc else []) + (["up"] if self.has_up else [])
        w.setup += [
            "CREATE TABLE audit (seq BIGINT PRIMARY KEY, tag TEXT, op TEXT, id BIGINT, v BIGINT)",
            "CREATE TABLE p (id BIGINT PRIMARY KEY, name TEXT NOT NULL UNIQUE)",
            "INSERT INTO p VALUES (0, 'zero'), (1, 'one'), (2, 'two'), (3, 'three'), (4, 'four'), (5, 'five')",
            Query("CREATE TABLE t (%s)" % ", ".join(cols + cons),
                  pg_sql="CREATE TABLE t (%s)" % ", ".join(cols + cons).replace(" VIRTUAL", " STORED")),
        ]
        # the indexes in any order: a unique refusal met after an inverted
        # index took the row's entries takes them back
        indexes = []
        if self.a_kind == "index":
            indexes.append("CREATE UNIQUE INDEX t_a_idx ON t (a)")
        if self.partial:
            indexes.append("CREATE UNIQUE INDEX t_c_part ON t (c) WHERE " + self.partial)
        if self.lower_s:
            indexes.append("CREATE UNIQUE INDEX t_lower_s ON t ((lower(s)))")
        if self.g_unique:
            indexes.append("CREATE UNIQUE INDEX t_g ON t (g)")
        self.has_t_n = rng.random() < 0.5
        if self.has_t_n:
            indexes.append("CREATE INDEX t_n ON t (n)")
        if rng.random() < 0.3:
            # a column and an expression: no conflict target names it here
            # (its expression part is left out when targets are matched), so
            # only conflicts without a target meet it
            indexes.append("CREATE UNIQUE INDEX t_b_ls ON t (b, (lower(s)))")
        if self.has_doc:
            indexes.append("CREATE INDEX t_doc ON t USING GIN (doc%s)" % self.pick(["", " jsonb_path_ops"]))
        rng.shuffle(indexes)
        w.setup += indexes
        if self.has_ch:
            refs = ["tid BIGINT REFERENCES t(id) ON DELETE %s ON UPDATE %s" % (self.pick(ACTIONS), self.pick(ACTIONS))]
            if self.ch_refs_a:
                refs.append("ta BIGINT REFERENCES t(a) ON DELETE %s ON UPDATE %s" % (self.pick(ACTIONS), self.pick(ACTIONS)))
            else:
                refs.append("ta BIGINT")
            w.setup.append("CREATE TABLE ch (id BIGINT PRIMARY KEY, %s, w BIGINT)" % ", ".join(refs))
        w.setup += [
            "CREATE TABLE k2 (x BIGINT, y TEXT, v BIGINT, w BIGINT, PRIMARY KEY (x, y), CONSTRAINT k2_w_key UNIQUE (w))",
            "CREATE TABLE ctr (id BIGINT PRIMARY KEY, n BIGINT NOT NULL, m BIGINT)",
            # records past a page: upserts that rewrite and patch them
            "CREATE TABLE big (id BIGINT PRIMARY KEY, n BIGINT NOT NULL, note TEXT)",
            # keys equal under a collation: NOCASE (ASCII letters folded) and
            # RTRIM (trailing spaces ignored); PostgreSQL has neither and gets
            # unique indexes on lower() and rtrim() in their place, named as
            # conflict targets by those expressions
            Query("CREATE TABLE nk (id TEXT COLLATE NOCASE PRIMARY KEY, v BIGINT, w TEXT COLLATE RTRIM UNIQUE)",
                  pg_sql="CREATE TABLE nk (id TEXT NOT NULL, v BIGINT, w TEXT); "
                         "CREATE UNIQUE INDEX nk_id ON nk ((lower(id))); CREATE UNIQUE INDEX nk_w ON nk ((rtrim(w)))"),
            "CREATE TABLE src (id BIGINT PRIMARY KEY, a BIGINT, b TEXT, c BIGINT, n BIGINT, s TEXT, pid BIGINT)",
        ]
        # the source: rows that collide with each other on every rule of t
        self.src_count = rng.randrange(3, 9)
        rows = []
        for i in range(self.src_count):
            rows.append("(%d, %s, %s, %s, %s, %s, %s)" % (
                i + rng.randrange(0, 3) * 10, self.a_v(), self.b_v(), self.c_v(),
                str(rng.randrange(0, 6)), self.s_v(), self.pid_v()))
        w.setup.append(Query("INSERT INTO src VALUES %s ON CONFLICT DO NOTHING" % ", ".join(rows)))
        self.src_count = len(rows)
        # a few rows to start from (each alone: one may break a rule)
        starts = []
        for _ in range(rng.randrange(0, 7)):
            starts.append(Query("INSERT INTO t (%s) VALUES %s ON CONFLICT DO NOTHING" % (
                ", ".join(self.cols), self.t_row())))
        for i in range(rng.randrange(0, 4)):
            starts.append(Query("INSERT INTO ctr VALUES (%d, %d, %s)" % (i, rng.randrange(-3, 9), self.pick(["NULL", "0", "7"]))))
        for i in range(rng.randrange(0, 4)):
            starts.append(Query("INSERT INTO k2 VALUES (%d, %s, %d, %s) ON CONFLICT DO NOTHING" % (
                rng.randrange(0, 4), literal(self.pick(["x", "y", "z"])), rng.randrange(0, 9), self.pick(["NULL", "1", "2", "3"]))))
        self.make_triggers(w)
        return starts

    def make_triggers(self, w):
        rng = self.rng
        T = writes.Trigger
        log = lambda tag, idv, v: [AUDIT + "'%s', '%s', %s, %s)" % (tag, tag[:1], idv, v)]  # noqa: E731
        made = []
        if self.chance(0.35):
            made.append(T("t_bi", "BEFORE", "INSERT", "t", "ROW", log("bi", "NEW.id", "NEW.n"),
                          when=self.pick([None, "NEW.n > 2", "NEW.a IS NULL"])))
        if self.chance(0.35):
            made.append(T("t_ai", "AFTER", "INSERT", "t", "ROW",
                          log("ai", "NEW.id", "NEW.g" if self.has_g else "NEW.a")))
        # a key change cascades within t when it is its own parent: the
        # cascaded rows are written at once here, at the end of the statement
        # in PostgreSQL, so their UPDATE triggers would see other keys
        row_updates = not self.has_up
        if row_updates and self.chance(0.35):
            made.append(T("t_bu", "BEFORE", self.pick(["UPDATE", "UPDATE OF n", "UPDATE OF a, s"]), "t", "ROW",
                          log("bu", "OLD.id", "NEW.n")))
        if row_updates and self.chance(0.35):
            made.append(T("t_au", "AFTER", self.pick(["UPDATE", "UPDATE OF n, b", "INSERT OR UPDATE"]), "t", "ROW",
                          log("au", "NEW.id", "NEW.g" if self.has_g else "NEW.n"),
                          when=self.pick([None, "NEW.n <> 3", "NEW.id % 2 = 0"])))
        if self.chance(0.2):
            made.append(T("t_ad", "AFTER", "DELETE", "t", "ROW", log("ad", "OLD.id", "OLD.n")))
        if self.chance(0.25):
            self.stmt_triggers = True
            # a key change of a parent reaches t as a statement of its own in
            # PostgreSQL (firing t's statement triggers even when no row of t
            # refers to it), as row changes here: UPDATE only where t is no child
            events = ["INSERT"] if self.has_pid or self.has_up else ["INSERT", "UPDATE"]
            made.append(T("t_s%d" % rng.randrange(9), self.pick(["BEFORE", "AFTER"]), self.pick(events),
                          "t", "STATEMENT", log("st", "NULL", "NULL")))
        if self.chance(0.2):
            # the rows a statement inserted or updated, read as transition
            # tables (an upsert's updated rows in the UPDATE ones)
            self.stmt_triggers = True
            event = self.pick(["INSERT"] if not row_updates or self.has_pid else ["INSERT", "UPDATE"])
            ref = "NEW TABLE AS nt" if event == "INSERT" else "OLD TABLE AS ot NEW TABLE AS nt"
            val = "nt.n" if event == "INSERT" else "nt.n - (SELECT ot.n FROM ot WHERE ot.id = nt.id)"
            made.append(T("t_tt", "AFTER", event, "t", "STATEMENT",
                          ["INSERT INTO audit SELECT (SELECT coalesce(max(seq), 0) FROM audit) + row_number() OVER "
                           "(ORDER BY nt.id), 'tt', '%s', nt.id, %s FROM nt" % (event[0].lower(), val)],
                          referencing=ref))
        if self.chance(0.3):
            # an upsert inside a trigger body (a nested INSERT with its own
            # conflict handling); counters commute, whenever each engine fires
            made.append(T("t_cnt", "AFTER", self.pick(["INSERT", "UPDATE", "INSERT OR UPDATE"] if row_updates else ["INSERT"]),
                          "t", "ROW",
                          ["INSERT INTO ctr (id, n) VALUES (NEW.id %% 3 + 100, %s) ON CONFLICT (id) DO UPDATE "
                           "SET n = ctr.n + %s" % self.pick([("1", "1"), ("NEW.n", "excluded.n"), ("NEW.n", "NEW.n")])]))
        if self.has_ch and not self.ch_refs_a and self.chance(0.3):
            # (with two references to t, one statement's rows of t may reach
            # one row of ch through both, and which action comes first, an
            # update or a delete, follows the order the rows are visited in)
            made.append(T("ch_au", "AFTER", "UPDATE", "ch", "ROW", log("cu", "NEW.id", "NEW.ta")))
        for trig in made:
            w.setup.append(trig.queries())

    # ---- t rows and their rules ----
    def t_rows(self, count, cols=None):
        """`count` rows of values for t, each a text "(...)". A row's own
        reference (up) is checked as the row is written here, at the end of
        the statement in PostgreSQL: no row refers to another row of the
        same statement."""
        rows = [{"id": self.id_v(), "a": self.a_v(), "b": self.b_v(), "c": self.c_v(), "n": self.n_v(),
                 "s": self.s_v(), "pid": self.pid_v(), "xx": str(self.rng.randrange(-1, 4)), "doc": self.doc_v(),
                 "up": "NULL" if self.chance(0.5) else str(self.rng.randrange(0, 10))} for _ in range(count)]
        ids = {r["id"] for r in rows}
        for r in rows:
            if count > 1 and r["up"] in ids:
                r["up"] = "NULL"
        return ["(%s)" % ", ".join(r[c] for c in (cols or self.cols)) for r in rows]

    def t_row(self, cols=None):
        return self.t_rows(1, cols)[0]

    def targets(self):
        """(ours, PostgreSQL's, the columns of the target) of every rule of t
        a conflict target can name."""
        out = [("(id)", None, ["id"])]
        if self.a_kind != "none":
            out.append(("(a)", None, ["a"]))
            if self.a_kind == "named":
                out.append(("ON CONSTRAINT t_a_key", None, ["a"]))
        if self.bc_kind != "none":
            out.append((self.pick(["(b, c)", "(c, b)", "(C, B)"]), None, ["b", "c"]))
            if self.bc_kind == "named":
                out.append(("ON CONSTRAINT T_BC_KEY", None, ["b", "c"]))
        if self.partial:
            out.append(("(c)", "(c) WHERE " + self.partial, ["c"]))
        if self.g_unique:
            out.append(("(g)", None, ["g"]))
        return out

    def bad_target(self):
        # no rule matches (both engines refuse)
        opts = ["(n)", "(a, b)", "(id, a)", "ON CONSTRAINT nosuch", "(zz)"]
        if self.a_kind == "none":
            opts.append("(a)")
        if self.bc_kind == "none":
            opts.append("(b, c)")
        if self.lower_s:
            opts.append("(s)")  # only lower(s) is unique
        if not self.partial:
            opts.append("(c)")
        if self.has_t_n:
            opts.append("ON CONSTRAINT t_n")  # an index, not a unique one
        return self.pick(opts)

    SETS = {
        "id": ["excluded.id + 100", "{T}.id + 1000", "excluded.id", "{T}.id"],
        "a": ["excluded.a", "{T}.a + 100", "NULL", "{T}.a * -1", "coalesce(excluded.a, {T}.a) + 50", "13"],
        "b": ["excluded.b", "{T}.b || excluded.b", "upper({T}.b)", "NULL", "'z'", "coalesce(excluded.b, '') || '!'"],
        "c": ["excluded.c", "{T}.c + 1", "NULL", "coalesce(excluded.c, {T}.c)", "{T}.c * 1000000"],
        "n": ["{T}.n + 1", "excluded.n", "{T}.n + excluded.n", "CASE WHEN excluded.n > {T}.n THEN excluded.n ELSE {T}.n END",
              "{T}.n * 2", "-60", "NULL", "{T}.n - excluded.n", "length(coalesce(excluded.s, {T}.s, ''))"],
        "s": ["excluded.s", "coalesce({T}.s, '') || '+'", "lower(excluded.s)", "NULL", "{T}.s", "upper({T}.s)",
              "excluded.b || excluded.s"],
        "pid": ["excluded.pid", "NULL", "({T}.pid + 1) % 7", "coalesce(excluded.pid, {T}.pid)"],
        "xx": ["excluded.xx", "{T}.xx + 1", "NULL"],
        "doc": ["excluded.doc", "{T}.doc || excluded.doc", "NULL", "coalesce({T}.doc, '{}'::jsonb) || '{\"u\": 1}'::jsonb"],
        "up": ["excluded.up", "NULL", "{T}.id"],
    }
    WHERES = ["{T}.n < excluded.n", "excluded.s IS NOT NULL", "{T}.a IS DISTINCT FROM excluded.a", "false", "NULL",
              "{T}.n % 2 = 0", "{T}.id > 3 AND excluded.n <> 0", "{T}.b = excluded.b", "excluded.id <> {T}.id",
              "{T}.s IS NULL OR {T}.s < excluded.s", "true"]

    def render(self, template, alias):
        """(ours, PostgreSQL's) of one expression over the stored row `{T}`:
        qualified by the table name or its alias, or (ours only) bare."""
        # qualifiers in any letter case
        template = template.replace("excluded.", self.pick(["excluded.", "excluded.", "EXCLUDED.", "Excluded."]))
        if alias:
            text = template.replace("{T}", alias)
            return text, text
        pg = template.replace("{T}", self.pick(["t", "t", "T"]))
        if "{T}" in template and self.chance(0.25):
            # a bare column is the stored row's here; ambiguous in PostgreSQL
            return template.replace("{T}.", ""), pg
        return pg, pg

    def do_update(self, alias, avoid=()):
        """(ours, PostgreSQL's, assigned columns) of a DO UPDATE action."""
        # a key change of a row whose own reference points at itself (or at
        # a row moved by the same statement) is refused by PostgreSQL's check
        # of a row written in the same transaction, which runs before the
        # cascade that would repair it; here the cascade runs at once
        choices = [c for c in self.cols if c not in avoid and not (c == "id" and self.has_up)]
        sets = self.SETS
        if self.has_g:
            # the generated value of the proposed and of the stored row
            sets = dict(sets, n=sets["n"] + ["coalesce(excluded.g, 0) % 5", "abs(coalesce({T}.g, 1)) % 4"])
        if "id" in choices and self.chance(0.7):
            choices.remove("id")  # a key change now and then
        cols = self.rng.sample(choices, min(len(choices), self.rng.randrange(1, 4)))
        ours, pg = [], []
        for c in cols:
            o, p = self.render(self.pick(sets[c]), alias)
            ours.append("%s = %s" % (c if self.chance(0.8) else c.upper(), o))
            pg.append("%s = %s" % (c, p))
        tail_o = tail_p = ""
        if self.chance(0.35):
            o, p = self.render(self.pick(self.WHERES), alias)
            tail_o, tail_p = " WHERE " + o, " WHERE " + p
        return "DO UPDATE SET " + ", ".join(ours) + tail_o, "DO UPDATE SET " + ", ".join(pg) + tail_p, cols

    def returning(self, alias):
        opts = ["", "", " RETURNING *", " RETURNING id, n", " RETURNING id * 10 + n, upper(s), b || '|'",
                " RETURNING a, b, c", " RETURNING n, s IS NULL"]
        if self.has_g:
            opts.append(" RETURNING id, g")
        if alias:
            opts.append(" RETURNING %s.*" % alias)
            opts.append(" RETURNING %s.id, %s.n + 1" % (alias, alias))
        return self.pick(opts)

    def conflict(self, alias, rows_meet):
        """The ON CONFLICT clause for ours and PostgreSQL, and whether rows of
        one statement may reach one stored row twice (`rows_meet` says whether
        two source rows may share a target key)."""
        rng = self.rng
        r = rng.random()
        if r < 0.06:
            bad = self.bad_target()
            act = "DO NOTHING" if rng.random() < 0.5 else "DO UPDATE SET n = 1"
            return " ON CONFLICT %s %s" % (bad, act), " ON CONFLICT %s %s" % (bad, act), False
        if r < 0.25:
            return " ON CONFLICT DO NOTHING", " ON CONFLICT DO NOTHING", False
        if r < 0.28:
            # DO UPDATE wants a target
            return " ON CONFLICT DO UPDATE SET n = 0", " ON CONFLICT DO UPDATE SET n = 0", False
        ours_t, pg_t, tcols = self.pick(self.targets())
        pg_t = pg_t or ours_t
        if rng.random() < 0.35:
            return " ON CONFLICT %s DO NOTHING" % ours_t, " ON CONFLICT %s DO NOTHING" % pg_t, False
        # generated columns take no assignment; a statement trigger fires per
        # statement, so then rows stay apart
        avoid = ["g"]
        if self.stmt_triggers and rows_meet:
            return None
        if self.stmt_triggers:
            avoid += tcols
        o, p, cols = self.do_update(alias, avoid)
        meets = rows_meet or any(c in tcols for c in cols)
        return " ON CONFLICT %s %s" % (ours_t, o), " ON CONFLICT %s %s" % (pg_t, p), meets

    def upsert_values(self):
        rng = self.rng
        alias = self.pick([None, None, None, "x", "X"])
        cols = list(self.cols)
        if rng.random() < 0.3:
            # a column list in another order, or only some columns
            cols = rng.sample(cols, rng.randrange(2, len(cols) + 1))
            if "id" not in cols:
                cols.insert(0, "id")
        nrows = rng.choice([1, 1, 1, 2, 3, 4])
        rows = self.t_rows(nrows, cols)
        if nrows > 1 and rng.random() < 0.4:
            rows.append(rng.choice(rows))  # one row twice
        conflict = self.conflict(alias, len(rows) > 1)
        if conflict is None:
            rows = rows[:1]
            conflict = self.conflict(alias, False) or (" ON CONFLICT DO NOTHING",) * 2 + (False,)
        ours_c, pg_c, meets = conflict
        ret = self.returning(alias)
        head = "INSERT INTO t%s (%s) VALUES " % (" AS " + alias if alias else "", ", ".join(cols))
        sql = head + ", ".join(rows) + ours_c + ret
        pg = head + ", ".join(rows) + pg_c + ret
        if not meets and rng.random() < 0.15:
            # the upsert as a data-modifying WITH item, its rows read by the body
            ret = self.pick([" RETURNING id, n", " RETURNING *"])
            body = self.pick(["SELECT count(*) FROM u", "SELECT * FROM u", "SELECT max(id), min(n) FROM u"])
            sql = "WITH u AS (%s%s%s%s) %s" % (head, ", ".join(rows), ours_c, ret, body)
            pg = "WITH u AS (%s%s%s%s) %s" % (head, ", ".join(rows), pg_c, ret, body)
        q = Query(sql, pg_sql=pg if pg != sql else None)
        if meets and len(rows) > 1:
            q.pg_row_by_row = [head + row + pg_c + ret for row in rows]
        return q

    def upsert_select(self):
        rng = self.rng
        alias = self.pick([None, None, "x"])
        cols = [c for c in self.cols if c not in ("xx", "doc", "up")]  # the columns src has
        sel = ", ".join(cols)
        r = rng.random()
        if r < 0.55:
            where = self.pick(["true", "id % 2 = 0", "a > 0", "n < 3", "id < 5", "s IS NOT NULL", "b <> 'x'"])
            source = "SELECT %s FROM src WHERE %s ORDER BY id" % (sel, where)
            rows_meet = True
            split = ["%s LIMIT 1 OFFSET %d" % (source, k) for k in range(self.src_count)]
        elif r < 0.75:
            # other source shapes: the rows of src twice (a derived table of a
            # UNION ALL), grouped rows, distinct rows; ordered by the whole row
            order = ", ".join("%d" % (i + 1) for i in range(len(cols)))
            inner = self.pick([
                "SELECT %s FROM (SELECT %s FROM src UNION ALL SELECT %s FROM src WHERE n > 1) AS u" % (sel, sel, sel),
                "SELECT DISTINCT %s FROM src" % sel,
                "SELECT %s FROM src WHERE id IN (SELECT max(id) FROM src GROUP BY n)" % sel,
            ])
            source = "%s ORDER BY %s" % (inner, order)
            rows_meet = True
            split = ["%s LIMIT 1 OFFSET %d" % (source, k) for k in range(self.src_count * 2)]
        else:
            # the table into itself: every row read before the first is written
            shift = rng.choice([0, 20, 100])
            source = "SELECT %s FROM t WHERE %s ORDER BY id" % (
                sel.replace("id", "id + %d" % shift, 1), self.pick(["true", "id < 5", "n > 1", "a IS NOT NULL"]))
            rows_meet = False
            split = None
        conflict = self.conflict(alias, rows_meet)
        if conflict is None or (split is None and conflict[2]):
            conflict = (" ON CONFLICT DO NOTHING",) * 2 + (False,)
        ours_c, pg_c, meets = conflict
        ret = self.returning(alias)
        head = "INSERT INTO t%s (%s) " % (" AS " + alias if alias else "", ", ".join(cols))
        sql = head + source + ours_c + ret
        pg = head + source + pg_c + ret
        q = Query(sql, pg_sql=pg if pg != sql else None)
        if meets and split:
            q.pg_row_by_row = [head + s + pg_c + ret for s in split]
        return q

    def bulk_upsert(self):
        """Hundreds of generated rows colliding with each other and with the
        table on every rule: index entries written and taken back, trees
        split under the statement."""
        rng = self.rng
        count = rng.choice([40, 120, 300])
        k = rng.choice([7, 23, 60])
        exprs = {"id": "i %% %d" % (k * 2) if rng.random() < 0.5 else "i + 2000", "a": "-(i %% %d)" % k,
                 "b": "CASE WHEN i % 4 = 0 THEN NULL ELSE 'b' || (i % 5) END", "c": "i % 9 - 4",
                 "n": "i % 6", "s": "CASE WHEN i %% 3 = 0 THEN 'S' ELSE 's' END || (i %% %d)" % k,
                 "pid": "NULL", "xx": "i", "doc": "NULL", "up": "NULL"}
        sel = ", ".join(exprs[c] for c in self.cols)
        src = "WITH RECURSIVE g(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM g WHERE i < %d) " % count
        conflict = self.conflict(None, True) if rng.random() < 0.7 else None
        if conflict is None:
            conflict = (" ON CONFLICT DO NOTHING",) * 2 + (False,)
        ours_c, pg_c, meets = conflict
        head = "INSERT INTO t (%s) " % ", ".join(self.cols)
        q = Query(head + src + "SELECT %s FROM g ORDER BY i" % sel + ours_c,
                  pg_sql=head + src + "SELECT %s FROM g ORDER BY i" % sel + pg_c)
        if meets:
            q.pg_row_by_row = [head + src + "SELECT %s FROM g WHERE i = %d" % (sel, i) + pg_c for i in range(1, count + 1)]
        return q

    def plain_insert(self):
        nrows = self.rng.choice([1, 1, 2])
        return Query("INSERT INTO t (%s) VALUES %s%s" % (
            ", ".join(self.cols), ", ".join(self.t_rows(nrows)), self.returning(None)))

    def update_t(self):
        rng = self.rng
        r = rng.random()
        ret = self.returning(None)
        if r < 0.25:
            col = self.pick(["a", "b", "c", "n", "s"] + ([] if self.has_up else ["id"]) + (["pid"] if self.has_pid else []))
            val = {"a": self.a_v, "b": self.b_v, "c": self.c_v, "n": self.n_v, "s": self.s_v, "id": self.id_v,
                   "pid": self.pid_v}[col]()
            return Query("UPDATE t SET %s = %s WHERE id = %s%s" % (col, val, self.id_v(), ret))
        if r < 0.45:
            # a swap: refused row by row whichever row comes first (under a
            # partial index only when the first row leaves it first)
            # (a feeds the unique generated g: a swap there may free or take
            # a value of g that another row of the statement holds)
            cols = ([] if self.g_unique else ["a"]) + ([] if self.partial else ["c"]) + ([] if self.has_up else ["id"])
            if not cols:
                return Query("UPDATE t SET a = %s WHERE id = %s%s" % (self.a_v(), self.id_v(), ret))
            col = self.pick(cols)
            x, y = rng.randrange(-2, 8), rng.randrange(-2, 8)
            return Query("UPDATE t SET %s = CASE WHEN %s = %d THEN %d WHEN %s = %d THEN %d ELSE %s END "
                         "WHERE %s IN (%d, %d)%s" % (col, col, x, y, col, y, x, col, col, x, y, ret))
        if r < 0.65:
            # keys moved across zero, and back: the new keys of the statement
            # are none of its old ones, so no order of rows meets another
            # outcome (a feeds the unique g, whose values could still meet)
            col = self.pick(["c"] + ([] if self.g_unique else ["a"]) + ([] if self.has_up else ["id"]))
            return Query("UPDATE t SET %s = -%s - 1 WHERE %s %s 0%s" % (col, col, col, self.pick([">=", "<"]), ret))
        if r < 0.8:
            # many rows to one value
            col, val = self.pick(([] if self.g_unique else [("a", self.a_v())]) +
                                 [("c", self.c_v()), ("b", self.b_v()), ("s", self.s_v())])
            return Query("UPDATE t SET %s = %s WHERE %s%s" % (
                col, val, self.pick(["id < 3", "n > 2", "id % 3 = 0", "a IS NULL", "true"]), ret))
        if r < 0.9:
            return Query("UPDATE t SET s = %s WHERE id = %s%s" % (
                self.pick(["upper(s)", "lower(s)", "s || ''", "NULL"]), self.id_v(), ret))
        return Query("UPDATE t SET b = %s, c = %s WHERE id = %s%s" % (self.b_v(), self.c_v(), self.id_v(), ret))

    def delete_t(self):
        return Query("DELETE FROM t WHERE %s%s" % (
            self.pick(["id = %s" % self.id_v(), "a = %s" % self.a_v(), "n > 4", "id >= 1000", "c IS NULL"]),
            self.returning(None)))

    # ---- the other tables ----
    def write_p(self):
        rng = self.rng
        i = rng.randrange(0, 8)
        name = literal(self.pick(["zero", "one", "two", "three", "six", "seven", "ONE"]))
        r = rng.random()
        if r < 0.4:
            # the parent's key changes under its references (action of t.pid)
            return Query("INSERT INTO p VALUES (%d, %s) ON CONFLICT (name) DO UPDATE SET id = excluded.id RETURNING *" % (i, name))
        if r < 0.7:
            return Query("INSERT INTO p VALUES (%d, %s) ON CONFLICT (id) DO UPDATE SET name = excluded.name" % (i, name))
        if r < 0.85:
            return Query("INSERT INTO p VALUES (%d, %s) ON CONFLICT DO NOTHING RETURNING id" % (i, name))
        return Query("DELETE FROM p WHERE id = %d" % i)

    def write_ch(self):
        rng = self.rng
        i = rng.randrange(0, 6)
        tid, ta = self.id_v() if rng.random() < 0.8 else "NULL", self.a_v()
        r = rng.random()
        if r < 0.35:
            return Query("INSERT INTO ch VALUES (%d, %s, %s, %d) ON CONFLICT (id) DO UPDATE SET "
                         "ta = excluded.ta, w = ch.w + 1 RETURNING *" % (i, tid, ta, rng.randrange(5)))
        if r < 0.6:
            return Query("INSERT INTO ch VALUES (%d, %s, %s, 0) ON CONFLICT (id) DO UPDATE SET tid = excluded.tid "
                         "WHERE ch.w < 3" % (i, tid, ta))
        if r < 0.8:
            return Query("INSERT INTO ch VALUES (%d, %s, %s, 0) ON CONFLICT DO NOTHING" % (i, tid, ta))
        return Query("UPDATE ch SET ta = %s WHERE id = %d" % (ta, i))

    def write_k2(self):
        rng = self.rng
        rows = ["(%d, %s, %d, %s)" % (rng.randrange(0, 4), literal(self.pick(["x", "y", "z", "X"])), rng.randrange(0, 9),
                                      self.pick(["NULL", "1", "2", "3", "4"])) for _ in range(rng.choice([1, 1, 2, 3]))]
        target, acts = self.pick([
            ("(x, y)", ["v = k2.v + excluded.v", "x = excluded.x + 10", "w = excluded.w", "y = k2.y || excluded.y"]),
            ("(y, x)", ["v = excluded.v", "w = NULL", "x = k2.x + 100"]),
            ("(w)", ["v = k2.v * 2", "x = excluded.x", "y = excluded.y"]),
            ("ON CONSTRAINT k2_w_key", ["v = excluded.v + 1", "w = k2.w + 10"]),
        ])
        ret = self.pick(["", " RETURNING *", " RETURNING x, y"])
        if rng.random() < 0.3:
            tail = " ON CONFLICT %s DO NOTHING" % target
            return Query("INSERT INTO k2 VALUES %s%s%s" % (", ".join(rows), tail, ret))
        acts = rng.sample(acts, rng.randrange(1, len(acts) + 1))
        where = self.pick(["", "", " WHERE k2.v < excluded.v", " WHERE excluded.w IS NOT NULL"])
        tail = " ON CONFLICT %s DO UPDATE SET %s%s" % (target, ", ".join(acts), where)
        q = Query("INSERT INTO k2 VALUES %s%s%s" % (", ".join(rows), tail, ret))
        if len(rows) > 1:
            q.pg_row_by_row = ["INSERT INTO k2 VALUES %s%s%s" % (row, tail, ret) for row in rows]
        return q

    def note_v(self):
        return self.pick(["NULL", "''", "'short'", literal("x" * 3000), literal("é" * 5000), literal("ab" * 10000)])

    def write_big(self):
        rng = self.rng
        rows = ["(%d, %d, %s)" % (rng.randrange(0, 4), rng.randrange(-2, 5), self.note_v())
                for _ in range(rng.choice([1, 1, 2]))]
        # {q}: the counter form is written bare here (PostgreSQL: qualified)
        sets = self.pick(["n = {q}n + 1", "note = big.note || excluded.note", "note = excluded.note, n = big.n - 1",
                          "note = NULL", "note = substr(big.note, 2)", "n = {q}n - 7"])
        where = self.pick(["", "", " WHERE length(big.note) < 15000", " WHERE excluded.note IS NOT NULL"])
        ret = self.pick(["", " RETURNING id, n, length(note)"])
        tail = " ON CONFLICT (id) DO UPDATE SET %s%s%s" % (sets, where, ret)
        q = Query("INSERT INTO big VALUES %s%s" % (", ".join(rows), tail.replace("{q}", "")),
                  pg_sql="INSERT INTO big VALUES %s%s" % (", ".join(rows), tail.replace("{q}", "big.")))
        if len(rows) > 1:
            q.pg_row_by_row = ["INSERT INTO big VALUES %s%s" % (row, tail.replace("{q}", "big.")) for row in rows]
        return q

    def write_nk(self):
        rng = self.rng
        key = lambda: literal(self.pick(["abc", "ABC", "Abc", "abc ", "é", "É", "x", "X", "", " "]))  # noqa: E731
        wv = lambda: self.pick(["NULL", "'w'", "'w '", "'W'", "'w  '", "''", "' '"])  # noqa: E731
        rows = ["(%s, %d, %s)" % (key(), rng.randrange(0, 5), wv()) for _ in range(rng.choice([1, 1, 2, 3]))]
        r = rng.random()
        if r < 0.15:
            # a key or unique value changed to one equal under the collation
            # to another row's (the row found by its key under the collation)
            col, val, old = self.pick([("id", key(), key()), ("w", wv(), key())])
            return Query("UPDATE nk SET %s = %s WHERE id = %s" % (col, val, old),
                         pg_sql="UPDATE nk SET %s = %s WHERE lower(id) = lower(%s)" % (col, val, old))
        target, pg_target = self.pick([("(id)", "((lower(id)))"), ("(w)", "((rtrim(w)))"), ("", "")])
        acts = self.pick(["DO NOTHING", "DO UPDATE SET v = nk.v + excluded.v", "DO UPDATE SET id = excluded.id",
                          "DO UPDATE SET w = excluded.w, v = 0", "DO UPDATE SET id = nk.id || '+'",
                          "DO UPDATE SET v = excluded.v WHERE nk.w IS NULL"])
        if not target and acts != "DO NOTHING":
            acts = "DO NOTHING"
        ret = self.pick(["", " RETURNING *", " RETURNING id, v"])
        tail = " ON CONFLICT %s %s%s" % (target, acts, ret)
        pg_tail = " ON CONFLICT %s %s%s" % (pg_target, acts, ret)
        q = Query("INSERT INTO nk VALUES %s%s" % (", ".join(rows), tail),
                  pg_sql="INSERT INTO nk VALUES %s%s" % (", ".join(rows), pg_tail))
        if len(rows) > 1:
            q.pg_row_by_row = ["INSERT INTO nk VALUES %s%s" % (row, pg_tail) for row in rows]
        return q

    def write_ctr(self):
        rng = self.rng
        rows = ["(%d, %d, %s)" % (rng.randrange(0, 5), rng.choice([1, 5, -3, 2 ** 62, -(2 ** 62)]),
                                  self.pick(["NULL", "1", "0"])) for _ in range(rng.choice([1, 1, 1, 2, 3]))]
        # the counter forms (c = c + k) take the increment road here, whose
        # column is written bare ({q}); PostgreSQL wants it qualified
        sets = ", ".join(self.pick([["n = {q}n + 1"], ["n = {q}n - 2", "m = {q}m + 1"],
                                    ["m = {q}m + 5", "n = {q}n + 9223372036854775807"], ["n = {q}n + 1", "m = {q}m - 1"],
                                    ["n = excluded.n + {q}n"], ["m = {q}m + 1"], ["n = {q}n + 4611686018427387904"]]
                                   + [["%s = {q}%s + 3" % (c, c), "n = {q}n + 1"] for c in self.ctr_added]))
        sets, pg_sets = sets.replace("{q}", ""), sets.replace("{q}", "ctr.")
        where = "" if rng.random() < 0.8 else " WHERE ctr.n > 0"
        ret = self.pick(["", "", " RETURNING *", " RETURNING n"])
        head = "INSERT INTO ctr (id, n, m) VALUES "
        sql = head + "%s ON CONFLICT (id) DO UPDATE SET %s%s%s" % (", ".join(rows), sets, where, ret)
        pg_tail = " ON CONFLICT (id) DO UPDATE SET %s%s%s" % (pg_sets, where, ret)
        q = Query(sql, pg_sql=head + ", ".join(rows) + pg_tail)
        if len(rows) > 1:
            q.pg_row_by_row = [head + row + pg_tail for row in rows]
        return q

    # ---- statement texts run many times with fresh parameters ----
    def prepared_family(self):
        """One text run several times with fresh parameters (a compiled plan
        after the first runs). PostgreSQL is told each parameter's type."""
        rng = self.rng
        # {q} stands where PostgreSQL wants the stored column qualified and
        # the counter form here wants it bare
        fams = [
            ("INSERT INTO ctr (id, n, m) VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE SET n = {q}n + 1", ["key", "int", "int"], "ctr"),
            ("INSERT INTO ctr (id, n, m) VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE SET n = {q}n - 1, m = {q}m + 2",
             ["key", "int", "int"], "ctr"),
            ("INSERT INTO ctr (id, n) VALUES ($1, $2) ON CONFLICT (id) DO NOTHING", ["key", "int"], "ctr"),
            ("INSERT INTO ctr (id, n, m) VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE SET m = excluded.m + ctr.n RETURNING *",
             ["key", "int", "int"], "ctr"),
            ("INSERT INTO big VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE SET n = {q}n + 1", ["key", "int", "note"], "big"),
            ("INSERT INTO big VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE SET note = excluded.note RETURNING id, length(note)",
             ["key", "small", "note"], "big"),
            ("INSERT INTO k2 VALUES ($1, $2, $3, $4) ON CONFLICT (x, y) DO UPDATE SET v = k2.v + excluded.v",
             ["key", "text", "int", "small"], "k2"),
            ("INSERT INTO k2 VALUES ($1, $2, $3, $4) ON CONFLICT (w) DO UPDATE SET v = excluded.v WHERE k2.v < $3",
             ["key", "text", "int", "small"], "k2"),
            ("INSERT INTO t (id, a, n) VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE SET n = t.n + excluded.n",
             ["key", "small", "n"], "t"),
            # parameters read again by DO UPDATE and its WHERE
            ("INSERT INTO t (id, a, n) VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE SET n = t.n + $3, "
             "b = coalesce(t.b, '') || $4 WHERE t.n < $3 + 3 RETURNING id, n, b", ["key", "small", "n", "text"], "t"),
            ("INSERT INTO ctr (id, n, m) VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE SET n = {q}n + $3",
             ["key", "int", "small"], "ctr"),
            ("INSERT INTO t (id, a, b, c) VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING RETURNING id",
             ["key", "small", "text", "small"], "t"),
            ("INSERT INTO t (id, s) VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET s = excluded.s RETURNING id, s",
             ["key", "text"], "t"),
        ]
        # UPDATE texts whose new values meet the unique rules (compiled
        # UPDATE plans, the in-place and point forms)
        fams += [
            ("UPDATE t SET a = $1 WHERE id = $2", ["small", "key"], "t"),
            ("UPDATE t SET b = $1, c = $2 WHERE id = $3 RETURNING *", ["text", "small", "key"], "t"),
            ("UPDATE t SET c = $1 WHERE id = $2 OR id = $3", ["small", "key", "key"], "t"),
            ("UPDATE ctr SET n = n + $1 WHERE id = $2", ["int", "key"], "ctr"),
            ("UPDATE k2 SET w = $1 WHERE x = $2 AND y = $3", ["small", "key", "text"], "k2"),
            # (keys moved to where no key of the statement was: any order of rows gives one outcome)
            ("UPDATE k2 SET x = -x - 1 WHERE x >= 0 AND y = $1", ["text"], "k2"),
            ("DELETE FROM k2 WHERE w = $1", ["small"], "k2"),
            ("UPDATE big SET note = $1 WHERE id = $2", ["note", "key"], "big"),
        ]
        if self.a_kind != "none":
            fams.append(("INSERT INTO t (id, a) VALUES ($1, $2) ON CONFLICT (a) DO UPDATE SET n = t.n + 1 RETURNING *",
                         ["key", "small"], "t"))
            fams.append(("INSERT INTO t (id, a) VALUES ($1, $2) ON CONFLICT (a) DO NOTHING", ["key", "small"], "t"))
        if self.bc_kind != "none" and not self.has_up:
            fams.append(("INSERT INTO t (id, b, c) VALUES ($1, $2, $3) ON CONFLICT (c, b) DO UPDATE SET id = excluded.id",
                         ["key", "text", "small"], "t"))
        text, kinds, table = self.pick(fams)
        sql = text.replace("{q}", "")
        # PostgreSQL is told each parameter's type
        pg = re.sub(r"\$(\d+)", lambda m: "$%s::%s" % (m.group(1), "text" if kinds[int(m.group(1)) - 1] in ("text", "note")
                                                        else "bigint"), text.replace("{q}", table + "."))
        out = []
        for _ in range(rng.randrange(3, 9)):
            if not self.in_tx and rng.random() < 0.12:
                # the schema changes between runs: a compiled plan resolved
                # its conflict target (an index by its place in the table's
                # list) and its columns for the schema it was made for
                out += self.pick([self.index_ddl, self.alter])(otherwise=list)
            params = [self.param(k) for k in kinds]
            out.append(Query(sql, pg_sql=pg, params=params))
            out.append(Query("SELECT * FROM %s" % table))
        return out

    def param(self, kind):
        rng = self.rng
        if rng.random() < 0.05 and kind != "key":
            return None
        if kind == "key":
            return rng.randrange(0, 8) if rng.random() < 0.95 else None
        if kind == "int":
            return rng.choice([rng.randrange(-5, 9), 2 ** 63 - 1, -(2 ** 63), 2 ** 62])
        if kind == "small":
            return rng.randrange(-2, 6)
        if kind == "n":
            return rng.randrange(0, 6)
        if kind == "note":
            return rng.choice(["", "s", "y" * 2500, "ü" * 4000, "z" * 17000])
        return rng.choice(B_TEXTS + S_TEXTS)

    def tx(self):
        return writes.Gen.tx(self)

    def checks(self):
        out = [Query("SELECT * FROM t"), Query("SELECT * FROM p"), Query("SELECT tag, op, id, v FROM audit"),
               Query("SELECT * FROM k2"), Query("SELECT * FROM ctr"), Query("SELECT * FROM big"),
               Query("SELECT * FROM nk")]
        if self.has_ch:
            out.append(Query("SELECT * FROM ch"))
        return out

    def index_probes(self):
        """Reads the unique indexes answer: each must hold exactly the rows."""
        out = [Query("SELECT id FROM t WHERE a = %s" % self.a_v()),
               Query("SELECT id FROM t WHERE b = %s AND c = %s" % (self.b_v(), self.c_v())),
               Query("SELECT count(*) FROM t WHERE c > 0")]
        if self.lower_s:
            out.append(Query("SELECT id FROM t WHERE lower(s) = %s" % literal(self.pick(S_TEXTS).lower())))
        if self.has_g:
            out.append(Query("SELECT id, g FROM t WHERE g = %d" % self.rng.randrange(-4, 20)))
        if self.has_doc:
            out.append(Query("SELECT id FROM t WHERE doc @> %s::jsonb" % literal(self.pick(PROBES))))
        return [self.pick(out)]

    def index_ddl(self, otherwise=None):
        """A unique index of t dropped or made again (between runs of a
        compiled upsert naming it); made again over rows that break it, it is
        refused."""
        made = []
        if self.a_kind == "index":
            made.append(("t_a_idx", "CREATE UNIQUE INDEX t_a_idx ON t (a)"))
        if self.partial:
            made.append(("t_c_part", "CREATE UNIQUE INDEX t_c_part ON t (c) WHERE " + self.partial))
        if self.lower_s:
            made.append(("t_lower_s", "CREATE UNIQUE INDEX t_lower_s ON t ((lower(s)))"))
        if self.g_unique:
            made.append(("t_g", "CREATE UNIQUE INDEX t_g ON t (g)"))
        # (PostgreSQL refuses index DDL on a table with checks pending in
        # the transaction)
        if not made or self.in_tx:
            return (otherwise or self.tx)()
        name, create = self.pick(made)
        if self.chance(0.5):
            # an index a reference needs is kept: refused as unsupported here,
            # as a dependency in PostgreSQL
            return [Query("DROP INDEX IF EXISTS " + name, any_error=True)]
        return [Query(create.replace("INDEX ", "INDEX IF NOT EXISTS ", 1))]

    def alter(self, otherwise=None):
        """Columns added to and dropped from `t` and `ctr` (outside a
        transaction): stored rows keep their old layout, which upserts must
        read, patch and re-lay."""
        rng = self.rng
        if self.in_tx:
            return (otherwise or self.tx)()
        if rng.random() < 0.5:
            if "xx" in self.cols:
                self.cols.remove("xx")
                return [Query("ALTER TABLE t DROP COLUMN xx")]
            self.cols.append("xx")
            return [Query("ALTER TABLE t ADD COLUMN xx BIGINT%s" % self.pick(["", " DEFAULT 3", " NOT NULL DEFAULT -1"]))]
        if self.ctr_added and rng.random() < 0.4:
            col = self.ctr_added.pop(rng.randrange(len(self.ctr_added)))
            return [Query("ALTER TABLE ctr DROP COLUMN " + col)]
        col = self.pick([c for c in ("d", "e", "f") if c not in self.ctr_added] or ["d"])
        if col in self.ctr_added:
            return []
        self.ctr_added.append(col)
        return [Query("ALTER TABLE ctr ADD COLUMN %s BIGINT%s" % (col, self.pick(["", " DEFAULT 5", " NOT NULL DEFAULT 7"])))]

    def all_probes(self):
        """Every small value looked up through each index of t: an entry a
        write failed to add or to take back shows here."""
        out = [Query("SELECT id FROM t WHERE a = %d" % v) for v in range(-3, 9)]
        out += [Query("SELECT id FROM t WHERE c = %d" % v) for v in range(-2, 5)]
        out += [Query("SELECT id FROM t WHERE b = %s AND c = %d" % (literal(b), c)) for b in ("x", "y", "", "b1") for c in (-1, 0, 1)]
        if self.lower_s:
            out += [Query("SELECT id FROM t WHERE lower(s) = %s" % literal(v)) for v in ("a", "b", "", "ß", "s1", "s2")]
        if self.has_g:
            out += [Query("SELECT id FROM t WHERE g = %d" % v) for v in range(-4, 14)]
        out += [Query("SELECT id FROM t WHERE n = %d" % v) for v in range(0, 6)]
        out += [Query("SELECT x, y FROM k2 WHERE w = %d" % v) for v in range(1, 5)]
        return out

    def statement(self):
        """The next statement (or statements): one kind drawn by weight."""
        kinds = [(30, lambda: [self.upsert_values()]), (12, lambda: [self.upsert_select()]),
                 (5, lambda: [self.plain_insert()]), (10, lambda: [self.update_t()]), (4, lambda: [self.delete_t()]),
                 (4, lambda: [self.write_p()]), (5 if self.has_ch else 0, lambda: [self.write_ch()]),
                 (6, lambda: [self.write_k2()]), (6, lambda: [self.write_ctr()]), (6, self.prepared_family),
                 (3, lambda: [self.write_big()]), (3, self.index_ddl), (4, lambda: [self.write_nk()]),
                 (2, lambda: [self.bulk_upsert()]),
                 (2, self.alter), (12, self.tx)]
        return self.rng.choices([k[1] for k in kinds], weights=[k[0] for k in kinds])[0]()


def workload(rng) -> Workload:
    g = Gen(rng)
    w = Workload(ours_options=storage_options(rng))
    for q in g.schema(w):
        w.queries += [q] + g.checks()
    for _ in range(rng.randrange(25, 50)):
        before = g.in_tx
        for q in g.statement():
            if before and not q.sql.startswith(("BEGIN", "SAVEPOINT", "ROLLBACK", "RELEASE", "COMMIT", "SELECT")):
                w.queries += under_savepoint(q)
            else:
                w.queries.append(q)
            if not q.sql.startswith("SELECT"):
                checks = g.checks() + g.index_probes()
                # now and then our file is closed and opened again first
                checks[0].reopen = not g.in_tx and rng.random() < 0.05
                w.queries += checks
    if g.in_tx:
        w.queries.append(Query("COMMIT"))
    w.queries += g.checks() + g.all_probes()
    w.queries.append(Query("SELECT * FROM t", reopen=True))
    w.queries += g.all_probes()
    return w


def final_check(pair) -> str | None:
    """Our file's own integrity check once the workload ran: every tree, page
    and overflow chain the upserts wrote, took back and rewrote."""
    report = pair.ours.integrity_check()
    return None if report.get("ok") else "integrity check failed: %r" % (report,)
