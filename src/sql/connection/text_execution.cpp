/*
 * Each SQL text is tried against two narrow recognisers before it takes the general path through
 * execute_with_params. show_command_query swaps a show command for a fixed query.
 * lift_insert_literals splits a literal INSERT into a template and its values, and
 * template_statement then finds or parses that template in the connection's statement cache.
 * Either step may decline by returning an empty result, and execute_sql then runs the caller's
 * text untouched. The connection's catalog generation ties cached templates to the schema they
 * were parsed under.
 */
#include "sql/connection/text_execution.hpp"

#include <charconv>
#include <cstdint>
#include <memory>
#include <span>

#include "sql/connection/execute.hpp"
#include "sql/connection/statement_cache.hpp"
#include "sql/connection/statement_class.hpp"
#include "sql/connection/statement_guard.hpp"
#include "sql/exec/compiled_plan.hpp"
#include "sql/translate/parse_pipeline.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::connection {

namespace {

constexpr std::string_view kTriggerQuery =
    "SELECT trigger_name, event_object_table AS table_name, action_timing, event_manipulation, "
    "action_orientation, action_statement FROM information_schema.triggers";

bool is_space(char ch) { return ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r' || ch == ' '; }
bool is_word(char ch) {
  return ch == '_' || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}
// Folds ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through unchanged.
char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

// Whether `text` at `at` spells `word` (lower case) in any letter case.
bool spells(std::string_view text, std::size_t at, std::string_view word) {
  // The first test keeps the subtraction from wrapping when `at` lies past the end.
  if (at > text.size() || text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(text[at + i]) != word[i]) return false;
  return true;
}

// Reads the literal at `at` into `out`, advancing `at`; false when the
// bytes there are no acceptable literal.
bool read_literal(std::string_view s, std::size_t& at, std::vector<sql::Value>& out) {
  const std::size_t n = s.size();
  // The caller must have checked that `at` is inside the text.
  const char first = s[at];
  if (first == '\'') {
    std::string text;
    std::size_t i = at + 1;
    for (;;) {
      if (i >= n) return false;
      // A doubled quote stands for one quote and does not end the string. In 'it''s' the quotes at
      // offsets 3 and 4 add a single quote, the one at offset 6 closes, and `at` becomes 7.
      if (s[i] == '\'') {
        if (i + 1 < n && s[i + 1] == '\'') {
          text.push_back('\'');
          i += 2;
          continue;
        }
        break;
      }
      text.push_back(s[i++]);
    }
    if (!sql::is_valid_utf8(text)) return false;
    out.push_back(sql::Value::text(text));
    at = i + 1;
    return true;
  }
  if (first == '-' || (first >= '0' && first <= '9')) {
    std::size_t i = at + (first == '-' ? 1 : 0);
    const std::size_t int_start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    bool decimal = false;
    if (i < n && s[i] == '.') {
      decimal = true;
      ++i;
      while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    }
    // A number must end at white space, a comma, a closing parenthesis or the end of the text.
    // This turns away 1e5 and 1+2, whose digits are only the start of a longer expression.
    if (i < n && !is_space(s[i]) && s[i] != ',' && s[i] != ')') return false;
    const char* b = s.data() + at;
    const char* e = s.data() + i;
    if (decimal) {
      double d = 0;
      const auto r = std::from_chars(b, e, d, std::chars_format::fixed);
      if (r.ec != std::errc() || r.ptr != e) return false;
      out.push_back(sql::Value::real(d));
    } else {
      // Catches a minus sign with no digit directly after it, as in "- 5".
      if (i == int_start) return false;
      std::int64_t v = 0;
      // The sign is parsed together with the digits, so -9223372036854775808 fits while
      // 9223372036854775808 is out of range and makes the lift fail.
      const auto r = std::from_chars(b, e, v);
      if (r.ec != std::errc() || r.ptr != e) return false;
      out.push_back(sql::Value::integer(v));
    }
    at = i;
    return true;
  }
  struct Word {
    std::string_view word;
    int kind;  // 0 null, 1 true, 2 false
  };
  for (const Word w : {Word{"null", 0}, Word{"true", 1}, Word{"false", 2}}) {
    if (!spells(s, at, w.word)) continue;
    const std::size_t end = at + w.word.size();
    // Without this test a name such as nullable would be read as NULL followed by stray text.
    if (end < n && is_word(s[end])) return false;
    out.push_back(w.kind == 0 ? sql::Value::null() : sql::Value::boolean(w.kind == 1));
    at = end;
    return true;
  }
  return false;
}

// The template with the lifted values as its parameters, when the catalog
// allows it (mark 1), else none (mark 0): the given text then runs as is.
// `names` receives the entry's names-check state.
Result<std::shared_ptr<const sql::Statement>, sql::SqlError> template_statement(Connection& c, const CacheKey& text,
                                                                              NamesCheckSlot& names) {
  const bool blocked = exec::catalog_blocks_compiled_plans(c.catalog);
  // An entry from another generation counts as a miss: the text is parsed again and inserted under
  // the current generation.
  if (CachedStatement* hit = c.statement_cache.find(text); hit != nullptr && hit->generation == c.catalog.generation) {
    // Mark 2 is an undecided entry, settled here from the current catalog. A mark of 0 or 1 is
    // kept for as long as the generation matches.
    if (hit->template_mark == 2) hit->template_mark = blocked ? 0 : 1;
    if (hit->template_mark == 0) return std::shared_ptr<const sql::Statement>();
    names = names_check_slot(*hit);
    return hit->statement;
  }
  auto statement = std::make_shared<const sql::Statement>(VIDU_TRY(sql::parse_single_statement(text.text, false)));
  const std::uint64_t count = statement_param_count(*statement);
  // Stored even when blocked, so the next INSERT with the same template finds mark 0 and goes
  // straight to the original text without parsing the template.
  c.statement_cache.insert(
      text, CachedStatement{statement, c.catalog.generation, count, static_cast<std::uint8_t>(blocked ? 0 : 1),
                            nullptr, 0, false});
  if (blocked) return std::shared_ptr<const sql::Statement>();
  // A raw pointer: the returned shared_ptr, which execute_sql holds during the run, keeps the
  // statement alive.
  names.statement = statement.get();
  return statement;
}

}  // namespace

std::optional<ShowCommand> show_command_query(std::string_view sql) {
  // Trimming on both sides of the loop allows white space before and after the final run of
  // semicolons. "show triggers ;; " is accepted, but "show triggers ; ;" keeps one semicolon and
  // is not.
  std::string_view t = sql::trim_unicode_white_space(sql);
  while (!t.empty() && t.back() == ';') t.remove_suffix(1);
  t = sql::trim_unicode_white_space(t);
  std::string folded(t);
  for (char& ch : folded) ch = lower(ch);
  if (folded.size() >= 13 && folded.starts_with("show triggers")) {
    std::string_view rest = sql::trim_unicode_white_space(std::string_view(folded).substr(13));
    ShowCommand out{std::string(kTriggerQuery), std::nullopt};
    if (rest.empty()) {
      out.query += " ORDER BY trigger_name";
      return out;
    }
    // Exactly one space must follow "on"; further white space is trimmed from the name.
    if (!rest.starts_with("on ")) return std::nullopt;
    const std::string_view name = sql::trim_unicode_white_space(rest.substr(3));
    if (name.empty()) return std::nullopt;
    out.query += " WHERE LOWER(event_object_table) = LOWER($1) ORDER BY trigger_name";
    out.table = sql::Value::text(name);
    return out;
  }
  if (folded == "show materialized views")
    return ShowCommand{"SELECT matviewname, ispopulated, hasindexes, definition FROM pg_matviews ORDER BY matviewname",
                       std::nullopt};
  return std::nullopt;
}

std::optional<InsertTemplate> lift_insert_literals(std::string_view s) {
  const std::size_t n = s.size();
  if (n < 7 || !spells(s, 0, "insert") || !is_space(s[6])) return std::nullopt;
  std::size_t i = 7;
  while (i < n && is_space(s[i])) ++i;
  if (!spells(s, i, "into") || i + 4 >= n || !is_space(s[i + 4])) return std::nullopt;
  i += 4;
  std::size_t values = std::string_view::npos;
  // The scan stops at the first "values" that is a whole word. In "insert into my_values values
  // (1)" the underscore before the first match rules it out. A table named "values" in double
  // quotes does match, but a quote follows instead of a parenthesis, so nothing is lifted.
  for (; i + 6 <= n; ++i) {
    if (!spells(s, i, "values")) continue;
    if (is_word(s[i - 1]) || (i + 6 < n && is_word(s[i + 6]))) continue;
    values = i;
    break;
  }
  if (values == std::string_view::npos) return std::nullopt;
  i = values + 6;
  while (i < n && is_space(s[i])) ++i;
  if (i >= n || s[i] != '(') return std::nullopt;
  ++i;
  InsertTemplate out;
  for (;;) {
    while (i < n && is_space(s[i])) ++i;
    // An empty list, DEFAULT, an expression or a column name fails here. Values already collected
    // are discarded with `out`.
    if (i >= n || !read_literal(s, i, out.values)) return std::nullopt;
    while (i < n && is_space(s[i])) ++i;
    if (i >= n) return std::nullopt;
    if (s[i] == ')') break;
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
  // Only white space and semicolons may follow the row, so a second row or a RETURNING clause
  // prevents the lift.
  for (++i; i < n; ++i)
    if (!is_space(s[i]) && s[i] != ';') return std::nullopt;
  out.text.reserve(values + 8 + out.values.size() * 5);
  // The text up to VALUES is copied byte for byte. For "INSERT INTO t VALUES(1,'a')" `values` is
  // 14, the first 20 bytes are kept, and the template is "INSERT INTO t VALUES ($1, $2)" with the
  // values 1 and 'a'.
  out.text.append(s.substr(0, values + 6));
  out.text.append(" (");
  for (std::size_t k = 0; k < out.values.size(); ++k) {
    if (k != 0) out.text.append(", ");
    out.text.push_back('$');
    out.text.append(std::to_string(k + 1));
  }
  out.text.push_back(')');
  return out;
}

Result<ExecutionResult, sql::SqlError> execute_sql(Connection& c, std::string_view sql) {
  // Declared first, so it is released after all other locals are gone.
  ExclusiveUse use(c);
  if (std::optional<ShowCommand> show = show_command_query(sql)) {
    if (!show->table) return execute_with_params(c, show->query, {});
    // The span points into `show`, which lives until the call returns.
    return execute_with_params(c, show->query, std::span<const sql::Value>(&*show->table, 1));
  }
  if (std::optional<InsertTemplate> lifted = lift_insert_literals(sql)) {
    NamesCheckSlot names;
    const CacheKey key(lifted->text);
    std::shared_ptr<const sql::Statement> statement = VIDU_TRY(template_statement(c, key, names));
    // The template never runs a compiled plan: its gain is the shared parse.
    if (statement) {
      const NamesCheckScope checked(c, key, names);
      StatementExecution x = statement_execution(lifted->values);
      return execute_in_implicit_txn(c, *statement, x);
    }
  }
  // Reached when nothing was lifted and also when template_statement returned null for a blocked
  // catalog.
  return execute_with_params(c, sql, {});
}

}  // namespace viduvurar::connection
