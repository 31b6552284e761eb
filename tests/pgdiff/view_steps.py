"""The model of the `views` area (its relations, their columns and texts)
and its steps that write through views and keep materialized views: mixins
of `views.Gen`, which owns the state they read (`views`, `matviews`,
`instead`, `tables`) and the value and predicate makers they call."""
from __future__ import annotations

import re

from peer import Query

# (the long ones go to overflow pages, also in materialized views' rows)
TEXTS = ["", "a", "A", "ab", "b", "é", "日本", " a", "x'y", "zz", "a%b", "mm", "q" * 3000, "é" * 2500]
REALS = ["-2.5", "0", "0.5", "1.25", "-0.0", "1e10", "3"]
KINDS_PG = {"int": "INTEGER", "text": "TEXT", "real": "DOUBLE PRECISION", "bool": "BOOLEAN"}
KINDS_OURS = {"int": "INTEGER", "text": "TEXT", "real": "REAL", "bool": "BOOLEAN"}
# The views written through INSTEAD OF triggers: over t1 and t2 only, never
# dropped or replaced, so PostgreSQL never makes them (and their triggers) again.
FIXED = ("w2", "wj", "wc", "wa", "wg")


def lit(s: str) -> str:
    return "'" + s.replace("'", "''") + "'"


class Source:
    """A relation a view body may read: its columns (name, kind) in order,
    whether its rows are readable in PostgreSQL (an unpopulated materialized
    view is not) and its kind."""

    def __init__(self, name, cols, kind="table", populated=True):
        self.name, self.cols, self.kind, self.populated = name, list(cols), kind, populated

    def names(self):
        return [c for c, _ in self.cols]

    def of(self, kind):
        return [c for c, k in self.cols if k == kind]


class View:
    """A view of the model: its texts, the sources it names, the columns it
    names in each, and how its output columns follow from its sources
    (`out(sources)`: a list of (name, kind), or None when a name no longer
    resolves)."""

    def __init__(self, name, sql, pg_sql, reads, uses, out, aliases=(), temp=False, first_from=None):
        self.name, self.sql, self.pg_sql = name, sql, pg_sql
        self.reads, self.uses, self.out = list(reads), uses, out
        self.aliases, self.temp, self.first_from = list(aliases), temp, first_from
        self.ordered = False
        self.use_kinds = {}

    def pin_kinds(self, srcs):
        """Records the types of the columns the view names, as they are now."""
        self.use_kinds = {r: {c: dict(srcs[r].cols)[c] for c in self.uses.get(r, ()) if c in srcs[r].names()}
                          for r in self.reads if r in srcs}
        return self

    def head(self, pg=False):
        cols = " (%s)" % ", ".join(self.aliases) if self.aliases else ""
        return "CREATE %sVIEW %s%s AS " % ("TEMP " if self.temp else "", self.name, cols)

    def create(self, pg=False):
        return self.head(pg) + (self.pg_sql if pg else self.sql)




class InsteadOfSteps:
    """INSTEAD OF triggers of the written views, and the writes through them."""

    def trigger(self, view, event, body):
        """An INSTEAD OF row trigger on `view` (ours: the body inline;
        PostgreSQL: a plpgsql function handing the row back, which counts it
        as written)."""
        name = "%s_%s" % (view, event.lower()[:3])
        self.instead.setdefault(view, []).append(event)
        ours = "CREATE TRIGGER %s INSTEAD OF %s ON %s FOR EACH ROW %s" % (
            name, event, view, "BEGIN %s; END" % "; ".join(body) if len(body) > 1 else body[0])
        ret = "RETURN OLD;" if event == "DELETE" else "RETURN NEW;"
        pg = ("CREATE FUNCTION f_%s() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN %s; %s END $$; "
              "CREATE TRIGGER %s INSTEAD OF %s ON %s FOR EACH ROW EXECUTE FUNCTION f_%s()" % (
                  name, "; ".join(body), ret, name, event, view, name))
        return Query(ours, pg_sql=pg)

    @staticmethod
    def audit(tag, op, row, col, key="id"):
        """A body statement logging one value of NEW or OLD."""
        return ("INSERT INTO audit VALUES ((SELECT coalesce(max(seq), 0) + 1 FROM audit), '%s', '%s', "
                "CAST(%s.%s AS INTEGER), CAST(%s.%s AS TEXT))" % (tag, op, row, key, row, col))

    def fixed_view(self, name, sql, reads, uses, cols, aliases=()):
        self.views[name] = View(name, sql, sql, reads, uses, lambda s, cols=cols: list(cols), aliases=aliases,
                                first_from=reads[0])
        head = " (%s)" % ", ".join(aliases) if aliases else ""
        return Query("CREATE VIEW %s%s AS %s" % (name, head, sql))

    def writable_views(self):
        """Views over t2 written through INSTEAD OF triggers: one over a
        join, one with a column list, and one over the first whose trigger
        writes the first (a chain)."""
        out = [
            self.fixed_view("w2", "SELECT id, t1id, w, s FROM t2", ["t2"], {"t2": {"id", "t1id", "w", "s"}},
                            [("id", "int"), ("t1id", "int"), ("w", "int"), ("s", "text")]),
            self.fixed_view("wj", "SELECT t2.id, t2.w, t1.b FROM t2 LEFT JOIN t1 ON t1.id = t2.t1id", ["t2", "t1"],
                            {"t2": {"id", "w", "t1id"}, "t1": {"id", "b"}}, [("id", "int"), ("w", "int"), ("b", "text")]),
            self.fixed_view("wc", "SELECT id, w FROM w2 WHERE w IS NOT NULL", ["w2"], {"w2": {"id", "w"}},
                            [("id", "int"), ("w", "int")]),
            # a column list (a write through a view whose list is shorter than
            # its columns knows only the listed columns here)
            self.fixed_view("wa", "SELECT id, w, s FROM t2 WHERE id > 2", ["t2"], {"t2": {"id", "w", "s"}},
                            [("id", "int"), ("w", "int"), ("s", "text")], aliases=["k", "val", "note"]),
            # a grouped view (its rows are groups of t2, the NULL group too)
            self.fixed_view("wg", "SELECT t1id, count(*) AS n, CAST(sum(w) AS BIGINT) AS sw FROM t2 GROUP BY t1id",
                            ["t2"], {"t2": {"t1id", "w"}}, [("t1id", "int"), ("n", "int"), ("sw", "int")]),
        ]
        k = self.rng.randrange(3)
        # (view, event, body, chance, needs: an event of w2 the body's write fires)
        table = [
            ("wa", "INSERT", ["INSERT INTO t2 (id, w, s) VALUES (NEW.k, NEW.val, NEW.note)",
                              self.audit("wa", "ins", "NEW", "val", "k")], 0.7, None),
            ("wa", "UPDATE", ["UPDATE t2 SET w = NEW.val, s = NEW.note WHERE id = OLD.k",
                              self.audit("wa", "upd", "OLD", "note", "k")], 0.7, None),
            ("wa", "DELETE", ["DELETE FROM t2 WHERE id = OLD.k", self.audit("wa", "del", "OLD", "val", "k")], 0.7, None),
            ("w2", "INSERT", ["INSERT INTO t2 VALUES (NEW.id, NEW.t1id, NEW.w + %d, NEW.s)" % k,
                              self.audit("w2", "ins", "NEW", "s")], 0.8, None),
            ("w2", "UPDATE", ["UPDATE t2 SET w = NEW.w, s = coalesce(OLD.s, '') || '>' || coalesce(NEW.s, '') "
                              "WHERE id = OLD.id", self.audit("w2", "upd", "OLD", "w")], 0.8, None),
            ("w2", "DELETE", [self.audit("w2", "del", "OLD", "w"), "DELETE FROM t2 WHERE id = OLD.id"], 0.8, None),
            ("wj", "UPDATE", ["UPDATE t2 SET w = NEW.w WHERE id = OLD.id", self.audit("wj", "upd", "NEW", "b")],
             0.7, None),
            ("wj", "DELETE", ["DELETE FROM t2 WHERE id = OLD.id AND w IS NOT DISTINCT FROM OLD.w",
                              self.audit("wj", "del", "OLD", "b")], 0.5, None),
            # a chain: wc's trigger writes w2, whose trigger writes t2
            ("wc", "INSERT", ["INSERT INTO w2 VALUES (NEW.id + 100, NULL, NEW.w, 'via wc')",
                              self.audit("wc", "ins", "NEW", "w")], 0.7, "INSERT"),
            ("wc", "UPDATE", ["UPDATE w2 SET w = NEW.w * 2 WHERE id = OLD.id"], 0.6, "UPDATE"),
            ("wg", "DELETE", ["DELETE FROM t2 WHERE t1id IS NOT DISTINCT FROM OLD.t1id",
                              self.audit("wg", "del", "OLD", "n", "t1id")], 0.5, None),
            ("wg", "UPDATE", ["UPDATE t2 SET w = coalesce(w, 0) + NEW.n WHERE t1id IS NOT DISTINCT FROM OLD.t1id"],
             0.5, None),
        ]
        for view, event, body, p, needs in table:
            if (needs is None or needs in self.instead.get("w2", [])) and self.chance(p):
                out.append(self.trigger(view, event, body))
        return out

    def view_write(self):
        rng = self.rng
        if not self.instead:
            return self.write()
        view = self.pick(sorted(self.instead))
        event = self.pick(self.instead[view])
        if view == "wg":
            o, p, _ = self.pred_on([("t1id", "int"), ("n", "int"), ("sw", "int")])
            s = ("UPDATE wg SET n = n * %d WHERE %%s" % rng.randrange(1, 4) if event == "UPDATE"
                 else "DELETE FROM wg WHERE %s")
            return Query(s % o, pg_sql=s % p)
        if view == "wa":
            if event == "INSERT":
                if self.chance(0.4):
                    return Query("INSERT INTO wa (k, note) VALUES (%d, %s)" % (rng.randrange(1, 40), self.val("text")))
                return Query("INSERT INTO wa VALUES (%d, %s, %s)" % (rng.randrange(1, 40), self.val("int"),
                                                                     self.val("text")))
            o, p, _ = self.pred_on([("k", "int"), ("val", "int"), ("note", "text")])
            if event == "UPDATE":
                s = "UPDATE wa SET %s WHERE %%s" % self.pick(["val = val * 2", "note = 'u', val = k", "k = k"])
                return Query(s % o, pg_sql=s % p)
            return Query("DELETE FROM wa WHERE %s" % o, pg_sql="DELETE FROM wa WHERE %s" % p)
        if event == "INSERT":
            if view == "w2":
                if self.chance(0.3):
                    return Query("INSERT INTO w2 SELECT id + %d, id, a, b FROM t1 WHERE %s" % (
                        rng.randrange(40, 60), self.pick(["a > 0", "b IS NOT NULL", "id < 3", "FALSE"])))
                if self.chance(0.15):
                    # the view's own rows, read before its trigger writes any
                    return Query("INSERT INTO w2 SELECT id + %d, t1id, w, s FROM w2 WHERE id < %d" % (
                        rng.randrange(60, 90), rng.randrange(2, 12)))
                if self.chance(0.2):
                    return Query("INSERT INTO w2 (id, w) VALUES (%d, %s)" % (rng.randrange(1, 40), self.val("int")))
                rows = ["(%d, %s, %s, %s)" % (rng.randrange(1, 40), self.val("int"), self.val("int"), self.val("text"))
                        for _ in range(rng.randrange(1, 3))]
                return Query("INSERT INTO w2 VALUES " + ", ".join(rows))
            return Query("INSERT INTO wc VALUES (%d, %s)" % (rng.randrange(1, 40), self.val("int", 0)))
        if event == "UPDATE":
            if view == "w2" and self.chance(0.2):
                # parameters, also inside a SET subquery reading the view's row
                return Query("UPDATE w2 SET w = (SELECT max(a) FROM t1 WHERE t1.id = w2.t1id) + $1 WHERE id > $2",
                             params=[rng.randrange(-3, 4), rng.randrange(0, 20)])
            if view == "w2":
                o, p, _ = self.pred_on([("w", "int"), ("s", "text"), ("id", "int")])
                s = "UPDATE w2 SET %s WHERE %%s" % self.pick([
                    "w = w + 1", "s = 'x', w = NULL", "w = id, s = s || 'y'",
                    # subqueries in SET, reading the view's row or not
                    "w = (SELECT max(a) FROM t1 WHERE t1.id = w2.t1id)", "w = (SELECT count(*) FROM t1) - w",
                    "s = (SELECT min(b) FROM t1 WHERE t1.a > w2.w)"])
                return Query(s % o, pg_sql=s % p)
            if view == "wj":
                o, p, _ = self.pred_on([("w", "int"), ("b", "text")])
                return Query("UPDATE wj SET w = %s WHERE %s" % (self.val("int"), o),
                             pg_sql="UPDATE wj SET w = %s WHERE %s" % (self.val("int"), p)) if False else Query(
                    "UPDATE wj SET w = coalesce(w, 0) - 1 WHERE %s" % o, pg_sql="UPDATE wj SET w = coalesce(w, 0) - 1 WHERE %s" % p)
            return Query("UPDATE wc SET w = w + 1 WHERE w > %d" % rng.randrange(-2, 5))
        o, p, _ = self.pred_on([("w", "int"), ("id", "int")] + ([("s", "text")] if view == "w2" else [("b", "text")]))
        if self.chance(0.3):
            # a subquery in the WHERE, correlated with the view's row or not
            extra = self.pick(["w IN (SELECT a FROM t1)", "EXISTS (SELECT 1 FROM t1 WHERE t1.id = %s.id)" % view,
                               "id > (SELECT count(*) FROM t1)"])
            o, p = "%s OR %s" % (o, extra), "%s OR %s" % (p, extra)
        return Query("DELETE FROM %s WHERE %s" % (view, o), pg_sql="DELETE FROM %s WHERE %s" % (view, p))


class MatviewSteps:
    """Materialized views: CREATE, REFRESH [CONCURRENTLY], DROP [CASCADE]."""

    def create_matview(self, later=False):
        rng = self.rng
        name = self.fresh("m")
        bodies = [
            ("SELECT id, a, b FROM t1 WHERE %s", [("id", "int"), ("a", "int"), ("b", "text")], "t1"),
            ("SELECT coalesce(g, -99) AS g, count(*) AS n, sum(a) AS s FROM t1 WHERE %s GROUP BY g",
             [("g", "int"), ("n", "int"), ("s", "int")], "t1"),
            ("SELECT t2.id AS id, t2.w AS w, t1.a AS a FROM t2 LEFT JOIN t1 ON t1.id = t2.t1id WHERE %s",
             [("id", "int"), ("w", "int"), ("a", "int")], "t2"),
            ("SELECT id, rank() OVER (ORDER BY a NULLS FIRST) AS rk, b FROM t1 WHERE %s",
             [("id", "int"), ("rk", "int"), ("b", "text")], "t1"),
            ("SELECT id FROM t1 WHERE %s UNION SELECT t1id FROM t2 WHERE t1id IS NOT NULL",
             [("id", "int")], "t1"),
            ("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5) "
             "SELECT r.n AS n, t1.b AS b FROM r LEFT JOIN t1 ON t1.id = r.n WHERE %s", [("n", "int"), ("b", "text")], "r"),
        ]
        mvs = [m for m, (src, _b, _u) in self.matviews.items() if "id" in src.names() and src.populated]
        # over the written views (which PostgreSQL never makes again)
        bodies.append(("SELECT k AS id, val AS w FROM wa WHERE %s", [("id", "int"), ("w", "int")], "wa"))
        bodies.append(("SELECT id, w, s FROM w2 WHERE %s", [("id", "int"), ("w", "int"), ("s", "text")], "w2"))
        if mvs:
            base = self.pick(mvs)
            bodies.append(("SELECT id, %s AS y FROM " + base + " WHERE %s",
                           [("id", "int"), ("y", "int")], base))
        text, cols, first = self.pick(bodies)
        where_cols = {"t1": self.tables["t1"].cols, "t2": [("t2.w", "int"), ("t2.s", "text")],
                      "r": [("r.n", "int")], "wa": [("k", "int"), ("val", "int"), ("note", "text")],
                      "w2": [("id", "int"), ("w", "int"), ("s", "text"), ("t1id", "int")]}.get(first)
        if where_cols is None:
            ints = [c for c in self.matviews[first][0].of("int")]
            y = self.pick(ints)
            text = text % (y, "%s")
            where_cols = self.matviews[first][0].cols
        if first == "t1" and "GROUP BY" not in text and "UNION" not in text:
            where_cols = [(c, k) for c, k in where_cols]
        o, p, _ = self.pred_on(where_cols) if self.chance(0.7) else ("TRUE", "TRUE", set())
        if "GROUP BY" in text:
            # g never holds -99: the NULL group keys the row as -99
            pass
        data = " WITH NO DATA" if self.chance(0.2) else ""
        src = Source(name, cols, "matview", populated=not data)
        self.matviews[name] = (src, (text % o, text % p), False)
        # PostgreSQL reports the rows it stored, ours nothing
        out = [Query("CREATE MATERIALIZED VIEW %s AS %s%s" % (name, text % o, data),
                     pg_sql="CREATE MATERIALIZED VIEW %s AS %s%s" % (name, text % p, data), status_only=True)]
        if self.chance(0.6):
            key = cols[0][0]
            out.append(Query("CREATE UNIQUE INDEX %s_key ON %s (%s)" % (name, name, key)))
            self.matviews[name] = (src, (text % o, text % p), True)
        if later and src.populated and len(cols) > 1 and cols[1][1] == "int" and self.chance(0.25):
            # a unique index on another column: building it and each refresh
            # may meet repeated values (refused by both), a concurrent refresh
            # moves values between keys
            out.append(Query("CREATE UNIQUE INDEX %s_u ON %s (%s)" % (name, name, cols[1][0])))
            if not self.matviews[name][2]:
                self.matviews[name] = (src, (text % o, text % p), "maybe")
        # (an index key holds at most 2,048 bytes here: no index over texts)
        elif len(cols) > 1 and cols[1][1] == "int" and self.chance(0.5):
            out.append(Query("CREATE INDEX %s_c ON %s (%s)" % (name, name, cols[1][0])))
        return out

    def refresh(self):
        if not self.matviews:
            return []
        name = self.pick(sorted(self.matviews))
        src, body, unique = self.matviews[name]
        conc = self.chance(0.4)
        out = []
        if conc and (not unique or not src.populated):
            # both refuse; the class of the missing-index refusal is our own
            out.append(Query("REFRESH MATERIALIZED VIEW CONCURRENTLY " + name, any_error=not unique))
        elif conc and unique == "maybe":
            # the unique index may have failed to build (then both refuse)
            out.append(Query("REFRESH MATERIALIZED VIEW CONCURRENTLY " + name, any_error=True))
        else:
            out.append(Query("REFRESH MATERIALIZED VIEW %s%s" % ("CONCURRENTLY " if conc else "", name)))
            src.populated = True
        out.append(self.mark(Query("SELECT * FROM " + name), src))
        if self.chance(0.15):
            # its plain index goes (pg_matviews shows whether any is left)
            out.append(Query("DROP INDEX IF EXISTS %s_c" % name))
            self.dropped_index.add(name)
        if len(src.cols) > 1:
            c, k = src.cols[1]
            out.append(self.mark(Query("SELECT * FROM %s WHERE %s = %s" % (name, c, self.val(k, 0))), src))
        return out

    def drop_matview(self):
        if not self.matviews:
            return []
        name = self.pick(sorted(self.matviews))
        # the materialized views over it, and those over them
        gone = [name]
        for m, (_s, body, _u) in self.matviews.items():
            if m not in gone and any(re.search(r"\bFROM %s\b" % x, body[0]) for x in gone):
                gone.append(m)
        deps = [v for v in self.views.values() if set(v.reads) & set(gone)]
        # dependants are found here by the first FROM of their text
        if any(v.first_from not in gone for v in deps):
            return []
        if len(gone) > 1 or deps:
            if self.chance(0.4):
                # both refuse; the class is our own
                return [Query("DROP MATERIALIZED VIEW " + name, any_error=True)]
            cascade = True
        else:
            cascade = self.chance(0.3)
        for m in gone:
            del self.matviews[m]
        for v in deps:
            del self.views[v.name]
        return [Query("DROP MATERIALIZED VIEW %s%s" % (name, " CASCADE" if cascade else ""))]
