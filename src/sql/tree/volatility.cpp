/*
 * Searches expressions, bodies and statements for a call whose value isn't fixed, and leaves its
 * name in an optional slot shared by the whole search. The body and statement searches hand each
 * expression they reach to find_volatile_call, which tests its nodes with visit_function. The
 * walks have no early exit, so the filled slot is what makes later nodes do nothing.
 */
#include "sql/tree/volatility.hpp"

#include "sql/tree/walk.hpp"

namespace viduvurar::sql {

bool is_volatile_function_name(std::string_view n, size_t nargs) {
  // With one argument AGE measures against the current date; with two, both ends are given and the
  // result depends on them alone.
  if (n == "AGE") return nargs == 1;
  static constexpr std::string_view kAlways[] = {"NOW",
                                                 "RAND",
                                                 "RANDOM",
                                                 "LOCALTIME",
                                                 "AT_TIMEZONE",
                                                 "CURRENT_DATE",
                                                 "CURRENT_TIME",
                                                 "LOCALTIMESTAMP",
                                                 "CLOCK_TIMESTAMP",
                                                 "CURRENT_TIMESTAMP",
                                                 "STATEMENT_TIMESTAMP",
                                                 "TRANSACTION_TIMESTAMP"};
  for (auto k : kAlways)
    if (n == k) return true;
  return false;
}

bool is_volatile_call(std::string_view n, const std::vector<Expr>& args) {
  if (is_volatile_function_name(n, args.size())) return true;
  if (n != "DATE" && n != "TIME" && n != "DATETIME") return false;
  if (args.empty()) return true;
  const auto* lit = args[0].as<ex::Literal>();
  // Only a literal can be judged from the tree, so a column or a computed first argument counts as
  // not volatile.
  if (!lit || !lit->value.is(ValueTag::Text)) return false;
  // Exactly the three bytes "now" in any letter case: 'now ' is a date text.
  const std::string_view t = lit->value.as_text();
  // The size test comes first, which keeps the three index reads in range. Setting bit 0x20 folds
  // case: 'N' is 0x4E and becomes 0x6E, 'n', while 'n' stays as it is.
  return t.size() == 3 && (t[0] | 0x20) == 'n' && (t[1] | 0x20) == 'o' && (t[2] | 0x20) == 'w';
}

namespace {

void visit_function(const Expr& e, std::optional<std::string>& found) {
  // Keeps the first hit: without this test a later call would overwrite the name.
  if (found) return;
  const auto* f = e.as<ex::Function>();
  if (!f) return;
  // The name tests expect upper case, so a copy is folded, ASCII letters only and independent of
  // the locale: 'n' is 110 and becomes 78, 'N'. The slot receives the original spelling.
  std::string upper(f->name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  if (is_volatile_call(upper, f->args)) found = f->name;
}

}  // namespace

void find_volatile_call(const Expr& e, std::optional<std::string>& found) {
  walk_expr(e, [&](const Expr& x) { visit_function(x, found); });
}

void find_volatile_call_in_body(const SelectBody& body, std::optional<std::string>& found) {
  walk_body_exprs(body, [&](const Expr& x) { find_volatile_call(x, found); });
}

void find_volatile_call_in_statement(const Statement& s, std::optional<std::string>& found) {
  walk_statement_exprs(s, [&](const Expr& x) { find_volatile_call(x, found); });
}

}  // namespace viduvurar::sql
