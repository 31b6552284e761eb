/*
 * Writes the smallest SQL fragments, such as identifiers, dotted names, literals and type names,
 * and provides the public entry points for printing a tree. write_sql appends to the caller's
 * string through a temporary Printer, while to_sql fills a fresh string and returns it. Printer
 * holds just a reference to that string, so nested calls add to one buffer in text order.
 */
#include "sql/parser/sql_printer.hpp"

#include "sql/parser/sql_printer_impl.hpp"

namespace viduvurar::sql::parser {

namespace detail {

// The stored quote character decides the form; the content is not examined. Zero copies the name
// unchanged, otherwise inner quote characters are doubled: a"b quoted with " becomes "a""b".
void Printer::ident(const Ident& i) {
  if (i.quote == 0) {
    o_ += i.value;
    return;
  }
  o_ += i.quote;
  for (char c : i.value) {
    o_ += c;
    if (c == i.quote) o_ += c;
  }
  o_ += i.quote;
}

void Printer::name(const ObjectName& n) {
  for (size_t i = 0; i < n.size(); ++i) {
    if (i) o_ += '.';
    ident(n[i]);
  }
}

void Printer::idents(const std::vector<Ident>& v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) o_ += ", ";
    ident(v[i]);
  }
}

void Printer::literal(const Literal& l) {
  switch (l.kind) {
    case Literal::Kind::String:
      o_ += '\'';
      for (char c : l.text) {
        o_ += c;
        if (c == '\'') o_ += '\'';
      }
      o_ += '\'';
      break;
    // The text goes between the two tags unchanged, without the quote doubling that String needs.
    case Literal::Kind::DollarString:
      o_ += l.tag;
      o_ += l.text;
      o_ += l.tag;
      break;
    default: o_ += l.text;
  }
}

// A non-empty builtin wins over name. The suffix order is fixed: modifier 3, a zone and array_dims
// 1 after TIMESTAMP give TIMESTAMP(3) WITH TIME ZONE[].
void Printer::type(const TypeName& t) {
  if (!t.builtin.empty())
    o_ += t.builtin;
  else
    name(t.name);
  if (!t.modifiers.empty()) {
    o_ += '(';
    for (size_t i = 0; i < t.modifiers.size(); ++i) {
      if (i) o_ += ", ";
      o_ += t.modifiers[i];
    }
    o_ += ')';
  }
  if (t.zone == TypeName::Zone::With) o_ += " WITH TIME ZONE";
  if (t.zone == TypeName::Zone::Without) o_ += " WITHOUT TIME ZONE";
  for (int i = 0; i < t.array_dims; ++i) o_ += "[]";
}

}  // namespace detail

void write_sql(std::string& out, const Statement& s) { detail::Printer(out).statement(s); }
void write_sql(std::string& out, const Query& q) { detail::Printer(out).query(q); }
void write_sql(std::string& out, const Expr& e) { detail::Printer(out).expr(e); }

std::string to_sql(const Statement& s) {
  std::string o;
  write_sql(o, s);
  return o;
}
std::string to_sql(const Query& q) {
  std::string o;
  write_sql(o, q);
  return o;
}
std::string to_sql(const Expr& e) {
  std::string o;
  write_sql(o, e);
  return o;
}
std::string to_sql(const TypeName& t) {
  std::string o;
  detail::Printer(o).type(t);
  return o;
}
std::string to_sql(const Literal& l) {
  std::string o;
  detail::Printer(o).literal(l);
  return o;
}
std::string to_sql(const ObjectName& n) {
  std::string o;
  detail::Printer(o).name(n);
  return o;
}
std::string to_sql(const Ident& i) {
  std::string o;
  detail::Printer(o).ident(i);
  return o;
}
std::string to_sql(const AlterOp& op) {
  std::string o;
  detail::Printer(o).alter_op(op);
  return o;
}
std::string to_sql(const FunctionArg& a) {
  std::string o;
  detail::Printer(o).function_arg(a);
  return o;
}

}  // namespace viduvurar::sql::parser
