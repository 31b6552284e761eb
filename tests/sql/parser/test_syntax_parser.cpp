/*
 * Tests the SQL parser together with its printer. Trees are checked by node shape, by canonical
 * text or by exact error, and the round-trip tests parse, print, parse again and compare the two
 * trees, so a disagreement between parser and printer shows as a difference. Other tests hold the
 * limits: deep nesting must end in an error, while very long operator chains must pass. Statements
 * that may belong to either dialect go through a helper that tries Reduvez first and Generic
 * second.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "sql/parser/keywords.hpp"
#include "sql/parser/parser.hpp"
#include "sql/parser/script_splitter.hpp"
#include "sql/parser/sql_printer.hpp"
#include "sql/translate/parse_pipeline.hpp"

namespace viduvurar::sql::parser {
namespace {

// A failed parse is recorded without ending the test, and an empty Expr is returned in place of
// the result. The error is read only when there is one, since a successful result has none to
// give.
Expr parse_ok(std::string_view text, Dialect d = Dialect::Reduvez) {
  auto r = parse_expression(text, d);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(*r) : Expr{};
}

// When both dialects refuse the text, the Reduvez error is the one reported, because r still holds
// it.
Result<std::vector<Statement>, ParserError> parse_either(std::string_view text) {
  auto r = parse_statements(text, Dialect::Reduvez);
  if (r.ok()) return r;
  auto g = parse_statements(text, Dialect::Generic);
  if (g.ok()) return g;
  return r;
}

TEST(SyntaxParser, VectorInnerProductBindsAtComparisonLevel) {
  // The second spelling has a space inside the operator and must still be read as the single
  // operator "<#>". Both operators sit on one level, so they share one chain instead of nesting.
  for (std::string_view text : {"a <#> b < c", "a < #> b < c"}) {
    Expr e = parse_ok(text);
    const auto* chain = e.as<ex::Chain>();
    ASSERT_NE(chain, nullptr) << text;
    EXPECT_EQ(chain->ops, (std::vector<std::string>{"<#>", "<"})) << text;
  }
  // a <#> b + c groups as a <#> (b + c)
  Expr e = parse_ok("a <#> b + c");
  const auto* chain = e.as<ex::Chain>();
  ASSERT_NE(chain, nullptr);
  ASSERT_EQ(chain->ops, std::vector<std::string>{"<#>"});
  // The right operand is itself a chain, which shows that + binds tighter than <#>.
  EXPECT_NE(chain->operands[1].as<ex::Chain>(), nullptr);
}

TEST(SyntaxParser, TimeZonePathOperators) {
  // The _tz suffix may be detached, in any letter case or in double quotes, and is stored attached
  // and in lower case. Quoted words that only resemble it, "_tzz" and "tz", are ordinary operands,
  // so the operator stays "@@".
  struct Case {
    std::string_view text;
    std::string op;
  } cases[] = {{"doc @@_tz '$.a'", "@@_tz"},      {"doc @? _TZ '$.a'", "@?_tz"},
               {"doc @?_TZ '$.a'", "@?_tz"},      {"doc @@ \"_tz\" '$.a'", "@@_tz"},
               {"doc @? \"_TZ\" '$.a'", "@?_tz"}, {"doc @@ '$.a > 1'", "@@"},
               {"doc @@ \"_tzz\"", "@@"},         {"doc @@ \"tz\"", "@@"}};
  for (const auto& c : cases) {
    Expr e = parse_ok(c.text);
    const auto* chain = e.as<ex::Chain>();
    ASSERT_NE(chain, nullptr) << c.text;
    EXPECT_EQ(chain->ops, std::vector<std::string>{c.op}) << c.text;
  }
  // "doc @@ tz" is not the hook's: tz is an ordinary operand.
  Expr e = parse_ok("doc @@ tz");
  EXPECT_EQ(e.as<ex::Chain>()->ops, std::vector<std::string>{"@@"});
}

TEST(SyntaxParser, PostgresPrecedence) {
  // ops lists the operators of the root chain only, so an operator missing from it binds tighter:
  // "a + b * c - d" shows + and -, with the product as one operand. Likewise "-a ^ b" has ^ at the
  // root, so the minus belongs to a alone.
  struct Case {
    std::string_view text;
    std::string_view printed_grouping;  // the top-level chain's operators
    std::vector<std::string> ops;
  } cases[] = {
      {"a OR b AND c", "", {"OR"}},      {"NOT a = b", "", {}},     {"a = b IS NULL", "", {}},
      {"a + b * c - d", "", {"+", "-"}}, {"a || b = c", "", {"="}}, {"-a ^ b", "", {"^"}},
  };
  for (const auto& c : cases) {
    Expr e = parse_ok(c.text);
    // An empty list marks a row whose root is no chain. Here it only has to parse; its root node
    // is checked after the loop.
    if (c.ops.empty()) continue;
    const auto* chain = e.as<ex::Chain>();
    ASSERT_NE(chain, nullptr) << c.text;
    EXPECT_EQ(chain->ops, c.ops) << c.text;
  }
  // NOT at the root covers the whole comparison, and so does IS NULL on the next line.
  EXPECT_NE(parse_ok("NOT a = b").as<ex::Unary>(), nullptr);
  EXPECT_NE(parse_ok("a = b IS NULL").as<ex::IsTest>(), nullptr);
  // Unary at the root means that the cast applies to 1 first and the minus to its result, the
  // reverse of what happens with ^.
  EXPECT_NE(parse_ok("-1::int").as<ex::Unary>(), nullptr);
  // The parser does not reach into parenthesised subexpressions: (a) stays a node.
  EXPECT_NE(parse_ok("(a)").as<ex::Nested>(), nullptr);
}

// XOR and DIV are operators only where an operand follows; before a clause
// word, a comma or NULLS they stay what they were (an alias, an operator class).
TEST(SyntaxParser, WordOperatorsOfOtherDialects) {
  // XOR sits between OR and AND: the root holds only OR, its right side is the XOR chain, and "c
  // AND d" is an operand of that.
  Expr e = parse_ok("a OR b XOR c AND d");
  ASSERT_NE(e.as<ex::Chain>(), nullptr);
  EXPECT_EQ(e.as<ex::Chain>()->ops, std::vector<std::string>{"OR"});
  const auto* x = e.as<ex::Chain>()->operands[1].as<ex::Chain>();
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->ops, std::vector<std::string>{"XOR"});
  // DIV shares the level of *, so both land in one chain. The lowercase word is stored in upper
  // case.
  EXPECT_EQ(parse_ok("a * b div c").as<ex::Chain>()->ops, (std::vector<std::string>{"*", "DIV"}));
  // A comma follows xor and FROM follows div, so neither has an operand and both become aliases.
  // The printer makes this visible by adding AS.
  auto r = parse_statements("SELECT a xor, b div FROM t", Dialect::Reduvez);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(to_sql((*r)[0]), "SELECT a AS xor, b AS div FROM t");
  r = parse_statements("CREATE INDEX i ON t (a xor NULLS FIRST, b div)", Dialect::Reduvez);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(to_sql((*r)[0]), "CREATE INDEX i ON t (a xor NULLS FIRST, b div)");
}

// FROM name after a WITH item is the item's own FROM name only where a
// FROM-first body could not be read; otherwise it starts the body.
TEST(SyntaxParser, WithItemFromNameOnlyWhereTheBodyCannotReadIt) {
  // item_from says whether the WITH item owns the FROM. In the first row the body SELECT has a
  // FROM of its own, so "FROM x" must belong to the item. In "FROM c SELECT *" there is no later
  // one, so it opens the body. A FROM inside a subquery, after IS DISTINCT, after WITH FILL or
  // beyond a UNION does not count as the body's own.
  struct Case {
    std::string_view text;
    bool item_from;
  } cases[] = {
      {"WITH c AS (SELECT 1) FROM x SELECT * FROM c", true},
      {"WITH c AS (SELECT 1) FROM x SELECT (SELECT 1 FROM y), a IS DISTINCT FROM b FROM c", true},
      {"WITH c AS (SELECT 1) FROM x, d AS (SELECT 2) SELECT 1", true},
      {"WITH c AS (SELECT 1) FROM x INSERT INTO t VALUES (1)", true},
      {"WITH c AS (SELECT 1) FROM x DELETE FROM t", true},
      {"WITH c AS (SELECT 1) FROM x UPDATE t SET a = 1", true},
      {"WITH c AS (SELECT 1) FROM x VALUES (1)", true},
      {"WITH c AS (SELECT 1) FROM c SELECT *", false},
      {"WITH c AS (SELECT 1) FROM c", false},
      {"WITH c AS (SELECT 1) FROM c, d SELECT *", false},
      {"WITH c AS (SELECT 1) FROM c SELECT a IS DISTINCT FROM b", false},
      {"WITH c AS (SELECT 1) FROM c SELECT 1 UNION SELECT a FROM c", false},
      {"WITH c AS (SELECT 1) FROM c SELECT a WHERE b IN (SELECT 1 FROM d)", false},
      {"WITH c AS (SELECT 1) FROM c SELECT a SORT BY a WITH FILL FROM 1", false},
      {"WITH c AS (SELECT 1) FROM c SELECT a ORDER BY a WITH FILL FROM 1", false},
  };
  for (const auto& c : cases) {
    auto r = parse_statements(c.text, Dialect::Reduvez);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
    // The root is expected to be a Query even where the body is INSERT, UPDATE or DELETE, since
    // the WITH list hangs there.
    const auto* q = (*r)[0].as<Box<Query>>();
    ASSERT_NE(q, nullptr) << c.text;
    ASSERT_TRUE((*q)->with) << c.text;
    EXPECT_EQ((*q)->with->ctes[0].from.has_value(), c.item_from) << c.text;
  }
}

TEST(SyntaxParser, BackquotesQuoteOnlyInTheGenericDialect) {
  EXPECT_FALSE(parse_statements("SELECT `a` FROM t", Dialect::Reduvez).ok());
  auto g = parse_statements("SELECT `a` FROM t", Dialect::Generic);
  ASSERT_TRUE(g.ok());
  // The printer keeps the backquotes, so the printed text again parses only as Generic.
  EXPECT_EQ(to_sql((*g)[0]), "SELECT `a` FROM t");
}

TEST(SyntaxParser, NestingLimit) {
  std::string deep(200, '(');
  deep += "1";
  deep += std::string(200, ')');
  auto r = parse_statements("SELECT " + deep, Dialect::Reduvez);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ParserError::Kind::RecursionLimit);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  // Forty levels are fine.
  std::string ok(40, '(');
  ok += "1";
  ok.append(40, ')');
  EXPECT_TRUE(parse_statements("SELECT " + ok, Dialect::Reduvez).ok());
  // Subqueries count too.
  std::string subq;
  // Each level adds a parenthesis and a whole query, and sixty of them are enough to reach the
  // limit.
  for (int i = 0; i < 60; ++i) subq += "(SELECT ";
  subq += "1";
  subq.append(60, ')');
  r = parse_statements("SELECT " + subq, Dialect::Reduvez);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ParserError::Kind::RecursionLimit);
}

// The forms of other dialects that nest (dictionaries, MAP keys, lambdas)
// count against the same limit.
TEST(SyntaxParser, NestedFormsOfOtherDialectsHitTheLimit) {
  // open is repeated, then inner, then close, so each form nests inside itself. For MAP the
  // nesting is in the key, as in "MAP {MAP {1: 2}: 2}"; a lambda needs no closing text.
  struct Case {
    std::string_view open, inner, close;
  } cases[] = {{"{a: ", "1", "}"}, {"MAP {", "1", ": 2}"}, {"LAMBDA x: ", "1", ""}};
  for (const auto& c : cases) {
    std::string deep = "SELECT ";
    for (int i = 0; i < 200; ++i) deep += c.open;
    deep += c.inner;
    for (int i = 0; i < 200; ++i) deep += c.close;
    auto r = parse_statements(deep, Dialect::Reduvez);
    ASSERT_FALSE(r.ok()) << c.open;
    EXPECT_EQ(r.error().kind, ParserError::Kind::RecursionLimit) << c.open;
  }
}

TEST(SyntaxParser, LongOperatorChainsStayFlat) {
  // With 100000 operators, a tree that nested once per operator could exhaust the stack in any
  // recursive step. The test therefore takes the chain through parsing, copying, comparing,
  // printing and destruction.
  for (std::string_view op : {" OR ", "+", " XOR ", " DIV "}) {
    std::string text = "SELECT a";
    for (int i = 0; i < 100000; ++i) {
      text += op;
      text += "a";
    }
    auto r = parse_statements(text, Dialect::Reduvez);
    ASSERT_TRUE(r.ok());
    std::vector<Statement> copy = *r;  // deep copy
    EXPECT_TRUE(copy == *r);
    std::string printed = to_sql(copy[0]);
    auto reparsed = parse_statements(printed, Dialect::Reduvez);
    ASSERT_TRUE(reparsed.ok());
    EXPECT_TRUE(*reparsed == copy);
    // Assigning an empty list destroys the first tree. The copy must still print the same text
    // afterwards, which shows that it shares no nodes with the original.
    r = Result<std::vector<Statement>, ParserError>(std::vector<Statement>{});  // frees the original
    EXPECT_EQ(to_sql(copy[0]), printed);
  }
}

TEST(SyntaxParser, PostfixWrappingIsCapped) {
  std::string text = "SELECT x";
  // Each cast wraps the expression before it, so a thousand of them build a deep tree without a
  // single parenthesis. Unlike an operator chain this cannot be kept flat, hence a cap.
  for (int i = 0; i < 1000; ++i) text += "::int";
  auto r = parse_statements(text, Dialect::Reduvez);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("expression nesting too deep"), std::string::npos);
}

TEST(SyntaxParser, ErrorsSayWhatAndWhere) {
  // Positions count from 1, and the column restarts on each line: "SELECT 1 FROM" has 13
  // characters, so the end of input is column 14. Unterminated strings and comments are reported
  // where they open, not where the input ends. In "SELECT a b c" the b is taken as an alias, so c
  // is the first word out of place.
  struct Case {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"SELECT 1 FROM", "expected an identifier, found end of input at line 1, column 14"},
      {"SELECT a\nFROM t WHERE", "expected an expression, found end of input at line 2, column 13"},
      {"SELECT 'abc", "unterminated string literal at line 1, column 8"},
      {"SELECT a b c", "expected ';' or the end of the statement, found 'c' at line 1, column 12"},
      {"UPDATE t SET a 1", "expected '=', found '1' at line 1, column 16"},
      {"SELECT /* x", "unterminated block comment at line 1, column 8"},
  };
  for (const auto& c : cases) {
    auto r = parse_statements(c.text, Dialect::Reduvez);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(SyntaxParser, ExpressionEntryStopsAfterFirstExpression) {
  // The rest of the text is left unread without an error, whereas parse_statements rejects
  // leftover words.
  auto r = parse_expression("a + 1 garbage here", Dialect::Reduvez);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(to_sql(*r), "a + 1");
}

TEST(SyntaxParser, CanonicalText) {
  // Keywords and built-in type names are printed in upper case, while identifiers and the type
  // names vector and foo keep their spelling. Modifiers of those types keep their inner spacing,
  // even "1  2" and a comment. A trigger body given as a single statement is printed in the BEGIN
  // ... END form.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"select a, b from t where a>1 and b  <>2", "SELECT a, b FROM t WHERE a > 1 AND b <> 2"},
      {"insert into t(a) values (1),(2) on conflict (a) do update set a=excluded.a returning *",
       "INSERT INTO t (a) VALUES (1), (2) ON CONFLICT (a) DO UPDATE SET a = excluded.a RETURNING *"},
      {"create table t (a int primary key, b text not null default 'x''y' check (length(b) > 0))",
       "CREATE TABLE t (a INT PRIMARY KEY, b TEXT NOT NULL DEFAULT 'x''y' CHECK (length(b) > 0))"},
      {"select x::numeric(10,2), cast(y as double precision) from t",
       "SELECT x::NUMERIC(10, 2), CAST(y AS DOUBLE PRECISION) FROM t"},
      {"select - 1, -(-1), not not a", "SELECT -1, -(-1), NOT NOT a"},
      {"select x::vector( 1  2 ), cast(y as foo(a /* c */ b,+3))", "SELECT x::vector(1  2), CAST(y AS foo(a /* c */ b, +3))"},
      {"create trigger tr after insert on t begin update u set n = n + 1; end",
       "CREATE TRIGGER tr AFTER INSERT ON t BEGIN UPDATE u SET n = n + 1; END"},
      {"create trigger tr after insert on t for each row when (new.q > 0) insert into log values (new.id)",
       "CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW WHEN (new.q > 0) BEGIN INSERT INTO log VALUES (new.id); END"},
  };
  for (const auto& c : cases) {
    auto r = parse_statements(c.in, Dialect::Reduvez);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message;
    EXPECT_EQ(to_sql((*r)[0]), c.out);
  }
}

// parse(print(parse(s))) == parse(s) for every statement of the corpus.
TEST(SyntaxParser, CorpusRoundTrips) {
  std::filesystem::path corpus = std::filesystem::path(VIDU_TEST_DATA_DIR) / "sql" / "data" / "corpus.sql";
  std::ifstream in(corpus);
  ASSERT_TRUE(in.good()) << corpus;
  std::string line;
  int parsed = 0;
  while (std::getline(in, line)) {
    // Each line is handled by itself, so a statement in the corpus must fit on one line.
    if (line.empty()) continue;
    // The rewrite has to come before the split, because the offsets of the pieces refer to
    // rw.text. The text view below points into it too, so rw must outlive the inner loop.
    MatviewRewrite rw = rewrite_matview_syntax(line);
    for (const ScriptPiece& p : split_script(rw.text)) {
      std::string_view text = std::string_view(rw.text).substr(p.begin, p.end - p.begin);
      auto first = parse_either(text);
      ASSERT_TRUE(first.ok()) << text << ": " << first.error().message;
      std::string printed;
      // Every statement gets its own terminator, so that a piece holding several can be parsed
      // back in one go.
      for (const Statement& s : *first) printed += to_sql(s) + ";\n";
      auto second = parse_either(printed);
      ASSERT_TRUE(second.ok()) << printed << ": " << second.error().message;
      EXPECT_TRUE(*first == *second) << "original: " << text << "\nprinted: " << printed;
      // Printing is a fixed point after one round.
      std::string again;
      for (const Statement& s : *second) again += to_sql(s) + ";\n";
      EXPECT_EQ(again, printed);
      ++parsed;
    }
  }
  // The count keeps the test from passing without work when the corpus is empty or cut short.
  EXPECT_GT(parsed, 500);
}

}  // namespace
}  // namespace viduvurar::sql::parser

namespace viduvurar::sql::parser {
namespace {

// Mutated corpus statements (words dropped, repeated or swapped): whatever
// parses must print back to an equal tree, and the whole pipeline must
// answer every input with statements or an error.
TEST(SyntaxParser, MutatedCorpusRoundTripsOrFailsCleanly) {
  std::ifstream in(std::filesystem::path(VIDU_TEST_DATA_DIR) / "sql" / "data" / "corpus.sql");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  // A file that could not be opened ends here too. Going on would take a remainder by
  // lines.size(), which is zero.
  ASSERT_FALSE(lines.empty());
  auto words_of = [](const std::string& s) {
    std::vector<std::string> w;
    for (size_t p = 0; p < s.size();) {
      size_t q = s.find(' ', p);
      if (q == std::string::npos) q = s.size();
      // In a run of spaces q equals p, and the check drops the empty word; "a  b" gives just a and
      // b.
      if (q > p) w.push_back(s.substr(p, q - p));
      p = q + 1;
    }
    return w;
  };
  std::vector<std::string> vocabulary;
  for (const auto& l : lines)
    for (auto& w : words_of(l)) vocabulary.push_back(std::move(w));
  // The fixed seed makes the sequence of mutations repeat, so a failing input comes back on the
  // next run with the same corpus.
  std::mt19937 rng(20261214);
  int parsed = 0;
  for (int i = 0; i < 4000; ++i) {
    std::vector<std::string> w = words_of(lines[rng() % lines.size()]);
    // One to three changes are made per statement. Dropping words can empty the list, and the
    // second condition stops before the remainder by w.size() would divide by zero.
    for (int m = 1 + static_cast<int>(rng() % 3); m > 0 && !w.empty(); --m) {
      size_t k = rng() % w.size();
      switch (rng() % 3) {
        case 0: w.erase(w.begin() + static_cast<long>(k)); break;
        case 1: w.insert(w.begin() + static_cast<long>(k), vocabulary[rng() % vocabulary.size()]); break;
        default: w[k] = vocabulary[rng() % vocabulary.size()]; break;
      }
    }
    // The mutated words are joined and first given to parse_script, whose second argument
    // alternates between rounds. Its result is dropped, as only returning at all is asked of it.
    std::string text;
    for (const auto& x : w) text += x + " ";
    (void)parse_script(text, (i & 1) != 0);
    auto first = parse_either(text);
    // Being refused is a valid outcome for a mutated statement; only what is accepted has to
    // survive the round trip.
    if (!first.ok()) continue;
    ++parsed;
    std::string printed;
    for (const Statement& st : *first) printed += to_sql(st) + ";\n";
    auto second = parse_either(printed);
    ASSERT_TRUE(second.ok()) << text << "\nprinted: " << printed << "\n" << second.error().message;
    EXPECT_TRUE(*first == *second) << text << "\nprinted: " << printed;
  }
  // If nearly every mutation were refused, the comparison above would hardly run, so a minimum is
  // required.
  EXPECT_GT(parsed, 100);
}

}  // namespace
}  // namespace viduvurar::sql::parser

namespace viduvurar::sql::parser {
namespace {

// Printed text must never fuse two tokens into another one ("- -1" into the
// comment "--1", "> >" into ">>", ": :" into "::"), and an expression that
// opens with a parenthesised query must read back as the same expression.
TEST(SyntaxParser, PrintedTokensStayApart) {
  // The rows with a doubled opening parenthesis test where a query ends: in "ANY ((SELECT 1) + 1)"
  // the query is only the left operand of +, not the whole argument. The slice rows put a colon
  // next to parameters, names and signs, where spacing decides how the tokens are read.
  const char* cases[] = {
      "SELECT - -1",
      "SELECT 1 - -1",
      "SELECT a OPERATOR(-) -b",
      "SELECT a OPERATOR(-) - 1",
      "SELECT -(-a)",
      "SELECT a[:n]",
      "SELECT a[1:n]",
      "SELECT a[:]",
      "SELECT a[: -1]",
      "SELECT x = ANY ((SELECT 1) + 1)",
      "SELECT (SELECT 1) UNION (SELECT 2)",
      "SELECT ((SELECT 1) UNION (SELECT 2)) + 1",
      "SELECT (((SELECT 1)) * 2)",
      "SELECT ((SELECT 1) + 1)",
      "SELECT x IN ((SELECT 1), 2)",
      "SELECT f((SELECT a FROM t) * 2)",
      "SELECT ((SELECT 1)) + 1",
      "SELECT 1 FROM t WHERE a < -1 AND b > -1",
      "SELECT a <-> -b, a <#> -b, a !~ -b",
      "SELECT a OPERATOR(pg_catalog.-) -b",
      "SELECT a OPERATOR(-) (-b)",
      "SELECT a[1:$1], a[:$2], a[$1:]",
      "SELECT - - - a",
      "SELECT 1 FROM t WHERE a = -- c\n -1",
      // Type modifiers keep the spacing between their tokens.
      "SELECT CAST(x AS foo($ $))",
      "SELECT x::foo(a $$b c$$ d, 1 2)",
      "SELECT x::vector(+ 3)",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto first = parse_either(text);
    if (!first.ok()) {
      // Recording the failure and moving on lets the remaining rows run, whereas the ASSERT below
      // ends the whole test.
      ADD_FAILURE() << "does not parse: " << first.error().message;
      continue;
    }
    std::string printed;
    for (const Statement& s : *first) printed += to_sql(s) + ";\n";
    auto second = parse_either(printed);
    ASSERT_TRUE(second.ok()) << printed << ": " << second.error().message;
    EXPECT_TRUE(*first == *second) << "printed: " << printed;
  }
}

// Every keyword is found in any letter case, and words that differ from a
// keyword by one letter, a missing or an extra character are not taken for it.
TEST(SyntaxParser, KeywordLookup) {
  // The macro expands the keyword list into its enum values, so a keyword added to the list is
  // covered here without further work.
  const Kw all[] = {
#define VIDU_KW_LIST(k) Kw::k,
      VIDU_SQL_KEYWORDS(VIDU_KW_LIST)
#undef VIDU_KW_LIST
  };
  auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
  };
  auto found_as = [](const std::string& w) {
    Kw k = lookup_keyword(w);
    return k == Kw::None ? std::string("-") : std::string(keyword_text(k));
  };
  for (Kw kw : all) {
    const std::string text(keyword_text(kw));
    SCOPED_TRACE(text);
    // The steps below read the first and last character and subtract one from the size, which an
    // empty text would not allow.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(lookup_keyword(text), kw);
    EXPECT_EQ(lookup_keyword(lower(text)), kw);
    std::string mixed = lower(text);
    // Only the first letter goes back to its original case, which gives a mixed spelling such as
    // "Select".
    mixed[0] = text[0];
    EXPECT_EQ(lookup_keyword(mixed), kw);
    // Near misses are either no keyword or exactly the keyword they spell.
    for (const std::string& w : {text + "X", text.substr(0, text.size() - 1), "_" + text,
                                 text.substr(0, text.size() - 1) + (text.back() == 'Q' ? "R" : "Q")}) {
      std::string got = found_as(w);
      // A shortened or altered word can happen to be another keyword. That is accepted only if the
      // lookup returns exactly that word and not the one it was made from.
      EXPECT_TRUE(got == "-" || got == w) << w << " read as " << got;
    }
  }
  // These cover the empty string, words shorter and longer than typical keywords, and bytes
  // outside ASCII.
  for (const char* w : {"", "a", "x", "selectt", "sel", "abcdefghijklmnopq", "\xc3\xa9", "SELECT_"})
    EXPECT_EQ(lookup_keyword(w), Kw::None) << w;
}

}  // namespace
}  // namespace viduvurar::sql::parser
