/*
 * Rendering works by recursive descent into one string: expr_to_sql starts an empty buffer, and
 * write appends to it, calling itself for operands and, through write_args, for argument lists. A
 * new kind of node needs its own branch in write, or it falls through to the final question mark.
 */
#include "sql/tree/expr_sql.hpp"

#include "sql/convert/render.hpp"

namespace viduvurar::sql {

namespace {

void write(std::string& o, const Expr& e);

void write_args(std::string& o, const std::vector<Expr>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) o += ", ";
    write(o, args[i]);
  }
}

void write(std::string& o, const Expr& e) {
  if (const auto* l = e.as<ex::Literal>()) {
    render_value(l->value, o);
  } else if (const auto* c = e.as<ex::Column>()) {
    o += c->name;
  } else if (const auto* q = e.as<ex::QualifiedColumn>()) {
    o += q->table;
    o += '.';
    o += q->column;
  } else if (const auto* b = e.as<ex::BinaryOp>()) {
    write(o, *b->left);
    o += ' ';
    o += binop_sql(b->op);
    o += ' ';
    write(o, *b->right);
  } else if (const auto* f = e.as<ex::Function>()) {
    // COUNT stored as a plain function with no arguments prints like CountStar, so both forms give
    // the same text. A FILTER is still appended afterwards, as in COUNT(*) FILTER (WHERE a).
    if (f->name == "COUNT" && f->args.empty() && !f->distinct) {
      o += "COUNT(*)";
    } else {
      o += f->name;
      o += f->distinct ? "(DISTINCT " : "(";
      write_args(o, f->args);
      o += ')';
    }
    if (f->filter) {
      o += " FILTER (WHERE ";
      write(o, **f->filter);
      o += ')';
    }
  } else if (e.is<ex::CountStar>()) {
    o += "COUNT(*)";
  } else if (const auto* w = e.as<ex::WindowFunction>()) {
    o += w->name;
    o += '(';
    write_args(o, w->args);
    o += ')';
  } else {
    o += '?';
  }
}

}  // namespace

std::string expr_to_sql(const Expr& e) {
  std::string o;
  write(o, e);
  return o;
}

}  // namespace viduvurar::sql
