// Collations of comparisons and LIKE.
#include <functional>
#include <random>
#include "eval_test_util.hpp"

#include "sql/eval/like.hpp"

namespace viduvurar::eval::testing {

// An explicit COLLATE applies from either side of a comparison. It also passes through an
// operator: in 'x' COLLATE NOCASE || 'y' = 'XY' the left operand of || supplies it.
TEST(EvalCollation, ChosenFromTheOperandExpressions) {
  // Under RTRIM 'a ' and 'a' are equal, so "<" is false. Without a collation 'b' sorts after 'C'
  // by byte value, which puts it outside 'A' to 'C'. Under NOCASE 'a' and 'A' tie; MAX then
  // returns the first argument and MIN the second, so the text returned shows which one was
  // chosen.
  expect_cases({
      {"'abc' = 'ABC'", "Boolean(false)"},
      {"'abc' COLLATE NOCASE = 'ABC'", "Boolean(true)"},
      {"'abc' = 'ABC' COLLATE NOCASE", "Boolean(true)"},
      {"'a ' = 'a' COLLATE RTRIM", "Boolean(true)"},
      {"'a ' < 'a' COLLATE RTRIM", "Boolean(false)"},
      {"'A' IN ('a', 'b')", "Boolean(false)"},
      {"'A' COLLATE NOCASE IN ('a', 'b')", "Boolean(true)"},
      {"'x' COLLATE NOCASE || 'y' = 'XY'", "Boolean(true)"},
      {"'b' BETWEEN 'A' AND 'C'", "Boolean(false)"},
      {"'b' COLLATE NOCASE BETWEEN 'A' AND 'C'", "Boolean(true)"},
      {"MAX('a' COLLATE NOCASE, 'A')", "Text(\"a\")"},
      {"MIN('a' COLLATE NOCASE, 'A')", "Text(\"A\")"},
  });
}

TEST(EvalCollation, DeclaredColumnCollations) {
  // Layout: n NOCASE, r RTRIM, b BINARY.
  ColumnScope scope;
  // The order of these calls fixes the column positions and must match the order of the row values
  // below.
  scope.add_column("n", sql::Collation::NoCase);
  scope.add_column("r", sql::Collation::Rtrim);
  scope.add_column("b", sql::Collation::Binary);
  // The values of n and b differ only in case, and r ends in spaces, so each comparison gives a
  // different answer depending on the collation chosen.
  const std::vector<sql::Value> row = {sql::Value::text("Abc"), sql::Value::text("x  "),
                                       sql::Value::text("ABC")};
  RowContext ctx;
  ctx.scope = &scope;
  ctx.row = row;
  // A simple CASE compares like "=", so the NOCASE of n makes 'Abc' match 'ABC'. A collation
  // concerns text only; n = 1 is still false because the types differ.
  expect_cases(
      {
          {"n = 'abc'", "Boolean(true)"},
          {"'ABC' = n", "Boolean(true)"},              // the right column's NOCASE applies
          {"b = n", "Boolean(false)"},                 // the left column's declared BINARY is chosen first
          {"b COLLATE BINARY = n", "Boolean(false)"},  // an explicit BINARY stops the search
          {"n = r", "Boolean(false)"},                 // left before right: NOCASE, and 'x  ' differs
          {"r = 'x'", "Boolean(true)"},
          {"CAST(n AS TEXT) = 'ABC'", "Boolean(true)"},  // the collation passes through the cast
          {"n = 1", "Boolean(false)"},
          {"CASE n WHEN 'ABC' THEN 1 ELSE 0 END", "Integer(1)"},
          {"nope = 'a'", "ERROR: column 'nope' not found"},
      },
      ctx);
}

// Case is ignored for ASCII letters only, so 'É' does not match 'é'. "_" stands for one whole
// character, which is why '_a' matches 'éa' although é is two bytes long.
TEST(EvalLike, Matching) {
  // Some cases force the matcher to go back after a "%". In 'abcabd' LIKE '%abd' the first try
  // matches "ab" and fails on "c"; it succeeds only by starting again at the second "ab". An empty
  // text matches '%' but not '_', and NULL on either side gives Null, also under NOT.
  expect_cases({
      {"'ABC' LIKE 'abc'", "Boolean(true)"},
      {"'Straße' LIKE 'STRASSE'", "Boolean(false)"},
      {"'É' LIKE 'é'", "Boolean(false)"},
      {"'abc' LIKE '%b%'", "Boolean(true)"},
      {"'abc' LIKE 'a_'", "Boolean(false)"},
      {"'abc' LIKE 'a__'", "Boolean(true)"},
      {"'éa' LIKE '_a'", "Boolean(true)"},
      {"'' LIKE ''", "Boolean(true)"},
      {"'' LIKE '%'", "Boolean(true)"},
      {"'' LIKE '_'", "Boolean(false)"},
      {"'a' LIKE ''", "Boolean(false)"},
      {"'aXbXc' LIKE '%X%X%'", "Boolean(true)"},
      {"'mississippi' LIKE '%iss%ipp%'", "Boolean(true)"},
      {"'abcabd' LIKE '%abd'", "Boolean(true)"},
      {"'abc' LIKE '%b'", "Boolean(false)"},
      {"'abcd' LIKE 'a%'", "Boolean(true)"},
      {"'x' NOT LIKE 'X'", "Boolean(false)"},
      {"NULL LIKE 'a'", "Null"},
      {"'a' NOT LIKE NULL", "Null"},
  });
}

// The character after the escape is taken literally. The escape must be exactly one character, but
// may take several bytes, as 'é' does.
TEST(EvalLike, Escapes) {
  expect_cases({
      {"'10%' LIKE '10!%' ESCAPE '!'", "Boolean(true)"},
      {"'100' LIKE '10!%' ESCAPE '!'", "Boolean(false)"},
      {"'a_b' LIKE 'a!_b' ESCAPE '!'", "Boolean(true)"},
      {"'A!' LIKE 'a!' ESCAPE '!'", "Boolean(true)"},  // a final escape character matches itself
      {"'ab' LIKE 'a%' ESCAPE '%'", "Boolean(true)"},  // a final "%" stays a wildcard
      // An escaped "%" at the end of the pattern is a literal, also when the text is used up.
      {"'a' LIKE 'a%%' ESCAPE '%'", "Boolean(false)"},
      {"'a%' LIKE 'a%%' ESCAPE '%'", "Boolean(true)"},
      {"'a' LIKE 'a!%' ESCAPE '!'", "Boolean(false)"},
      {"'aé' LIKE 'aé' ESCAPE 'é'", "Boolean(true)"},
      {"'a' LIKE 'a' ESCAPE ''", "ERROR: invalid value: ESCAPE must be a single character"},
      {"'a' LIKE 'a' ESCAPE 'ab'", "ERROR: invalid value: ESCAPE must be a single character"},
      {"1 LIKE '1'", "ERROR: type mismatch: expected TEXT, got INTEGER"},
      {"'1' LIKE 1", "ERROR: type mismatch: expected TEXT, got INTEGER"},
  });
  // Translation refuses non-text ESCAPE literals; values from elsewhere reach eval_like.
  const sql::Value a = sql::Value::text("a");
  // A default-constructed Value is NULL. A pointer to it differs from a null pointer: nullptr
  // means there is no ESCAPE clause, while a NULL escape makes the result Null.
  const sql::Value null_escape;
  const sql::Value int_escape = sql::Value::integer(1);
  EXPECT_EQ(outcome(eval_like(a, a, &null_escape, false)), "Null");
  EXPECT_EQ(outcome(eval_like(a, a, &int_escape, false)),
            "ERROR: type mismatch: expected TEXT, got non-text");
  EXPECT_EQ(outcome(eval_like(sql::Value::null(), a, &int_escape, false)), "Null");  // NULL value first
}

TEST(EvalLike, PatternLengthLimitCountsBytes) {
  using sql::Value;
  const Value a = Value::text("a");
  struct LenCase {
    std::string pattern;
    std::string expected;
  };
  // 10000 bytes are still accepted and simply do not match 'a'; one byte more is refused. The 5001
  // copies of é take 10002 bytes, so they are refused although there are far fewer than 10000
  // characters.
  const LenCase cases[] = {
      {std::string(10000, 'a'), "Boolean(false)"},
      {std::string(10001, 'a'), "ERROR: invalid value: LIKE pattern too long (10001 chars, max 10000)"},
      {[] {
         std::string s;
         for (int i = 0; i < 5001; ++i) s += "é";
         return s;
       }(),
       "ERROR: invalid value: LIKE pattern too long (10002 chars, max 10000)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(eval_like(a, Value::text(c.pattern), nullptr, false)), c.expected) << c.pattern.size();
  // The same through a bound parameter, as a client would send it.
  const std::vector<Value> params = {Value::text(std::string(10001, 'a'))};
  RowContext row;
  row.params = params;
  EXPECT_EQ(eval_sql("'a' LIKE $1", row),
            "ERROR: invalid value: LIKE pattern too long (10001 chars, max 10000)");
}

}  // namespace viduvurar::eval::testing

namespace viduvurar::eval::testing {

namespace {

// A direct reading of LIKE: tokens (escaped literal, "%", "_", literal) matched
// by recursion with memoisation over (text position, token).
struct LikeToken {
  // The field c matters for Literal only; the other kinds store 0 there.
  enum Kind { Literal, Any, One } kind;
  char c;
};

// An esc of 0 means that there is no escape character. With esc '%', the pattern "a%%" becomes the
// literals "a" and "%", with no wildcard.
std::vector<LikeToken> tokens_of(std::string_view p, char esc) {
  std::vector<LikeToken> out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    // An escape in last position has nothing to protect and falls through to the branches below:
    // '!' becomes a literal, while '%' remains a wildcard.
    if (esc && p[i] == esc && i + 1 < p.size()) {
      out.push_back({LikeToken::Literal, p[++i]});
    } else if (p[i] == '%') {
      out.push_back({LikeToken::Any, 0});
    } else if (p[i] == '_') {
      out.push_back({LikeToken::One, 0});
    } else {
      out.push_back({LikeToken::Literal, p[i]});
    }
  }
  return out;
}

// Written to be plainly correct rather than fast. It works on bytes, so "_" is only right for
// single-byte text, and its caller draws from ASCII alone.
bool reference_like(std::string_view t, std::string_view p, char esc) {
  const auto toks = tokens_of(p, esc);
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // The extra row and column stand for the end of the text and of the tokens. -1 marks a pair not
  // yet worked out; 0 and 1 are stored answers.
  std::vector<std::vector<int>> memo(t.size() + 1, std::vector<int>(toks.size() + 1, -1));
  // A std::function gives the lambda a name that it can call from inside itself.
  std::function<bool(std::size_t, std::size_t)> m = [&](std::size_t ti, std::size_t k) -> bool {
    // The reference stays valid through the recursive calls because memo is never resized.
    int& r = memo[ti][k];
    if (r >= 0) return r;
    bool ok;
    if (k == toks.size()) {
      ok = ti == t.size();
    } else if (toks[k].kind == LikeToken::Any) {
      // "%" either matches nothing more, moving to the next token, or takes one byte and stays.
      // The recursion ends because each call advances the text or the tokens. For "ab" and "a%",
      // "%" takes "b", then nothing, and both ends are reached together.
      ok = m(ti, k + 1) || (ti < t.size() && m(ti + 1, k));
    } else if (ti == t.size()) {
      // This test has to follow the one for "%", which may still match when the text is used up;
      // "_" and a literal each need a byte.
      ok = false;
    } else if (toks[k].kind == LikeToken::One) {
      ok = m(ti + 1, k + 1);
    } else {
      ok = fold(toks[k].c) == fold(t[ti]) && m(ti + 1, k + 1);
    }
    r = ok;
    return ok;
  };
  return m(0, 0);
}

}  // namespace

TEST(EvalLike, AgreesWithADirectReadingOnRandomPatterns) {
  // The fixed seed makes std::mt19937 produce the same sequence in each run, so a failing pair can
  // be reproduced.
  std::mt19937 rng(1234);
  // The text contains the wildcards and "!" too, so that escaped literals have something to match.
  const std::string text_alphabet = "abA%_!";
  const std::string pattern_alphabet = "aAb%_!";
  for (int i = 0; i < 20000; ++i) {
    std::string t, p;
    // Lengths run from 0 to 6, which makes empty texts and empty patterns common.
    const int tn = static_cast<int>(rng() % 7), pn = static_cast<int>(rng() % 7);
    for (int k = 0; k < tn; ++k) t += text_alphabet[rng() % text_alphabet.size()];
    for (int k = 0; k < pn; ++k) p += pattern_alphabet[rng() % pattern_alphabet.size()];
    // 0 stands for no ESCAPE clause. '%' makes the escape coincide with a wildcard, and 'a' with
    // an ordinary letter.
    const char escapes[] = {0, '!', '%', 'a'};
    const char esc = escapes[rng() % 4];
    const sql::Value e = sql::Value::text(std::string(1, esc));
    auto got = eval_like(sql::Value::text(t), sql::Value::text(p), esc ? &e : nullptr, false);
    // This is an ASSERT because the next check reads the result, which must hold a value.
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->as_bool(), reference_like(t, p, esc))
        << "'" << t << "' LIKE '" << p << "'" << (esc ? std::string(" ESCAPE '") + esc + "'" : "");
  }
}

// A constant pattern prepared once matches exactly what eval_like matches,
// over texts with multi-byte characters and stray continuation bytes; only
// ASCII patterns without "_" are prepared.
TEST(EvalLike, PreparedPatternsAgreeWithTheMatcher) {
  std::mt19937 rng(4321);
  // Besides a complete é, the pieces include a lone continuation byte and the first two bytes of a
  // three-byte character, so many texts are not valid UTF-8.
  const std::vector<std::string> text_pieces = {"a", "b", "A", "B", "%", "_", "\xC3\xA9", "\x80", "\xE2\x82"};
  // "%" is listed twice so that it is drawn more often, giving patterns with several runs between
  // wildcards.
  const std::string pattern_alphabet = "aAbB%%_";
  int prepared = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string t, p;
    const int tn = static_cast<int>(rng() % 8), pn = static_cast<int>(rng() % 7);
    for (int k = 0; k < tn; ++k) t += text_pieces[rng() % text_pieces.size()];
    for (int k = 0; k < pn; ++k) p += pattern_alphabet[rng() % pattern_alphabet.size()];
    // The alphabet is pure ASCII, so without this the refusal of other characters would not be
    // tested.
    if (i % 7 == 0) p += "\xC3\xA9";
    const std::optional<LikeRuns> runs = LikeRuns::prepare(p);
    // Looking for the byte 0xC3 is enough, because é is the only character outside ASCII that can
    // be in these patterns.
    const bool preparable = p.find('_') == std::string::npos && p.find('\xC3') == std::string::npos;
    ASSERT_EQ(runs.has_value(), preparable) << p;
    if (!runs) continue;
    ++prepared;
    auto want = eval_like(sql::Value::text(t), sql::Value::text(p), nullptr, false);
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(runs->matches(t), want->as_bool()) << "'" << t << "' LIKE '" << p << "'";
  }
  // Refused patterns are skipped above, so this makes sure that enough of them really were
  // compared.
  EXPECT_GT(prepared, 1000);
  // The length limit applies to prepared patterns as well: one byte over it is refused, even
  // though a row of "%" contains no literal text.
  EXPECT_FALSE(LikeRuns::prepare(std::string(kMaxLikePatternBytes + 1, '%')).has_value());
}

}  // namespace viduvurar::eval::testing
