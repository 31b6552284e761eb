"""Full-text search: vectors, queries, matching, headlines, utilities and the
full-text index paths, against PostgreSQL 15.

Documents are English-like text of stemmable words, stop words, numbers,
punctuation and accented Latin, Greek and Cyrillic words. PostgreSQL runs in a
C.UTF-8 database so that it knows non-ASCII letters, and is handed every
non-ASCII text in Normalization Form KD, which this engine's tokenizer applies
itself; the lexemes of both engines are then the same bytes.

Where the engines differ on purpose the generator keeps out of the way (each
spot says what differs), or maps PostgreSQL's value to this engine's form:
  - the text of a TSQUERY: this engine writes every OR in parentheses and
    nothing else, PostgreSQL parenthesises by precedence (`pg_query_text`
    re-renders PostgreSQL's text; plain-text builders here join their words as a
    balanced tree, PostgreSQL as a left-deep one, so those are rebalanced);
  - a phrase whose prefix operand meets a lexeme without positions besides
    others: no match in PostgreSQL ("maybe"), a match here through the other
    lexemes' positions; the stripped words joined to documents begin with no
    query word;
  - ranks: both rank functions use formulas of their own, so ranked top-k
    through the index is compared with ours over an unindexed copy, and the
    ranks themselves with those formulas computed here (`expected_ranks`)
    from the vector's text.
"""
from __future__ import annotations

import math
import re
import unicodedata

from peer import Query, Workload, canon

STOP = ["the", "a", "an", "and", "or", "not", "no", "of", "in", "is", "it", "to", "over", "under",
        "very", "only", "own", "same", "s", "t", "was", "by", "with", "from", "at", "on", "he", "she",
        "they", "this", "that", "all", "do", "does", "more", "most", "off", "once", "then", "there"]

WORDS = ["running", "runs", "runner", "ran", "run", "cats", "cat", "catty", "dogs", "dog", "jumped",
         "jumps", "jumping", "quick", "quickly", "quicker", "brown", "fox", "foxes", "lazy", "laziness",
         "connection", "connected", "connecting", "connects", "happy", "happiness", "happily", "flies",
         "flying", "fly", "generous", "generously", "generosity", "database", "databases", "encrypted",
         "encryption", "encrypting", "index", "indexes", "indices", "indexing", "search", "searched",
         "searching", "searcher", "query", "queries", "queried", "rank", "ranking", "ranked", "vector",
         "vectors", "national", "nationality", "nation", "organization", "organize", "organizing",
         "agreed", "agreement", "feed", "feeding", "hopping", "hoped", "hoping", "sky", "skies", "dying",
         "lying", "tied", "argument", "arguing", "generate", "generation", "news", "mice", "mouse",
         "bus", "buses", "gas", "thesis", "caresses", "ponies", "cry", "crying", "cried",
         "formality", "sensational", "traditional", "electrical", "hopeful", "goodness", "communism",
         "activate", "angularity", "homologous", "effective", "bowdlerize", "inning", "outing", "canning",
         "herring", "earring", "proceed", "exceed", "succeed", "andes", "atlas", "cosmos", "bias", "idly",
         "gently", "ugly", "early", "singly", "sky", "consign", "consigned", "kneel", "knelt"]

NUMBERS = ["42", "3", "2026", "007", "3.14", "1.5", "100", "0", "65535", "16384", "12.5.7"]

# Non-ASCII words whose lower-case form is the same under full Unicode case
# mapping and under the C library's one-character mapping, and that both
# engines cut alike (no ideographs or Thai, which the word-boundary rules cut
# by dictionary; no final capital sigma).
UNICODE = ["café", "Café", "naïve", "façade", "résumé", "Ångström", "jalapeño", "crème", "brûlée",
           "Über", "über", "straße", "ﬁsh", "ＡＢＣ", "σοφία", "λόγος", "москва", "Привет", "zoë",
           "Éclair", "niño", "cafés", "résumés", "x²", "№5", "ﬀort", "Ⅻ", "٣٤", "😀", "ÀÉÎÕÜ", "İstanbul",
           "ẞ", "Ω", "µ", "ｆｕｌｌ", "ｶﾀｶﾅ", "한국어", "हिन्दी", "עברית", "العربية", "ελληνικά", "Ђорђе",
           "ǅemal", "ĳ"]

PUNCT = [",", ".", "!", "?", ";", ":", "(", ")", "\"", "...", " -- "]

CONFIGS = ["english", "simple"]


def lit(s: str) -> str:
    return "'" + s.replace("'", "''") + "'"


def pglit(s: str) -> str:
    """A text literal for PostgreSQL: non-ASCII text in Normalization Form KD."""
    if all(ord(c) < 128 for c in s):
        return lit(s)
    return "normalize(%s, NFKD)" % lit(s)


def is_stop(word: str) -> bool:
    return word.lower() in STOP


# ---------------------------------------------------------------- documents


# The words of the current seed: all of WORDS, or a handful so that phrases
# and conjunctions match often.
_vocab = WORDS


def pick_word(rng, stop_share=0.3):
    r = rng.random()
    if r < stop_share:
        w = rng.choice(STOP)
    elif r < stop_share + 0.08:
        w = rng.choice(NUMBERS)
    elif r < stop_share + 0.16:
        w = rng.choice(UNICODE)
    else:
        w = rng.choice(_vocab)
    c = rng.random()
    if c < 0.15:
        w = w.capitalize() if w.isascii() else w
    elif c < 0.2 and w.isascii():
        w = w.upper()
    return w


def document(rng, n=None):
    shape = rng.random()
    if shape < 0.03:
        return ""
    if shape < 0.05:
        return rng.choice(["...", " , ; ", "!!", "\"\""])
    if shape < 0.09:
        return " ".join(rng.choice(STOP) for _ in range(rng.randint(1, 5)))
    if n is None:
        n = rng.randint(1, 24)
    out = []
    for _ in range(n):
        w = pick_word(rng)
        p = rng.random()
        if p < 0.12:
            w = w + rng.choice(PUNCT[:6])
        elif p < 0.16:
            w = "(" + w + ")"
        elif p < 0.19:
            w = "\"" + w + "\""
        out.append(w)
    sep = [rng.choice([" ", " ", " ", "  ", "\t", "\n", " -- "]) for _ in out]
    return "".join(w + s for w, s in zip(out, sep)).strip()


# ---------------------------------------------------------------- tsquery text of PostgreSQL


class _Node:
    __slots__ = ("kind", "a", "b", "text", "prefix", "weights", "dist")

    def __init__(self, kind, a=None, b=None, text="", prefix=False, weights="", dist=1):
        self.kind, self.a, self.b = kind, a, b
        self.text, self.prefix, self.weights, self.dist = text, prefix, weights, dist


def _pg_tokens(s):
    i, out = 0, []
    while i < len(s):
        c = s[i]
        if c == " ":
            i += 1
        elif c == "'":
            j, buf = i + 1, []
            while True:
                if s[j] == "'" and j + 1 < len(s) and s[j + 1] == "'":
                    buf.append("'")
                    j += 2
                elif s[j] == "'":
                    break
                elif s[j] == "\\":
                    buf.append(s[j + 1])
                    j += 2
                else:
                    buf.append(s[j])
                    j += 1
            j += 1
            suffix = ""
            if j < len(s) and s[j] == ":":
                j += 1
                while j < len(s) and s[j] in "*ABCD":
                    suffix += s[j]
                    j += 1
            out.append(("lex", "".join(buf), suffix))
            i = j
        elif c == "<":
            j = s.index(">", i)
            body = s[i + 1:j]
            out.append(("phrase", 1 if body == "-" else int(body)))
            i = j + 1
        else:
            out.append((c,))
            i += 1
    return out


def _pg_parse(tokens):
    pos = [0]

    def peek():
        return tokens[pos[0]] if pos[0] < len(tokens) else ("end",)

    def take():
        t = peek()
        pos[0] += 1
        return t

    def operand():
        t = take()
        if t[0] == "(":
            n = or_expr()
            assert take()[0] == ")"
            return n
        assert t[0] == "lex", t
        return _Node("lex", text=t[1], prefix="*" in t[2], weights="".join(x for x in "ABCD" if x in t[2]))

    def unary():
        if peek()[0] == "!":
            take()
            return _Node("not", unary())
        return operand()

    def phrase():
        n = unary()
        while peek()[0] == "phrase":
            d = take()[1]
            n = _Node("phrase", n, unary(), dist=d)
        return n

    def chain(sub, op, kind):
        n = sub()
        while peek()[0] == op:
            take()
            n = _Node(kind, n, sub())
        return n

    def and_expr():
        return chain(phrase, "&", "and")

    def or_expr():
        return chain(and_expr, "|", "or")

    root = or_expr()
    assert peek()[0] == "end"
    return root


def _rebalance(n):
    """Chains of one associative operator rebuilt pairwise, level by level."""
    if n is None or n.kind == "lex":
        return n
    if n.kind in ("and", "or"):
        items = []

        def flat(x):
            if x.kind == n.kind:
                flat(x.a)
                flat(x.b)
            else:
                items.append(_rebalance(x))
        flat(n)
        while len(items) > 1:
            nxt = [_Node(n.kind, items[i], items[i + 1]) for i in range(0, len(items) - 1, 2)]
            if len(items) % 2:
                nxt.append(items[-1])
            items = nxt
        return items[0]
    n.a = _rebalance(n.a)
    n.b = _rebalance(n.b)
    return n


def _render(n):
    if n.kind == "lex":
        s = "'" + n.text + "'"
        if n.prefix or n.weights:
            s += ":" + ("*" if n.prefix else "") + n.weights
        return s
    if n.kind == "and":
        return _render(n.a) + " & " + _render(n.b)
    if n.kind == "or":
        return "(" + _render(n.a) + " | " + _render(n.b) + ")"
    if n.kind == "not":
        return "!" + _render(n.a)
    if n.dist == 1:
        return _render(n.a) + " <-> " + _render(n.b)
    return "%s <%d> %s" % (_render(n.a), n.dist, _render(n.b))


def pg_query_text(text, balanced=False):
    """PostgreSQL's text of a TSQUERY written the way this engine writes it."""
    if not isinstance(text, str) or text == "":
        return text
    root = _pg_parse(_pg_tokens(text))
    if balanced:
        root = _rebalance(root)
    return _render(root)


def map_cols(cols, balanced=False):
    """A `ref_row` that re-renders the TSQUERY texts in columns `cols`."""
    def f(row):
        return tuple(pg_query_text(v, balanced) if i in cols else v for i, v in enumerate(row))
    return f


def nfkd(row):
    """PostgreSQL's text in the decomposed form this engine's lexemes have."""
    return tuple(unicodedata.normalize("NFKD", v) if isinstance(v, str) else v for v in row)


# ---------------------------------------------------------------- query language


def query_word(rng, config, avoid_stop=True):
    while True:
        w = pick_word(rng, stop_share=0.0 if (avoid_stop and config == "english") else 0.2)
        # A bare lexeme of the query language is letters, digits and "_";
        # a number with a period ends it.
        if "." in w or "ﬁ" in w or "Ａ" in w:
            continue
        # Letters and digits only: a bare lexeme here ends at a character
        # without the Alphabetic or Numeric property (a virama, a symbol such
        # as № or an emoji), where PostgreSQL's parser reads on.
        if not all(unicodedata.category(c)[0] in "LN" for c in w):
            continue
        return w


def gen_query_tree(rng, config, depth=0, in_phrase=False, matchable=True):
    """A random query as text, in the syntax both engines read alike.

    `matchable`: keep AND, OR and NOT out of phrase operands (this engine
    refuses to match those)."""
    r = rng.random()
    if depth >= 3 or r < 0.35:
        w = query_word(rng, config)
        if rng.random() < 0.15:
            w = "'" + w + "'"
        s = rng.random()
        if s < 0.12:
            w += ":*"
        elif s < 0.2:
            w += ":" + "".join(rng.sample("ABCD", rng.randint(1, 2)))
        elif s < 0.23:
            w += ":*" + rng.choice("ABCD")
        return w
    if in_phrase and matchable:
        op = "phrase"
    else:
        op = rng.choice(["and", "and", "or", "or", "not", "phrase", "group"])
    if op == "group":
        return "(" + gen_query_tree(rng, config, depth + 1, False, matchable) + ")"
    if op == "not":
        inner = gen_query_tree(rng, config, depth + 1, False, matchable)
        # "!" here negates the whole phrase chain after it, in PostgreSQL only
        # its first operand: a group says the same to both.
        return "!(" + inner + ")" if rng.random() < 0.5 or "<" in inner else "!" + inner
    if op == "phrase":
        dist = rng.choice(["<->", "<->", "<2>", "<3>", "<1>"])
        left = gen_query_tree(rng, config, depth + 1, True, matchable)
        right = gen_query_tree(rng, config, depth + 1, True, matchable)
        if not matchable:
            # The right operand of a phrase must be an operand (a lexeme or a group).
            if not _is_operand(right):
                right = "(" + right + ")"
            if not _is_operand(left) and not _is_phrase_chain(left):
                left = "(" + left + ")"
        return "%s %s %s" % (left, dist, right)
    sym = " & " if op == "and" else " | "
    a = gen_query_tree(rng, config, depth + 1, False, matchable)
    b = gen_query_tree(rng, config, depth + 1, False, matchable)
    if op == "or" and _balanced_group(b) and "|" in _top_level(b[1:-1]):
        # PostgreSQL writes a | (b | c) as a | b | c, which reads back
        # left-deep; the same query without the group is left-deep in both.
        b = b[1:-1]
    if op == "and":
        a = a if " | " not in a or a.startswith("(") else "(" + a + ")"
        b = b if " | " not in b or b.startswith("(") else "(" + b + ")"
    return a + sym + b


def _is_operand(s):
    return " " not in s and not s.startswith("!") or (s.startswith("(") and _balanced_group(s))


def _balanced_group(s):
    depth = 0
    for i, c in enumerate(s):
        depth += c == "("
        depth -= c == ")"
        if depth == 0 and i != len(s) - 1:
            return False
    return s.endswith(")")


def _top_level(s):
    """The characters of `s` outside parentheses."""
    depth, out = 0, []
    for c in s:
        depth += c == "("
        if depth == 0:
            out.append(c)
        depth -= c == ")"
    return "".join(out)


def _is_phrase_chain(s):
    return "&" not in s and "|" not in s and "!" not in s


# ---------------------------------------------------------------- plain-text queries


def plain_text(rng, n_max=8):
    n = rng.randint(1, n_max)
    words = [pick_word(rng, stop_share=0.35) for _ in range(n)]
    if rng.random() < 0.3:
        words = [w + rng.choice([",", ".", "!", "?"]) if rng.random() < 0.3 else w for w in words]
    return words


def has_content(words, config):
    """Whether some word yields a lexeme (an empty query is an error here,
    an empty query with a notice in PostgreSQL)."""
    return any(any(c.isalnum() for c in w) and not (config == "english" and is_stop(w.strip(",.!?")))
               for w in words)


def websearch_text(rng, config):
    """Words, "quoted phrases", -negations and or, without punctuation inside
    words (this engine normalises a web-search word whole, punctuation
    included, where PostgreSQL splits it)."""
    parts, content = [], False
    for _ in range(rng.randint(1, 7)):
        r = rng.random()
        if r < 0.15:
            parts.append(rng.choice(["or", "OR", "Or"]))
        elif r < 0.3:
            ws = [pick_word(rng, 0.3) for _ in range(rng.randint(1, 4))]
            ws = [w for w in ws if "." not in w] or ["cat"]
            neg = "-" if rng.random() < 0.25 else ""
            parts.append(neg + "\"" + " ".join(ws) + "\"")
            content |= not neg and has_content(ws, config)
        else:
            w = pick_word(rng, 0.25)
            if "." in w or w.lower() == "or" or not all(unicodedata.category(c)[0] in "LN" for c in w):
                # (a web-search word is normalised whole, symbols included)
                # (a negated "or" also separates groups here; PostgreSQL negates the word)
                w = "cats"
            neg = "-" if rng.random() < 0.2 else ""
            parts.append(neg + w)
            content |= not neg and not (config == "english" and is_stop(w))
    if not content:
        parts.append(rng.choice(WORDS))
    if rng.random() < 0.1:
        parts.insert(rng.randrange(len(parts) + 1), "\"\"")
    if rng.random() < 0.1:
        parts.append("\"" + " ".join(pick_word(rng, 0.3).replace(".", "") for _ in range(rng.randint(0, 3))))
    # An "or" first, last or after another "or" adds nothing here; PostgreSQL
    # takes it as the word "or" (a lexeme under simple).
    kept = []
    for p in parts:
        if p.lower() == "or" and (not kept or kept[-1].lower() == "or"):
            continue
        kept.append(p)
    while kept and kept[-1].lower() == "or":
        kept.pop()
    return " ".join(kept)


# ---------------------------------------------------------------- ranks

RANK_WORDS = ["cat", "dog", "run", "fox", "quick", "brown", "index", "search", "vector", "rank", "news",
              "lazi", "connect", "happi", "fli", "generous", "encrypt", "queri", "nation", "organ"]
WEIGHT = {0: 0.1, 1: 0.2, 2: 0.4, 3: 1.0}


def parse_vector_text(text):
    """{lexeme: [(position, weight code)]} from a vector's text form."""
    out = {}
    for m in re.finditer(r"'([^']*)'(?::([0-9A-D,]+))?", text):
        words = []
        for p in (m.group(2).split(",") if m.group(2) else []):
            code = {"A": 3, "B": 2, "C": 1}.get(p[-1], 0)
            words.append((int(p.rstrip("ABCD")), code))
        out[m.group(1)] = words
    return out


def parse_simple_query(text):
    """A query text of lower-case ASCII words read with this engine's grammar
    (operands: lexemes with :*/weights and groups; "!" over a phrase chain)."""
    toks = re.findall(r"\(|\)|!|&|\||<->|<\d+>|[a-z0-9_]+(?::[*A-D]*)?", text)
    pos = [0]

    def peek():
        return toks[pos[0]] if pos[0] < len(toks) else None

    def take():
        pos[0] += 1
        return toks[pos[0] - 1]

    def operand():
        t = take()
        if t == "(":
            n = or_expr()
            take()
            return n
        word, _, suffix = t.partition(":")
        mask = sum({"A": 8, "B": 4, "C": 2, "D": 1}[c] for c in set(suffix) if c != "*")
        return ("lex", word, "*" in suffix, mask)

    def phrase():
        n = operand()
        while peek() and peek().startswith("<"):
            take()
            n = ("phrase", n, operand())
        return n

    def unary():
        if peek() == "!":
            take()
            return ("not", unary())
        return phrase()

    def chain(sub, op, kind):
        n = sub()
        while peek() == op:
            take()
            n = (kind, n, sub())
        return n

    def and_expr():
        return chain(unary, "&", "and")

    def or_expr():
        return chain(and_expr, "|", "or")

    return or_expr()


def lexeme_positions(vec, word, prefix, mask):
    def admitted(ws):
        return [w for w in ws if not mask or mask & (1 << w[1])]
    if not prefix:
        return admitted(vec.get(word, []))
    out = set()
    for lex, ws in vec.items():
        if lex.startswith(word):
            out.update(admitted(ws))
    return sorted(out)


def expected_ranks(vec_text, query, norm):
    """TS_RANK and TS_RANK_CD of this engine, from the vector's text."""
    vec = parse_vector_text(vec_text)
    length = sum(len(ws) for ws in vec.values())
    uniq = len(vec)

    def normalise(score):
        if norm & 1 and length > 1:
            score /= 1 + math.log(length)
        if norm & 2 and length > 0:
            score /= length
        if norm & 8 and uniq > 0:
            score /= uniq
        if norm & 16 and uniq > 1:
            score /= 1 + math.log(uniq)
        if norm & 32:
            score /= 1 + score
        return score

    basic = 0.0
    lists = []

    def walk(n, positive, under_not):
        if n[0] == "lex":
            p = lexeme_positions(vec, n[1], n[2], n[3])
            if positive and p:
                basic_add(sum(WEIGHT[c] for _, c in p) * (1 + math.log(1 + len(p))))
            if not under_not:
                lists.append(p)
        elif n[0] == "not":
            walk(n[1], not positive, True)
        else:
            walk(n[1], positive, under_not)
            walk(n[2], positive, under_not)

    acc = [0.0]

    def basic_add(x):
        acc[0] += x
    walk(query, True, False)
    basic = normalise(acc[0])

    if not lists or any(not p for p in lists):
        cd = 0.0
    else:
        items = sorted(((pos, c, t) for t, p in enumerate(lists) for pos, c in p), key=lambda x: x[0])
        k, counts, covered, left, best = len(lists), [0] * len(lists), 0, 0, 0.0
        for right, (rpos, _, term) in enumerate(items):
            counts[term] += 1
            if counts[term] == 1:
                covered += 1
            if covered == k:
                while True:
                    s = sum(WEIGHT[items[i][1]] for i in range(left, right + 1)) / (rpos - items[left][0] + 1)
                    best = max(best, s)
                    counts[items[left][2]] -= 1
                    gone = counts[items[left][2]] == 0
                    left += 1
                    if gone:
                        break
                covered = k - 1
        cd = normalise(best)
    return basic, cd


def rank_query(rng, depth=0):
    """A query of stems both configurations keep as they are, with
    prefixes, weights, negations and phrases."""
    r = rng.random()
    if depth >= 3 or r < 0.4:
        w = rng.choice(RANK_WORDS)
        s = rng.random()
        if s < 0.15:
            w = w[:rng.randint(1, len(w))] + ":*"
        elif s < 0.3:
            w += ":" + "".join(rng.sample("ABCD", rng.randint(1, 3)))
        return w
    op = rng.choice(["&", "&", "|", "!", "<->", "<2>"])
    if op == "!":
        return "!(" + rank_query(rng, depth + 1) + ")"
    if op.startswith("<"):
        return "%s %s %s" % (rng.choice(RANK_WORDS), op, rng.choice(RANK_WORDS))
    return "(%s %s %s)" % (rank_query(rng, depth + 1), op, rank_query(rng, depth + 1))


# ---------------------------------------------------------------- workload


def cfg_args(rng, config, text):
    """(ours, postgres) argument lists with or without the configuration."""
    if config == "english" and rng.random() < 0.3:
        return lit(text), pglit(text)
    # Names are matched case-insensitively; "pg_catalog." is known for english
    # only here.
    spelled = rng.choice({"english": ["english", "English", "ENGLISH", "pg_catalog.english"],
                          "simple": ["simple", "Simple", "SIMPLE"]}[config])
    return "%s, %s" % (lit(spelled), lit(text)), "%s, %s" % (lit(spelled), pglit(text))


def workload(rng) -> Workload:
    global _vocab
    _vocab = WORDS if rng.random() < 0.6 else rng.sample(WORDS, rng.randint(3, 8))
    w = Workload(pg_ctype="C.UTF-8")
    q = w.queries

    # Tables: docs without an index; docs_ix with full-text indexes on the text
    # (english) and on the vector; docs_sx with an index of configuration simple
    # on the text. PostgreSQL gets GIN indexes over the same vectors.
    n_rows = rng.randint(6, 24) if rng.random() < 0.8 else rng.randint(60, 300)
    # Long documents too, but no lexeme past 255 positions (PostgreSQL keeps 256).
    long_words = 1500 if _vocab is WORDS else 250
    bodies = [document(rng) if rng.random() < 0.97 else document(rng, rng.randint(200, long_words))
              for _ in range(n_rows)]
    nulls = {i for i in range(n_rows) if rng.random() < 0.05}
    # Row ids, sometimes negative (the integer key order of the index entries).
    id_base = 1 if rng.random() < 0.7 else 1 - n_rows // 2

    def ident(i):
        return i + id_base

    shapes = [rng.choice(["", "", "", "", "", "strip", "concat"]) for _ in range(n_rows)]
    tv_cfg = [rng.choice(CONFIGS) for _ in range(n_rows)]
    weights = [rng.choice(["", "", "A", "B", "C", "D"]) for _ in range(n_rows)]
    for t in ("docs", "docs_ix", "docs_sx"):
        w.setup.append("CREATE TABLE %s (id INTEGER PRIMARY KEY, body TEXT, tv TSVECTOR)" % t)
    index_first = rng.random() < 0.5

    def make_indexes():
        # (CONCURRENTLY builds the same index without holding writers off.)
        conc = "CONCURRENTLY " if rng.random() < 0.3 else ""
        w.setup.append(Query("CREATE INDEX %six_body ON docs_ix USING FTS (body)" % conc,
                             pg_sql="CREATE INDEX ix_body ON docs_ix USING GIN (to_tsvector('english', body))"))
        w.setup.append(Query("CREATE INDEX ix_tv ON docs_ix USING FTS (tv)",
                             pg_sql="CREATE INDEX ix_tv ON docs_ix USING GIN (tv)"))
        w.setup.append(Query("CREATE INDEX sx_body ON docs_sx USING FTS (body) WITH (config = 'simple')",
                             pg_sql="CREATE INDEX sx_body ON docs_sx USING GIN (to_tsvector('simple', body))"))

    if index_first:
        make_indexes()

    def body_lit(i, pg):
        if i in nulls:
            return "NULL"
        return pglit(bodies[i]) if pg else lit(bodies[i])

    def tv_expr(i, pg):
        if i in nulls:
            return "NULL"
        body = body_lit(i, pg)
        e = "to_tsvector(%s, %s)" % (lit(tv_cfg[i]), body)
        if weights[i]:
            e = "setweight(%s, %s)" % (e, lit(weights[i]))
        if shapes[i] == "strip":
            e = "strip(%s)" % e
        elif shapes[i] == "concat":
            # A stripped left operand: PostgreSQL shifts the right one by the
            # left's last position, this engine never shifts. Its words begin
            # with no query word: a prefix operand of a phrase that meets a
            # lexeme without positions makes the phrase "maybe", so no match,
            # in PostgreSQL, where this engine matches through the positions
            # of the other lexemes the prefix meets.
            e = "strip(to_tsvector('simple', 'zebras quokkas Yaks')) || %s" % e
        return e

    for t in ("docs", "docs_ix", "docs_sx"):
        for i in range(n_rows):
            w.setup.append(Query("INSERT INTO %s VALUES (%d, %s, %s)" % (t, ident(i), body_lit(i, False), tv_expr(i, False)),
                                 pg_sql="INSERT INTO %s VALUES (%d, %s, %s)" % (
                                     t, ident(i), body_lit(i, True), tv_expr(i, True))))
    # The same rows under a text key and under a two-column key, indexed.
    w.setup.append("CREATE TABLE docs_k (k TEXT PRIMARY KEY, tv TSVECTOR)")
    w.setup.append("CREATE TABLE docs_k2 (a INTEGER, b TEXT, tv TSVECTOR, PRIMARY KEY (a, b))")
    w.setup.append(Query("CREATE INDEX k_tv ON docs_k USING FTS (tv)", pg_sql="CREATE INDEX k_tv ON docs_k USING GIN (tv)"))
    w.setup.append(Query("CREATE INDEX k2_tv ON docs_k2 USING FTS (tv)",
                         pg_sql="CREATE INDEX k2_tv ON docs_k2 USING GIN (tv)"))
    for i in range(n_rows):
        for t, key in (("docs_k", "'k%03d'" % (n_rows - i)), ("docs_k2", "%d, 'b%d'" % (i % 3, i))):
            w.setup.append(Query("INSERT INTO %s VALUES (%s, %s)" % (t, key, tv_expr(i, False)),
                                 pg_sql="INSERT INTO %s VALUES (%s, %s)" % (t, key, tv_expr(i, True))))
    if not index_first:
        make_indexes()

    # Some rows change after the index exists.
    for _ in range(rng.randint(0, 4)):
        i = rng.randrange(n_rows)
        if rng.random() < 0.4:
            for t in ("docs", "docs_ix", "docs_sx"):
                w.setup.append("DELETE FROM %s WHERE id = %d" % (t, ident(i)))
        else:
            nb = document(rng)
            bodies[i] = nb
            for t in ("docs", "docs_ix", "docs_sx"):
                w.setup.append(Query("UPDATE %s SET body = %s, tv = %s WHERE id = %d" % (
                    t, lit(nb), tv_expr(i, False), ident(i)),
                    pg_sql="UPDATE %s SET body = %s, tv = %s WHERE id = %d" % (t, pglit(nb), tv_expr(i, True), ident(i))))

    # to_tsvector and the text form of vectors.
    for _ in range(6):
        cfg = rng.choice(CONFIGS)
        d = document(rng)
        a, pa = cfg_args(rng, cfg, d)
        q.append(Query("SELECT to_tsvector(%s)::text, length(to_tsvector(%s))" % (a, a),
                       pg_sql="SELECT to_tsvector(%s)::text, length(to_tsvector(%s))" % (pa, pa), ref_row=nfkd))

    # Equality of vectors (same lexemes, positions and weights) and of queries.
    for _ in range(3):
        cfg = rng.choice(CONFIGS)
        d1 = document(rng, rng.randint(1, 4))
        d2 = d1 if rng.random() < 0.3 else " ".join(reversed(d1.split())) if rng.random() < 0.5 else document(rng, 3)
        q.append(Query("SELECT to_tsvector(%s, %s) = to_tsvector(%s, %s)" % (lit(cfg), lit(d1), lit(cfg), lit(d2)),
                       pg_sql="SELECT to_tsvector(%s, %s) = to_tsvector(%s, %s)" % (lit(cfg), pglit(d1), lit(cfg), pglit(d2))))
        t1 = gen_query_tree(rng, cfg)
        t2 = t1 if rng.random() < 0.5 else t1.replace(" ", "")
        t1, t2 = t1.replace(":*", ":"), t2.replace(":*", ":")
        q.append(Query("SELECT to_tsquery(%s, %s) = to_tsquery(%s, %s)" % (lit(cfg), lit(t1), lit(cfg), lit(t2)),
                       pg_sql="SELECT to_tsquery(%s, %s) = to_tsquery(%s, %s)" % (lit(cfg), pglit(t1), lit(cfg), pglit(t2))))

    # Vectors compared for equality over the table: distinct, grouped, joined.
    q.append("SELECT count(DISTINCT tv), count(tv), count(*) FROM docs")
    q.append("SELECT count(*) FROM (SELECT tv FROM docs GROUP BY tv) g")
    q.append(Query("SELECT a.id, b.id FROM docs a JOIN docs_ix b ON a.tv = b.tv AND a.id <> b.id ORDER BY 1, 2",
                   ordered=True))
    q.append("SELECT count(*) FROM docs WHERE tv = to_tsvector('english', 'cats') OR tv = strip(tv)")

    # The query language.
    for _ in range(8):
        cfg = rng.choice(CONFIGS)
        text = gen_query_tree(rng, cfg, matchable=rng.random() < 0.5)
        if rng.random() < 0.2:
            text = text.replace(" ", rng.choice(["\t", "\n", "  ", "\r\n", ""]))
        a, pa = cfg_args(rng, cfg, text)
        q.append(Query("SELECT to_tsquery(%s)::text, numnode(to_tsquery(%s))" % (a, a),
                       pg_sql="SELECT to_tsquery(%s)::text, numnode(to_tsquery(%s))" % (pa, pa),
                       ref_row=lambda r: nfkd(map_cols({0})(r))))
    for bad in rng.sample(["cat &", "& cat", "(cat", "cat)", "cat dog", "cat & | dog", "cat <-", "cat <x> dog",
                           "cat < 2> dog", "!", "cat:*:", "cat <99999> dog", "((cat)", "cat & (dog"], 3):
        # A malformed query is a value error here, a syntax error in PostgreSQL.
        q.append(Query("SELECT to_tsquery('simple', %s)::text" % lit(bad), any_error=True))

    # A configuration that does not exist: refused as unsupported here,
    # as an undefined object by PostgreSQL.
    if rng.random() < 0.2:
        fn = rng.choice(["to_tsvector", "to_tsquery", "plainto_tsquery", "phraseto_tsquery", "websearch_to_tsquery"])
        q.append(Query("SELECT %s('no_such_config', 'cats')::text" % fn, any_error=True))

    # Plain-text, phrase and web-search builders.
    for _ in range(4):
        cfg = rng.choice(CONFIGS)
        words = plain_text(rng)
        if not has_content(words, cfg):
            words.append(rng.choice(WORDS))
        text = " ".join(words)
        a, pa = cfg_args(rng, cfg, text)
        q.append(Query("SELECT plainto_tsquery(%s)::text, numnode(plainto_tsquery(%s))" % (a, a),
                       pg_sql="SELECT plainto_tsquery(%s)::text, numnode(plainto_tsquery(%s))" % (pa, pa),
                       ref_row=lambda r: nfkd(map_cols({0}, True)(r))))
        q.append(Query("SELECT phraseto_tsquery(%s)::text, numnode(phraseto_tsquery(%s))" % (a, a),
                       pg_sql="SELECT phraseto_tsquery(%s)::text, numnode(phraseto_tsquery(%s))" % (pa, pa),
                       ref_row=lambda r: nfkd(map_cols({0})(r))))
    for _ in range(4):
        cfg = rng.choice(CONFIGS)
        text = websearch_text(rng, cfg)
        a, pa = cfg_args(rng, cfg, text)
        q.append(Query("SELECT websearch_to_tsquery(%s)::text" % a,
                       pg_sql="SELECT websearch_to_tsquery(%s)::text" % pa,
                       ref_row=lambda r: nfkd(map_cols({0}, True)(r))))

    # Matching, scalar and over the tables (with and without an index).
    rerun = []
    for _ in range(10):
        cfg = rng.choice(CONFIGS)
        qtext = gen_query_tree(rng, cfg)
        qa, pqa = cfg_args(rng, cfg, qtext)
        d = document(rng)
        da, pda = cfg_args(rng, cfg, d)
        q.append(Query("SELECT to_tsvector(%s) @@ to_tsquery(%s)" % (da, qa),
                       pg_sql="SELECT to_tsvector(%s) @@ to_tsquery(%s)" % (pda, pqa)))
        tq, ptq = "to_tsquery(%s)" % qa, "to_tsquery(%s)" % pqa
        first = len(q)
        for t in ("docs", "docs_ix", "docs_sx"):
            r = rng.random()
            if r < 0.4:
                q.append(Query("SELECT id FROM %s WHERE tv @@ %s ORDER BY id" % (t, tq),
                               pg_sql="SELECT id FROM %s WHERE tv @@ %s ORDER BY id" % (t, ptq), ordered=True))
            elif r < 0.7:
                q.append(Query("SELECT id FROM %s WHERE body @@ %s ORDER BY id" % (t, tq),
                               pg_sql="SELECT id FROM %s WHERE to_tsvector('english', body) @@ %s ORDER BY id" % (t, ptq),
                               ordered=True))
            elif r < 0.78:
                q.append(Query("SELECT id, length(tv) FROM %s WHERE tv @@ %s" % (t, tq),
                               pg_sql="SELECT id, length(tv) FROM %s WHERE tv @@ %s" % (t, ptq)))
            elif r < 0.85:
                t2 = rng.choice(["docs_k", "docs_k2"])
                cols = "k" if t2 == "docs_k" else rng.choice(["a, b", "b, a", "b"])
                q.append(Query("SELECT %s FROM %s WHERE tv @@ %s ORDER BY %s" % (cols, t2, tq, cols),
                               pg_sql="SELECT %s FROM %s WHERE tv @@ %s ORDER BY %s" % (cols, t2, ptq, cols),
                               ordered=True))
            else:
                lim, off = rng.randint(1, 5), rng.randint(0, 3)
                q.append(Query("SELECT id FROM %s WHERE tv @@ %s ORDER BY id DESC LIMIT %d OFFSET %d" % (t, tq, lim, off),
                               pg_sql="SELECT id FROM %s WHERE tv @@ %s ORDER BY id DESC LIMIT %d OFFSET %d" % (
                                   t, ptq, lim, off), ordered=True))
        # Run again, the statement now cached with its plan.
        again = [x for x in q[first:] if rng.random() < 0.3]
        q.extend(again)
        rerun.extend(again)

        # The same match inside other statement shapes: aggregates, joins,
        # subqueries, negation (NULL vectors stay out of both).
        t = rng.choice(["docs", "docs_ix", "docs_sx"])
        shape = rng.choice([
            "SELECT count(*) FROM {t} WHERE tv @@ {q}",
            "SELECT id FROM {t} WHERE tv @@ {q} AND id > 3 ORDER BY id",
            "SELECT id FROM {t} WHERE NOT (tv @@ {q}) ORDER BY id",
            "SELECT id, CASE WHEN tv @@ {q} THEN 1 ELSE 0 END FROM {t} ORDER BY id",
            "SELECT a.id, b.id FROM docs a JOIN {t} b ON a.id = b.id WHERE b.tv @@ {q} ORDER BY a.id",
            "SELECT id FROM docs WHERE id IN (SELECT id FROM {t} WHERE tv @@ {q}) ORDER BY id",
            "SELECT id, tv @@ {q} FROM {t} ORDER BY id",
            "SELECT count(*) FROM {t} a, {t} b WHERE a.tv @@ {q} AND b.tv @@ {q} AND a.id < b.id",
            "SELECT id AS k, id FROM {t} WHERE tv @@ {q} ORDER BY k DESC",
            "SELECT id FROM {t} WHERE tv @@ {q} ORDER BY id LIMIT 2 OFFSET 1",
            "SELECT id FROM {t} WHERE tv @@ {q} LIMIT 0",
            "SELECT DISTINCT length(tv) FROM {t} WHERE tv @@ {q} ORDER BY 1",
            "SELECT b, a FROM docs_k2 WHERE tv @@ {q} ORDER BY a DESC, b DESC",
            "SELECT k FROM docs_k WHERE tv @@ {q} ORDER BY k DESC LIMIT 3",
            "SELECT a.id, b.id FROM docs a LEFT JOIN {t} b ON a.id = b.id AND b.tv @@ {q} ORDER BY a.id",
            "WITH m AS (SELECT id FROM {t} WHERE tv @@ {q}) SELECT count(*), min(id), max(id) FROM m",
            "SELECT id FROM {t} WHERE tv @@ {q} UNION SELECT id FROM docs WHERE id < 3 ORDER BY 1",
            "SELECT id FROM docs d WHERE EXISTS (SELECT 1 FROM {t} x WHERE x.id = d.id AND x.tv @@ {q}) ORDER BY id",
            "SELECT id, length(tv) FROM {t} WHERE tv @@ {q} ORDER BY length(tv) DESC, id LIMIT 4",
            "SELECT length(tv), count(*) FROM {t} WHERE tv @@ {q} GROUP BY length(tv) ORDER BY 1",
        ])
        q.append(Query(shape.format(t=t, q=tq), pg_sql=shape.format(t=t, q=ptq), ordered="ORDER BY" in shape))

    # Ranked top-k as one cached statement with parameters.
    form = ("SELECT id, ts_rank(tv, to_tsquery('english', $1)) FROM docs_ix "
            "WHERE tv @@ to_tsquery('english', $1) ORDER BY 2 DESC LIMIT $2")
    for _ in range(rng.randint(1, 3)):
        term, k = rng.choice(_vocab), rng.randint(1, 8)
        q.append(Query(form, params=[term, k], ordered=True,
                       ours_ref=form.replace("docs_ix", "docs").replace("2 DESC", "2 DESC, id")))

    # Cached statements with parameters: one text, several queries.
    for form in ("SELECT id FROM docs_ix WHERE body @@ plainto_tsquery($1) ORDER BY id",
                 "SELECT id FROM docs_ix WHERE tv @@ to_tsquery('english', $1) ORDER BY id",
                 "SELECT id, body IS NULL FROM docs_ix WHERE tv @@ plainto_tsquery('english', $1) ORDER BY id",
                 "SELECT a, b FROM docs_k2 WHERE tv @@ plainto_tsquery('simple', $1) ORDER BY a, b"):
        for _ in range(rng.randint(1, 3)):
            words = [rng.choice(_vocab) for _ in range(rng.randint(1, 2))]
            text = " & ".join(words) if "to_tsquery('english'" in form else " ".join(words)
            q.append(Query(form, params=[text], ordered=True))

    for _ in range(3):
        words = plain_text(rng, 4)
        if not has_content(words, "english"):
            words.append(rng.choice(WORDS))
        text = " ".join(words)
        t = rng.choice(["docs", "docs_ix", "docs_sx"])
        q.append(Query("SELECT id FROM %s WHERE body @@ %s" % (t, lit(text)),
                       pg_sql="SELECT id FROM %s WHERE body @@ %s" % (t, pglit(text))))

    # Stored queries matched against stored vectors.
    w.setup.append("CREATE TABLE qs (id INTEGER PRIMARY KEY, q TSQUERY)")
    for k in range(rng.randint(1, 6)):
        cfg = rng.choice(CONFIGS)
        text = gen_query_tree(rng, cfg)
        w.setup.append(Query("INSERT INTO qs VALUES (%d, to_tsquery(%s, %s))" % (k, lit(cfg), lit(text)),
                             pg_sql="INSERT INTO qs VALUES (%d, to_tsquery(%s, %s))" % (k, lit(cfg), pglit(text))))
    q.append(Query("SELECT d.id, s.id FROM docs d JOIN qs s ON d.tv @@ s.q ORDER BY 1, 2", ordered=True))
    q.append(Query("SELECT s.id, count(d.id) FROM qs s LEFT JOIN docs_ix d ON d.tv @@ s.q GROUP BY s.id ORDER BY 1",
                   ordered=True))
    q.append(Query("SELECT id, numnode(q), q::text FROM qs ORDER BY id", ordered=True,
                   ref_row=lambda r: nfkd(map_cols({2})(r))))
    # (PostgreSQL's query equality ignores the prefix flag: 'a' = 'a':*.)
    q.append("SELECT count(DISTINCT q::text) FROM qs")

    # Ranked top-k through the index against the same ranks over the unindexed copy.
    for _ in range(3):
        terms = [rng.choice(_vocab) for _ in range(rng.randint(1, 3))]
        qt = "to_tsquery('english', %s)" % lit(" & ".join(terms))
        rank_q = qt if rng.random() < 0.7 else "to_tsquery('english', %s)" % lit(" & ".join(terms[:1] * 2))
        k = rng.randint(1, 6)
        order = rng.choice(["DESC", "ASC"])
        q.append(Query("SELECT id, ts_rank(tv, %s) FROM docs_ix WHERE tv @@ %s ORDER BY 2 %s LIMIT %d" % (
            rank_q, qt, order, k),
            ours_ref="SELECT id, ts_rank(tv, %s) FROM docs WHERE tv @@ %s ORDER BY 2 %s, id LIMIT %d" % (
                rank_q, qt, order, k), ordered=True))
        m = rng.randint(0, 63)
        q.append(Query("SELECT id, ts_rank_cd(tv, %s, %d), ts_rank(tv, %s, %d) FROM docs_ix WHERE tv @@ %s" % (
            qt, m, qt, m, qt),
            ours_ref="SELECT id, ts_rank_cd(tv, %s, %d), ts_rank(tv, %s, %d) FROM docs WHERE tv @@ %s" % (
                qt, m, qt, m, qt)))

    # Ranks against the formulas (rank_cd and rank over one row's vector).
    for _ in range(6):
        i = rng.randrange(n_rows)
        qtext = rank_query(rng)
        norm = rng.choice([0, 0, 1, 2, 4, 8, 16, 32, rng.randint(0, 63)])
        tree = parse_simple_query(qtext)
        tq = "to_tsquery('simple', %s)" % lit(qtext)
        q.append(Query("SELECT ts_rank(tv, %s, %d), ts_rank_cd(tv, %s, %d) FROM docs WHERE id = %d AND tv IS NOT NULL"
                       % (tq, norm, tq, norm, ident(i)),
                       ours_ref="SELECT tv::text FROM docs WHERE id = %d AND tv IS NOT NULL" % (ident(i)),
                       ref_row=lambda r, tree=tree, norm=norm: canon(expected_ranks(r[0], tree, norm))))

    # Headlines: this engine marks every word of the whole document; PostgreSQL
    # does so with HighlightAll (its fragment options have no counterpart here).
    for _ in range(4):
        cfg = rng.choice(CONFIGS)
        # Both engines get the document decomposed, so that both return the same bytes.
        d = unicodedata.normalize("NFKD", document(rng))
        qtext = gen_query_tree(rng, cfg)
        if "!" in qtext or ":*" in qtext:
            # PostgreSQL marks negated lexemes and prefix matches too.
            qtext = " & ".join(x for x in qtext.replace("(", " ").replace(")", " ").replace("!", " ").split()
                               if x not in ("&", "|", "<->", "<2>", "<3>", "<1>")) or "cat"
            qtext = re.sub(r":[*A-D]*", "", qtext)
        opts = rng.choice(["", ", 'MaxWords=5, MinWords=2'", ", 'HighlightAll=true'"])
        q.append(Query("SELECT ts_headline(%s, %s, to_tsquery(%s, %s)%s)" % (lit(cfg), lit(d), lit(cfg), lit(qtext), opts),
                       pg_sql="SELECT ts_headline(%s, %s, to_tsquery(%s, %s), 'HighlightAll=true')" % (
                           lit(cfg), lit(d), lit(cfg), pglit(qtext))))

    # Vector utilities.
    for _ in range(5):
        i, j = rng.randrange(n_rows), rng.randrange(n_rows)
        wt = rng.choice("ABCDabcd")
        words = [x for x in bodies[i].split()[:3]] + [rng.choice(WORDS)]
        # The listed lexemes are compared as bytes: decomposed, as the vector holds them.
        arr = "ARRAY[%s]" % ", ".join(lit(unicodedata.normalize("NFKD", x.lower().strip(",.!?;:()\"")))
                                      for x in words)
        q.append(Query("SELECT setweight(tv, %s)::text, strip(tv)::text, length(strip(tv)) FROM docs WHERE id = %d" % (
            lit(wt), ident(i)), ref_row=nfkd))
        q.append(Query("SELECT setweight(tv, %s, %s)::text FROM docs WHERE id = %d" % (lit(wt), arr, ident(i)),
                       ref_row=nfkd))
        # PostgreSQL shifts the right operand's positions past the left's; a
        # stripped left operand has none to shift by.
        q.append(Query("SELECT (strip(a.tv) || b.tv)::text, (a.tv || strip(b.tv))::text FROM docs a, docs b "
                       "WHERE a.id = %d AND b.id = %d" % (ident(i), ident(j)), ref_row=nfkd))
    # (PostgreSQL reads only the first letter of a longer weight; this engine refuses it.)
    for bad in ["E", "", "x"]:
        if rng.random() < 0.3:
            # PostgreSQL reports a bad weight as an internal error (XX000).
            q.append(Query("SELECT setweight(to_tsvector('cat'), %s)::text" % lit(bad), any_error=True))
    for _ in range(3):
        cfg = rng.choice(CONFIGS)
        word = pick_word(rng, 0.3)
        dict_name = "english_stem" if cfg == "english" else "simple"
        # ts_lexize here takes a configuration and returns one TEXT;
        # PostgreSQL's takes a dictionary and returns an array.
        q.append(Query("SELECT ts_lexize(%s, %s)" % (lit(cfg), lit(word)),
                       pg_sql="SELECT (ts_lexize(%s, %s))[1]" % (lit(dict_name), pglit(word)), ref_row=nfkd))
    # Index maintenance inside an explicit transaction, then rolled back or committed.
    if rng.random() < 0.5:
        end = rng.choice(["ROLLBACK", "COMMIT"])
        nb = document(rng)
        word = rng.choice(_vocab)
        tq = "to_tsquery('english', %s)" % lit(word)
        q.append("BEGIN")
        q.append(Query("INSERT INTO docs_ix VALUES (1000, %s, to_tsvector('english', %s))" % (lit(nb + " " + word), lit(nb + " " + word)),
                       pg_sql="INSERT INTO docs_ix VALUES (1000, %s, to_tsvector('english', %s))" % (
                           pglit(nb + " " + word), pglit(nb + " " + word))))
        q.append(Query("DELETE FROM docs_ix WHERE id IN (SELECT id FROM docs_ix WHERE tv @@ %s ORDER BY id LIMIT 1)" % tq))
        q.append(Query("SELECT id FROM docs_ix WHERE tv @@ %s ORDER BY id" % tq, ordered=True))
        q.append(Query("SELECT id FROM docs_ix WHERE body @@ %s ORDER BY id" % tq,
                       pg_sql="SELECT id FROM docs_ix WHERE to_tsvector('english', body) @@ %s ORDER BY id" % tq,
                       ordered=True))
        q.append(end)
        q.append(Query("SELECT id FROM docs_ix WHERE tv @@ %s ORDER BY id" % tq, ordered=True))
        q.append(Query("SELECT id FROM docs_ix WHERE body @@ %s ORDER BY id" % tq,
                       pg_sql="SELECT id FROM docs_ix WHERE to_tsvector('english', body) @@ %s ORDER BY id" % tq,
                       ordered=True))

    # Writes chosen by a match (last: they change the copies of docs).
    if rng.random() < 0.5:
        tq = "to_tsquery('english', %s)" % lit(rng.choice(_vocab))
        q.append("DELETE FROM docs_sx WHERE tv @@ %s" % tq)
        q.append("UPDATE docs_ix SET tv = strip(tv) WHERE tv @@ %s" % tq)
        q.append(Query("SELECT id, tv::text FROM docs_ix WHERE tv @@ %s ORDER BY id" % tq, ordered=True, ref_row=nfkd))
        q.append(Query("SELECT id FROM docs_sx WHERE body @@ %s ORDER BY id" % tq,
                       pg_sql="SELECT id FROM docs_sx WHERE to_tsvector('english', body) @@ %s ORDER BY id" % tq,
                       ordered=True))

    # Documents past 16,383 words: their vectors leave the later words out,
    # where PostgreSQL keeps them at its last position; so the index over the
    # text is checked against ours over an unindexed copy.
    if rng.random() < 0.15:
        for t in ("long_ix", "long_plain"):
            w_setup = Query("CREATE TABLE %s (id INTEGER PRIMARY KEY, body TEXT)" % t)
            q.append(w_setup)
        q.append(Query("CREATE INDEX long_body ON long_ix USING FTS (body)",
                       pg_sql="CREATE INDEX long_body ON long_ix USING GIN (to_tsvector('english', body))"))
        for i in range(rng.randint(2, 4)):
            head = " ".join(rng.choice(WORDS[:20]) for _ in range(rng.randint(0, 5)))
            tail = " ".join(rng.choice(WORDS[:20]) for _ in range(rng.randint(0, 5)))
            n = rng.choice([10, 16380, 16390, 17000])
            body = head + " " + " ".join("x%d" % (k % 40) for k in range(n)) + " " + tail
            for t in ("long_ix", "long_plain"):
                q.append(Query("INSERT INTO %s VALUES (%d, %s)" % (t, i, lit(body))))
        for _ in range(4):
            terms = [rng.choice(WORDS[:20]) for _ in range(rng.randint(1, 3))]
            tq = "to_tsquery('english', %s)" % lit(" & ".join(terms))
            for form in ("SELECT id FROM {t} WHERE body @@ %s ORDER BY id", "SELECT id, id + 1 FROM {t} WHERE body @@ %s ORDER BY id"):
                q.append(Query(form.format(t="long_ix") % tq, ours_ref=form.format(t="long_plain") % tq, ordered=True))

    # Cached statements again, after the writes above (a new snapshot, the same plan).
    q.extend(rng.sample(rerun, min(len(rerun), 5)))

    # NULL arguments.
    q.append(Query("SELECT to_tsvector(NULL::text), to_tsquery('simple', NULL::text), plainto_tsquery(NULL::text), "
                   "strip(NULL::tsvector), setweight(NULL::tsvector, 'A'), numnode(NULL::tsquery), "
                   "ts_rank(NULL::tsvector, to_tsquery('cat')), ts_headline(NULL::text, to_tsquery('cat'))",
                   pg_sql="SELECT to_tsvector(NULL::text), to_tsquery('simple', NULL::text), plainto_tsquery(NULL::text), "
                   "strip(NULL::tsvector), setweight(NULL::tsvector, 'A'), numnode(NULL::tsquery), "
                   "ts_rank(NULL::tsvector, to_tsquery('cat')), ts_headline(NULL::text, to_tsquery('cat'))"))
    return w
