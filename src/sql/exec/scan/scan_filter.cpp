/*
 * Turns a filter expression into a flat array of nodes and evaluates it against one row, or a pair
 * of rows, at a time. `compile` adds nodes children first, then `finish` unpacks the constants and
 * prepares the fast forms; an evaluation starts at the root, and each node routine fetches its
 * children through `operand`. Numbers, booleans and NULL travel unpacked in an Operand, other
 * values as a pointer to where they lie. What has no in-place form goes to the eval routines,
 * whose results stay in per-node slots. Const methods write those slots, so evaluations of one
 * program must not overlap.
 */
#include "sql/exec/scan/scan_filter.hpp"

#include <algorithm>

#include "sql/convert/cast.hpp"
#include "sql/eval/binary_ops.hpp"
#include "sql/eval/column_binding.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/eval/function_names.hpp"
#include "sql/eval/text_search_services.hpp"
#include "sql/eval/statement_context.hpp"
#include "sql/exec/scan/scan_cell_test.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/tree/volatility.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::exec {

namespace ex = sql::ex;
using sql::SqlError;
using sql::Value;

namespace {

using sql::BinOp;
using sql::ValueTag;
using Operand = ScanFilterProgram::Operand;
using OK = Operand::Kind;


// The operand of a value that lives somewhere for the whole evaluation.
inline void refer(const Value& v, Operand& out) {
  // The operand keeps the address, not a copy, so `v` must outlive each use of `out`. Numbers and
  // booleans are unpacked as well, so that later steps can work on `i` or `r` without going back
  // to the Value.
  out.v = &v;
  switch (v.tag()) {
    case ValueTag::Null: out.kind = OK::Null; return;
    case ValueTag::Integer: out.kind = OK::Integer; out.i = v.i64_unchecked(); return;
    case ValueTag::Real: out.kind = OK::Real; out.r = v.real_unchecked(); return;
    // Reduced to 0 or 1, the same form `set_bool` stores, so the truth tests can read `i` of a
    // Boolean from either source.
    case ValueTag::Boolean: out.kind = OK::Boolean; out.i = v.i64_unchecked() != 0; return;
    default: out.kind = OK::Other; return;
  }
}

inline void set_bool(Operand& out, bool b) {
  out.kind = OK::Boolean;
  out.i = b;
  // `value_of` trusts a non-null `v` before it looks at `kind`, so a pointer left from an earlier
  // use would bring back the old value. The other setters clear it for the same reason.
  out.v = nullptr;
}
inline void set_null(Operand& out) {
  out.kind = OK::Null;
  out.v = nullptr;
}
inline void set_int(Operand& out, std::int64_t i) {
  out.kind = OK::Integer;
  out.i = i;
  out.v = nullptr;
}
inline void set_real(Operand& out, double r) {
  out.kind = OK::Real;
  out.r = r;
  out.v = nullptr;
}

// The operand as a Value: the one it points to, else one built in `tmp`.
const Value& value_of(const Operand& o, Value& tmp) {
  // The result may refer to `tmp`, so the caller keeps `tmp` alive as long as the reference, and
  // uses a separate one for each operand.
  if (o.v) return *o.v;
  switch (o.kind) {
    case OK::Integer: tmp = Value::integer(o.i); break;
    case OK::Real: tmp = Value::real(o.r); break;
    case OK::Boolean: tmp = Value::boolean(o.i != 0); break;
    default: tmp = Value::null(); break;
  }
  return tmp;
}

inline bool numeric(OK k) { return k == OK::Integer || k == OK::Real; }
// Meaningful only when `numeric(o.kind)` holds: for the other kinds `r` may be a leftover. An
// INTEGER beyond 2^53 in magnitude may be rounded here, so two INTEGERs are compared before
// anything is converted.
inline double as_double(const Operand& o) { return o.kind == OK::Integer ? static_cast<double>(o.i) : o.r; }

// The filter truth rule (filter_passes) over an operand.
inline bool operand_passes(const Operand& o) {
  switch (o.kind) {
    case OK::Null: return false;
    case OK::Integer:
    case OK::Boolean: return o.i != 0;
    // REAL and the remaining types pass whatever their value, so a REAL 0.0 lets the row through.
    // `truth` differs: it gives Refused for the same operand.
    default: return true;
  }
}

// Refused is not a truth value. It tells the caller that nothing was decided and that the general
// routine must produce the answer or the error.
enum class Tri : std::uint8_t { False, True, Unknown, Refused };

// truth_value over an operand: Refused for a type the routine refuses.
inline Tri truth(const Operand& o) {
  switch (o.kind) {
    case OK::Null: return Tri::Unknown;
    case OK::Integer:
    case OK::Boolean: return o.i != 0 ? Tri::True : Tri::False;
    default: return Tri::Refused;
  }
}

// A numeric comparison as three-valued truth (NULL operand: Unknown);
// Refused when an operand is not a number or is NaN.
inline Tri numeric_compare(const Operand& a, BinOp op, const Operand& b) {
  // NULL is tested before the types, so NULL against TEXT is Unknown and not Refused.
  if (a.kind == OK::Null || b.kind == OK::Null) return Tri::Unknown;
  // Two INTEGERs never pass through double: 9007199254740993 and 9007199254740992 differ here but
  // would round to the same double.
  if (a.kind == OK::Integer && b.kind == OK::Integer)
    return number_comparison_holds(op, a.i, b.i) ? Tri::True : Tri::False;
  if (!numeric(a.kind) || !numeric(b.kind)) return Tri::Refused;
  const double x = as_double(a), y = as_double(b);
  // Only a NaN differs from itself.
  if (x != x || y != y) return Tri::Refused;
  return number_comparison_holds(op, x, y) ? Tri::True : Tri::False;
}

// Done means `out` is set, Failed means `error` is set, and NotMine means neither was touched, so
// the caller can go on to another route with the same operands.
enum class IntStep : std::uint8_t { Done, Failed, NotMine };

// An operator over two INTEGERs as eval_binary_op computes it: comparisons,
// checked + - * / % (division by zero refused before dividing); NotMine for
// any other operator.
inline IntStep int_infix(BinOp op, std::int64_t a, std::int64_t b, std::optional<SqlError>& error, Operand& out) {
  std::int64_t v = 0;
  bool overflow = false;
  switch (op) {
    case BinOp::Eq:
    case BinOp::NotEq:
    case BinOp::Lt:
    case BinOp::LtEq:
    case BinOp::Gt:
    case BinOp::GtEq: set_bool(out, number_comparison_holds(op, a, b)); return IntStep::Done;
    case BinOp::Add: overflow = __builtin_add_overflow(a, b, &v); break;
    case BinOp::Sub: overflow = __builtin_sub_overflow(a, b, &v); break;
    case BinOp::Mul: overflow = __builtin_mul_overflow(a, b, &v); break;
    case BinOp::Div:
    case BinOp::Mod:
      if (b == 0) {
        error = SqlError::division_by_zero();
        return IntStep::Failed;
      }
      // The one quotient that does not fit: INT64_MIN / -1 would be 2^63. The remainder of the
      // same pair is undefined in C++ too, so `%` takes the overflow path as well and neither
      // operation is carried out.
      overflow = a == INT64_MIN && b == -1;
      if (!overflow) v = op == BinOp::Div ? a / b : a % b;
      break;
    default: return IntStep::NotMine;
  }
  if (overflow) {
    error = SqlError::integer_overflow();
    return IntStep::Failed;
  }
  set_int(out, v);
  return IntStep::Done;
}

// A constant the slot-against-number fast form takes.
bool number_constant(const Value& c) {
  // The self-comparison keeps out NaN. `infix` relies on this: in the fast form it checks only the
  // row's value for NaN, not the constant.
  return c.is(ValueTag::Integer) || (c.is(ValueTag::Real) && c.real_unchecked() == c.real_unchecked());
}

}  // namespace

ScanFilterProgram ScanFilterProgram::compile(const sql::Expr& filter, const eval::ColumnScope& scope) {
  ScanFilterProgram p;
  // The program keeps the address of `scope` and uses it again when a Fallback node is evaluated,
  // so the scope must outlive the program.
  p.scope_ = &scope;
  p.root_ = p.add(filter);
  p.finish();
  return p;
}

void ScanFilterProgram::finish() {
  // Everything from here on is sized or indexed by the finished node and list arrays, so all nodes
  // must have been added before this runs.
  prepare_fast_forms();
  slots_.resize(nodes_.size());
  // One argument cell per entry of `lists_`, so each Call node owns the cells at its own list
  // range, and a call nested in an argument cannot overwrite its parent's cells.
  call_args_.resize(lists_.size());
  constants_.resize(nodes_.size());
  // Operands of TEXT and other types point into `nodes_`, so adding a node later could leave them
  // dangling. Moving the program keeps them valid, because a moved vector keeps its elements where
  // they are.
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i].kind == Kind::Const) refer(nodes_[i].constant, constants_[i]);
  // Marks the leaves whose node is the constant side of a fast comparison. That form assumes a
  // number without checking, so `rebind_leaves` must refuse any other value for them.
  for (const Node& n : nodes_)
    if (n.kind == Kind::Infix && n.slot_const)
      for (BoundLeaf& leaf : leaves_) leaf.number_form = leaf.number_form || leaf.node == n.right;
}

bool ScanFilterProgram::rebind_leaves() {
  VIDU_ASSERT(leaves_rebindable_, "rebinding a program whose leaves are copied");
  // All leaves are checked before one is changed, so a false result leaves the program with its
  // old values intact. For example, a program compiled for `a = 5` refuses a rebinding of that 5
  // to NULL. A leaf that was not a number at compile time takes any value and simply stays on the
  // slower path.
  for (const BoundLeaf& leaf : leaves_)
    if (leaf.number_form && !number_constant(*leaf.value)) return false;
  for (const BoundLeaf& leaf : leaves_) {
    // `leaf.value` points into the expression the program was compiled from, so that expression
    // must still exist. The constant's operand is then refreshed, since it holds its own unpacked
    // copy of a number.
    nodes_[leaf.node].constant = *leaf.value;
    refer(nodes_[leaf.node].constant, constants_[leaf.node]);
  }
  return true;
}

std::uint32_t ScanFilterProgram::add(const sql::Expr& e) {
  // Built as a local and pushed only at the end: the recursive calls below append to `nodes_`, and
  // a reference to an element would not survive that growth.
  Node n;
  if (const auto* l = e.as<ex::Literal>()) {
    n.constant = l->value;
  } else if (const auto* b = e.as<ex::BoundColumn>()) {
    n.constant = b->value;
    // A bound column has no children, so the current size is the index this node is about to get.
    leaves_.push_back(BoundLeaf{static_cast<std::uint32_t>(nodes_.size()), &b->value});
  } else if (const auto* c = e.as<ex::Column>()) {
    // A name that does not resolve is no failure here. It becomes a Fallback, which hands the
    // expression to the evaluator only when a row reaches the node, so a branch that is not taken
    // raises nothing.
    auto pos = eval::resolve_column(*scope_, c->name);
    if (pos.ok()) {
      n.kind = Kind::Slot;
      n.left = *pos;
    } else {
      n.kind = Kind::Fallback;
    }
  } else if (const auto* q = e.as<ex::QualifiedColumn>(); q && !eval::is_statement_qualifier(q->table)) {
    // Resolved as the bound copy of a general evaluation would resolve it.
    auto pos = eval::resolve_qualified_column(*scope_, q->table, q->column);
    if (pos.ok()) {
      n.kind = Kind::Slot;
      n.left = *pos;
    } else {
      n.kind = Kind::Fallback;
    }
  } else if (const auto* bin = e.as<ex::BinaryOp>()) {
    n.kind = Kind::Infix;
    n.op = bin->op;
    // Worked out now because it depends on the operand expressions, while the finished nodes hold
    // only indexes.
    n.collation = eval::comparison_collation(*bin->left, *bin->right, *scope_);
    n.left = add(*bin->left);
    n.right = add(*bin->right);
  } else if (const auto* u = e.as<ex::UnaryOp>()) {
    n.kind = Kind::Prefix;
    n.unary = u->op;
    n.left = add(*u->expr);
  } else if (const auto* isn = e.as<ex::IsNull>()) {
    n.kind = Kind::NullCheck;
    n.left = add(*isn->expr);
  } else if (const auto* nn = e.as<ex::IsNotNull>()) {
    n.kind = Kind::NotNullCheck;
    n.left = add(*nn->expr);
  } else if (const auto* cs = e.as<ex::Case>()) {
    n.kind = Kind::Case;
    if (cs->operand) {
      n.case_operand = true;
      n.list = add(**cs->operand);
    }
    // Children are gathered apart and appended to `lists_` in one go. Adding a child may itself
    // append a nested CASE, IN or call, which would otherwise land in the middle of this node's
    // range.
    std::vector<std::uint32_t> children;
    std::vector<eval::OptCollation> collations;
    for (std::size_t i = 0; i < cs->conditions.size(); ++i) {
      children.push_back(add(cs->conditions[i]));
      // `conditions` alternates WHEN and THEN, so the even entries are the WHENs. Only those of a
      // CASE with an operand are compared with something and need a collation.
      const bool when = i % 2 == 0;
      collations.push_back(cs->operand && when
                               ? eval::comparison_collation(**cs->operand, cs->conditions[i], *scope_)
                               : std::nullopt);
    }
    if (cs->else_result) {
      children.push_back(add(**cs->else_result));
      collations.push_back(std::nullopt);
    }
    // For CASE, `negated` says that an ELSE exists, `left` is the first entry in `lists_` and
    // `right` the number of entries. `CASE WHEN a THEN b ELSE c END` stores three entries a, b, c
    // with `negated` set.
    n.negated = cs->else_result.has_value();
    n.left = static_cast<std::uint32_t>(lists_.size());
    n.right = static_cast<std::uint32_t>(children.size());
    lists_.insert(lists_.end(), children.begin(), children.end());
    // `list_collations_` runs parallel to `lists_`: the same index serves both, so whatever
    // appends to one must extend the other by as much.
    list_collations_.insert(list_collations_.end(), collations.begin(), collations.end());
  } else if (const auto* in = e.as<ex::InList>()) {
    n.kind = Kind::InList;
    n.negated = in->negated;
    n.left = add(*in->expr);
    std::vector<std::uint32_t> children;
    for (const sql::Expr& x : in->list) children.push_back(add(x));
    // Taken after the items were added, since they may have appended lists of their own.
    n.list = static_cast<std::uint32_t>(lists_.size());
    n.right = static_cast<std::uint32_t>(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
      lists_.push_back(children[i]);
      list_collations_.push_back(eval::comparison_collation(*in->expr, in->list[i], *scope_));
    }
  } else if (const auto* bt = e.as<ex::Between>()) {
    n.kind = Kind::Between;
    n.negated = bt->negated;
    n.collation = eval::comparison_collation(*bt->expr, *bt->low, *scope_);
    n.high_collation = eval::comparison_collation(*bt->expr, *bt->high, *scope_);
    n.left = add(*bt->expr);
    const std::uint32_t low = add(*bt->low);
    const std::uint32_t high = add(*bt->high);
    n.list = static_cast<std::uint32_t>(lists_.size());
    lists_.push_back(low);
    lists_.push_back(high);
    // Fillers that keep the two arrays parallel; the collations of the bounds live in the node
    // itself.
    list_collations_.push_back(std::nullopt);
    list_collations_.push_back(std::nullopt);
  } else if (const auto* lk = e.as<ex::Like>()) {
    n.kind = Kind::Like;
    n.negated = lk->negated;
    n.left = add(*lk->expr);
    n.right = add(*lk->pattern);
    if (lk->escape) {
      n.has_escape = true;
      n.list = add(**lk->escape);
    } else if (const auto* lit = lk->pattern->as<ex::Literal>(); lit && lit->value.is(sql::ValueTag::Text)) {
      // Only a literal TEXT pattern without ESCAPE is prepared. A bound column is not a Literal,
      // so a later rebinding cannot leave a stale prepared pattern behind. When `prepare` yields
      // nothing, `n.set` stays as it was and `like` uses the general routine.
      if (auto runs = eval::LikeRuns::prepare(lit->value.bytes_unchecked())) {
        n.set = static_cast<std::int32_t>(likes_.size());
        likes_.push_back(std::move(*runs));
      }
    }
  } else if (const auto* f = e.as<ex::Function>(); f && add_path_call(*f, n)) {
    // n is the PathCall node.
  } else if (const auto* f = e.as<ex::Function>(); f && add_rank_call(*f, n)) {
    // n is the RankCall node.
  } else if (const auto* f = e.as<ex::Function>(); f && add_call(*f, n)) {
    // n is the Call node.
  } else if (const auto* c = e.as<ex::Cast>()) {
    n.kind = Kind::Cast;
    n.set = static_cast<std::int32_t>(casts_.size());
    // Joins exactly two casts into one node. With three nested casts the outer two become this
    // node and the innermost a Cast node of its own.
    if (const auto* inner = c->expr->as<ex::Cast>()) {
      casts_.push_back(CastTypes{c->data_type, inner->data_type});
      n.left = add(*inner->expr);
    } else {
      casts_.push_back(CastTypes{c->data_type, std::nullopt});
      n.left = add(*c->expr);
    }
  } else if (const auto* par = e.as<ex::Parameter>()) {
    // The statement's parameters do not change while one scan runs: a
    // parameter that exists is a constant of this program (read once, not
    // per row); a missing one keeps its error for evaluation time.
    const std::span<const Value> params = eval::StatementContext::current().parameters();
    // Parameter numbers start at 1, so `$1` reads `params[0]`. The lower test also keeps index 0
    // from wrapping around in the subtraction.
    if (par->index >= 1 && par->index <= params.size()) {
      n.constant = params[par->index - 1];
    } else {
      n.kind = Kind::Param;
      n.param = par->index;
      reads_params_ = true;
    }
  } else {
    n.kind = Kind::Fallback;
  }
  if (n.kind == Kind::Fallback) {
    // The fallback gets its own copy of the expression, which `rebind_leaves` does not reach. A
    // bound column inside it would keep its old value, so its presence turns rebinding off for the
    // whole program.
    sql::walk_expr(e, [&](const sql::Expr& x) {
      leaves_rebindable_ = leaves_rebindable_ && !x.is<ex::BoundColumn>();
    });
    n.left = static_cast<std::uint32_t>(fallbacks_.size());
    fallbacks_.push_back(eval::bind_column_positions(e, *scope_));
  }
  // Pushed after its children, so each child has a smaller index than its parent. `fold_constants`
  // depends on this order.
  nodes_.push_back(std::move(n));
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}


bool ScanFilterProgram::add_path_call(const ex::Function& f, Node& n) {
  // Each refusal comes before a child is added or `n` is changed, because `add` then tries the
  // next form with the same `n`. The two special forms are tried before `add_call`, which would
  // otherwise take any call it recognises.
  if (f.distinct || f.filter || f.args.size() != 2) return false;
  const std::optional<eval::JsonPathFunction> which = eval::jsonb_path_function_named(f.name);
  if (!which) return false;
  // The path must be a constant of this program before anything is added.
  const Value* path = nullptr;
  if (const auto* l = f.args[1].as<ex::Literal>()) path = &l->value;
  if (!path || !(path->is(ValueTag::Text) || path->is(ValueTag::Json))) return false;
  std::optional<eval::JsonbPathCall> call = eval::JsonbPathCall::prepare(*which, path->as_text());
  if (!call) return false;
  n.kind = Kind::PathCall;
  n.left = add(f.args[0]);
  // The path stays a child although it is already prepared: `path_call` needs it as a value when
  // the target is not JSONB.
  n.right = add(f.args[1]);
  n.set = static_cast<std::int32_t>(paths_.size());
  paths_.push_back(std::move(*call));
  return true;
}

namespace {

// The query of a ranking call when it is the same on every row: a query
// builder whose arguments are all literals, built here once (builders are
// pure). A builder that fails gives nothing, so that its error is raised
// where the evaluator raises it.
std::optional<Value> constant_rank_query(const sql::Expr& e) {
  const auto* f = e.as<ex::Function>();
  if (!f || f->distinct || f->filter) return std::nullopt;
  const std::optional<eval::ScalarFunction> which = eval::recognise_scalar_function(f->name);
  using F = eval::ScalarFunction;
  // A range test on the enumerators, so it depends on their order: any function placed between
  // these two would be taken for a query builder.
  if (!which || *which < F::TO_TSQUERY || *which > F::WEBSEARCH_TO_TSQUERY) return std::nullopt;
  for (const sql::Expr& a : f->args)
    if (!a.as<ex::Literal>()) return std::nullopt;
  auto built = eval::eval_with_fresh_context(e, nullptr);
  // A result of any other type, NULL included, gives no constant query, and the call is left to
  // the other forms.
  if (!built.ok() || !built->is(ValueTag::TsQuery)) return std::nullopt;
  return std::move(*built);
}

}  // namespace

bool ScanFilterProgram::add_rank_call(const ex::Function& f, Node& n) {
  if (f.distinct || f.filter || (f.args.size() != 2 && f.args.size() != 3)) return false;
  const std::optional<eval::ScalarFunction> which = eval::recognise_scalar_function(f.name);
  if (!which || (*which != eval::ScalarFunction::TS_RANK && *which != eval::ScalarFunction::TS_RANK_CD)) return false;
  std::optional<Value> query = constant_rank_query(f.args[1]);
  if (!query) return false;
  n.kind = Kind::RankCall;
  // For RankCall nodes `negated` selects the cover density ranking, and `has_escape` further down
  // says that a third argument, the normalisation, is present.
  n.negated = *which == eval::ScalarFunction::TS_RANK_CD;
  n.set = static_cast<std::int32_t>(ranks_.size());
  ranks_.push_back(sql::prepare_rank_query(query->bytes_unchecked()));
  n.left = add(f.args[0]);
  // The query built above becomes a node of its own in place of the call that built it. It serves
  // as the query's value when `rank_call` has to go through `eval_ts_rank`.
  Node q;
  q.constant = std::move(*query);
  nodes_.push_back(std::move(q));
  n.right = static_cast<std::uint32_t>(nodes_.size() - 1);
  if (f.args.size() == 3) {
    n.has_escape = true;
    n.list = add(f.args[2]);
  }
  return true;
}

bool ScanFilterProgram::add_call(const ex::Function& f, Node& n) {
  if (f.distinct || f.filter) return false;
  const std::optional<eval::ScalarFunction> which = eval::recognise_scalar_function(f.name);
  // A function that needs the expressions of its arguments cannot be called from a node, which
  // supplies values only. The call then becomes a Fallback.
  if (!which || eval::reads_argument_expressions(*which)) return false;
  std::vector<std::uint32_t> children;
  for (const sql::Expr& a : f.args) children.push_back(add(a));
  n.kind = Kind::Call;
  n.left = static_cast<std::uint32_t>(lists_.size());
  n.right = static_cast<std::uint32_t>(children.size());
  n.set = static_cast<std::int32_t>(calls_.size());
  calls_.push_back(ScalarCall{*which, f.name, sql::is_volatile_call(f.name, f.args)});
  lists_.insert(lists_.end(), children.begin(), children.end());
  // Calls have no use for collations; this only keeps the array in step with `lists_`.
  list_collations_.resize(lists_.size());
  return true;
}

void ScanFilterProgram::mark_set_leaves(const Node& in) {
  // `in` is an InList node whose items were copied into a sorted set. Rebinding changes the nodes
  // and not the set, so one bound column among the items is enough to turn rebinding off.
  for (std::uint32_t i = 0; i < in.right; ++i)
    for (const BoundLeaf& leaf : leaves_)
      leaves_rebindable_ = leaves_rebindable_ && leaf.node != lists_[in.list + i];
}

void ScanFilterProgram::prepare_slot_forms() {
  for (Node& n : nodes_) {
    if (n.kind != Kind::Infix) continue;
    const Value& c = nodes_[n.right].constant;
    const Kind slot = nodes_[n.left].kind;
    // Only a slot on the left with a number on the right qualifies: `a < 5` does, `5 < a` does
    // not. The operator is not looked at here; `infix` falls through to its ordinary path when the
    // fast form cannot serve it.
    n.slot_const = (slot == Kind::Slot || slot == Kind::RightSlot) && nodes_[n.right].kind == Kind::Const &&
                   number_constant(c);
  }
}

bool ScanFilterProgram::constant_operands(const Node& n) const {
  const auto is_const = [&](std::uint32_t child) { return nodes_[child].kind == Kind::Const; };
  const auto list_const = [&](std::uint32_t first, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i)
      if (!is_const(lists_[first + i])) return false;
    return true;
  };
  switch (n.kind) {
    case Kind::Infix: return is_const(n.left) && is_const(n.right);
    case Kind::Prefix:
    case Kind::NullCheck:
    case Kind::NotNullCheck: return is_const(n.left);
    case Kind::Case: return (!n.case_operand || is_const(n.list)) && list_const(n.left, n.right);
    case Kind::Between: return is_const(n.left) && list_const(n.list, 2);
    // Kinds without a case here, such as InList, Like, Call and Cast, are never folded, even over
    // constants.
    default: return false;
  }
}

void ScanFilterProgram::fold_constants() {
  // Children come before their parents, so one pass folds whole subtrees.
  bool folded = false;
  for (std::uint32_t at = 0; at < nodes_.size(); ++at) {
    if (!constant_operands(nodes_[at])) continue;
    // An empty row is enough, since each child is known to be a constant. The slots and constant
    // operands are used all the same, so `finish` must have run before.
    Run r{{}, nullptr, {}, std::nullopt, {}, 0};
    Operand out;
    // A subtree that fails stays as it is and raises its error when a row reaches it. In `CASE
    // WHEN a THEN 1/0 ELSE 0 END` the division fails only for rows that take the first branch.
    if (!node(at, r, out)) continue;
    Value tmp;
    // Copied and made to own its bytes before the node is replaced, because `out` may point into a
    // result slot or into a child's constant.
    Value v = value_of(out, tmp);
    v.to_owned();
    Node c;
    c.kind = Kind::Const;
    c.constant = std::move(v);
    nodes_[at] = std::move(c);
    refer(nodes_[at].constant, constants_[at]);
    folded = true;
  }
  if (!folded) return;
  // A folded value may have been computed from a leaf, and rebinding would not recompute it. Which
  // leaves took part is not tracked, so a single fold ends rebinding for all of them.
  if (!leaves_.empty()) leaves_rebindable_ = false;
  // Folding can create new fast forms: in `a > 2 + 3` the right side is now the constant 5.
  prepare_slot_forms();
}

void ScanFilterProgram::prepare_fast_forms() {
  prepare_slot_forms();
  for (Node& n : nodes_) {
    if (n.kind != Kind::InList || n.right == 0) continue;
    std::vector<std::int64_t> ints;
    std::vector<std::string> texts;
    bool all_int = true, all_text = true;
    // Stops once neither set is possible. A NULL item rules out both, so the sets never hold NULL
    // and a failed lookup in one is a definite "not in the list".
    for (std::uint32_t i = 0; i < n.right && (all_int || all_text); ++i) {
      const Node& item = nodes_[lists_[n.list + i]];
      const eval::OptCollation c = list_collations_[n.list + i];
      all_int = all_int && item.kind == Kind::Const && item.constant.is(ValueTag::Integer);
      // TEXT under another collation than the binary one may be equal with different bytes, which
      // a lookup by bytes would miss.
      all_text = all_text && item.kind == Kind::Const && item.constant.is(ValueTag::Text) &&
                 (!c || *c == sql::Collation::Binary);
      if (all_int) ints.push_back(item.constant.i64_unchecked());
      if (all_text) texts.emplace_back(item.constant.bytes_unchecked());
    }
    if (all_int) {
      // Sorted because `in_node` finds members by binary search; the text set below is ordered for
      // the same reason.
      std::sort(ints.begin(), ints.end());
      ints.erase(std::unique(ints.begin(), ints.end()), ints.end());
      n.set = static_cast<std::int32_t>(int_sets_.size());
      int_sets_.push_back(std::move(ints));
      mark_set_leaves(n);
    } else if (all_text) {
      std::sort(texts.begin(), texts.end());
      texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
      n.text_set = static_cast<std::int32_t>(text_sets_.size());
      text_sets_.push_back(std::move(texts));
      mark_set_leaves(n);
    }
  }
}

// The result of a general routine: kept in the node's slot, answered by pointer.
bool ScanFilterProgram::general(std::uint32_t at, Run& r, Result<Value, SqlError> v, Operand& out) const {
  if (!v.ok()) {
    r.error = std::move(v).error();
    return false;
  }
  // The slot belongs to this node alone, so results of sibling nodes do not disturb each other.
  // `out` is good until the same node is evaluated again.
  slots_[at] = std::move(*v);
  refer(slots_[at], out);
  return true;
}

// Handles the frequent kinds without going through the switch in `node`. It must give the same
// answers as `node`, which still covers them because the root and the memo terms are entered there
// directly.
inline bool ScanFilterProgram::operand(std::uint32_t at, Run& r, Operand& out) const {
  const Node& n = nodes_[at];
  if (n.kind == Kind::Slot) {
    VIDU_ASSERT(n.left < r.row.size(), "scan filter slot beyond the row");
    refer(r.row[n.left], out);
    return true;
  }
  if (n.kind == Kind::Const) {
    out = constants_[at];
    return true;
  }
  if (n.kind == Kind::RightSlot) {
    VIDU_ASSERT(n.left < r.right.size(), "scan filter slot beyond the right row");
    refer(r.right[n.left], out);
    return true;
  }
  if ((n.kind == Kind::NullCheck || n.kind == Kind::NotNullCheck) &&
      (nodes_[n.left].kind == Kind::Slot || nodes_[n.left].kind == Kind::RightSlot)) {
    // One comparison serves both tests. For IS NOT NULL on a non-NULL cell both sides are false,
    // so the result is TRUE; on a NULL cell they differ, which gives FALSE.
    set_bool(out, slot_value(nodes_[n.left], r).is_null() == (n.kind == Kind::NullCheck));
    return true;
  }
  if (n.kind == Kind::Infix) return infix(n, at, r, out);
  if (n.kind == Kind::Case) return case_node(n, r, out);
  return node(at, r, out);
}

bool ScanFilterProgram::node(std::uint32_t at, Run& r, Operand& out) const {
  const Node& n = nodes_[at];
  switch (n.kind) {
    case Kind::Const: refer(n.constant, out); return true;
    case Kind::Slot:
      VIDU_ASSERT(n.left < r.row.size(), "scan filter slot beyond the row");
      refer(r.row[n.left], out);
      return true;
    case Kind::RightSlot:
      VIDU_ASSERT(n.left < r.right.size(), "scan filter slot beyond the right row");
      refer(r.right[n.left], out);
      return true;
    case Kind::Memo: return memo(n, r, out);
    case Kind::Param:
      // The index is checked before the subtraction. `r.params` is filled by `run`, and only when
      // the program has a Param node.
      if (n.param == 0 || n.param > r.params.size()) {
        r.error = SqlError::parameter_count_mismatch(n.param, r.params.size());
        return false;
      }
      refer(r.params[n.param - 1], out);
      return true;
    case Kind::Infix: return infix(n, at, r, out);
    case Kind::Prefix: {
      Operand v;
      if (!operand(n.left, r, v)) return false;
      if (v.kind == OK::Null) {
        set_null(out);
        return true;
      }
      if (n.unary == sql::UnaryOpKind::Not && (v.kind == OK::Integer || v.kind == OK::Boolean)) {
        set_bool(out, v.i == 0);
        return true;
      }
      // INT64_MIN has no positive counterpart in 64 bits, so its negation is left to
      // `eval_unary_op`.
      if (n.unary == sql::UnaryOpKind::Neg && v.kind == OK::Integer && v.i != INT64_MIN) {
        set_int(out, -v.i);
        return true;
      }
      if (n.unary == sql::UnaryOpKind::Neg && v.kind == OK::Real) {
        set_real(out, -v.r);
        return true;
      }
      Value tmp;
      return general(at, r, eval::eval_unary_op(n.unary, value_of(v, tmp)), out);
    }
    case Kind::NullCheck:
    case Kind::NotNullCheck: {
      Operand v;
      if (!operand(n.left, r, v)) return false;
      set_bool(out, (v.kind == OK::Null) == (n.kind == Kind::NullCheck));
      return true;
    }
    case Kind::Case: return case_node(n, r, out);
    case Kind::InList: return in_node(n, r, out);
    case Kind::Between: return between_node(n, at, r, out);
    case Kind::Like: return like(n, at, r, out);
    case Kind::PathCall: return path_call(n, at, r, out);
    case Kind::RankCall: return rank_call(n, at, r, out);
    case Kind::Call: return call(n, at, r, out);
    case Kind::Cast: return cast(n, at, r, out);
    case Kind::Fallback: {
      return general(at, r, eval::eval_in_row(fallbacks_[n.left], *scope_, r.row, r.cancel), out);
    }
  }
  set_null(out);
  return true;
}

// INTEGER and REAL arithmetic and comparisons and AND/OR over truth values
// in place, as eval_binary_op computes them (checked INTEGER arithmetic,
// division by zero refused before the division, IEEE REAL arithmetic,
// numbers compared as doubles unless both are INTEGER, NaN left to the
// routine); everything else through compare_with_collation.
bool ScanFilterProgram::infix(const Node& n, std::uint32_t at, Run& r, Operand& out) const {
  const BinOp op = n.op;
  // The commonest shape first: an INTEGER row slot against an INTEGER constant.
  if (n.slot_const) {
    const Value& v = slot_value(nodes_[n.left], r);
    const Value& c = nodes_[n.right].constant;
    if (v.tag() == ValueTag::Integer && c.tag() == ValueTag::Integer) {
      switch (int_infix(op, v.i64_unchecked(), c.i64_unchecked(), r.error, out)) {
        case IntStep::Done: return true;
        case IntStep::Failed: return false;
        // Leaves only the switch: the operator then takes the ordinary path below, as does a NULL
        // or any other non-number in the slot.
        case IntStep::NotMine: break;
      }
    } else if ((v.tag() == ValueTag::Real || v.tag() == ValueTag::Integer) && eval::is_comparison(op)) {
      // Numbers compare as doubles unless both are INTEGER; a NaN is the routine's.
      const double a = v.tag() == ValueTag::Real ? v.real_unchecked() : static_cast<double>(v.i64_unchecked());
      const double b = c.tag() == ValueTag::Real ? c.real_unchecked() : static_cast<double>(c.i64_unchecked());
      // A NaN from the row falls through to the ordinary path; the constant was already checked by
      // `number_constant`.
      if (a == a) {
        set_bool(out, number_comparison_holds(op, a, b));
        return true;
      }
    }
  }
  Operand a, b;
  // Both sides are evaluated even when the left one settles an AND or OR, so an ordinary error on
  // the right fails the row: `FALSE AND 1/0 = 1` reports the division by zero. Only an error
  // raised by a subquery is forgiven, and only when the left side is a Boolean; an INTEGER 0 does
  // not count as decided.
  if (!operand(n.left, r, a)) return false;
  if (!operand(n.right, r, b)) {
    // FALSE AND x, TRUE OR x: as the evaluator, an error a subquery in x
    // raised where its value was read does not fail a row that does not need x.
    const bool decided = a.kind == OK::Boolean && ((op == BinOp::And && a.i == 0) || (op == BinOp::Or && a.i != 0));
    if (!decided || !r.error || !r.error->from_subquery()) return false;
    r.error.reset();
    set_bool(out, op == BinOp::Or);
    return true;
  }
  // AND and OR are kept out because INTEGER operands serve them as truth values, not as numbers.
  if (a.kind == OK::Integer && b.kind == OK::Integer && op != BinOp::And && op != BinOp::Or) {
    switch (int_infix(op, a.i, b.i, r.error, out)) {
      case IntStep::Done: return true;
      case IntStep::Failed: return false;
      case IntStep::NotMine: goto general_route;
    }
  }
  if (op == BinOp::And || op == BinOp::Or) {
    const Tri t = truth(a), u = truth(b);
    if (t != Tri::Refused && u != Tri::Refused) {
      // The winning value settles the operator whatever the other side is, so it is tested before
      // Unknown. NULL AND FALSE is FALSE, while NULL OR FALSE has no winner and gives NULL. If
      // either side is Refused, control drops to the general route.
      const Tri win = op == BinOp::And ? Tri::False : Tri::True;
      if (t == win || u == win) {
        set_bool(out, op == BinOp::Or);
      } else if (t == Tri::Unknown || u == Tri::Unknown) {
        set_null(out);
      } else {
        set_bool(out, op == BinOp::And);
      }
      return true;
    }
  } else if (a.kind == OK::Null || b.kind == OK::Null) {
    set_null(out);
    return true;
  } else if (eval::is_comparison(op)) {
    const Tri t = numeric_compare(a, op, b);
    if (t != Tri::Refused) {
      set_bool(out, t == Tri::True);
      return true;
    }
    // TEXT (in)equality under no or the binary collation: the bytes, as
    // the routine compares them.
    if ((op == BinOp::Eq || op == BinOp::NotEq) && a.kind == OK::Other && b.kind == OK::Other &&
        a.v->is(ValueTag::Text) && b.v->is(ValueTag::Text) &&
        (!n.collation || *n.collation == sql::Collation::Binary)) {
      // Kind Other is set only by `refer`, so `v` is never null here. For `<>` on equal bytes this
      // is true == false, hence FALSE.
      set_bool(out, (a.v->bytes_unchecked() == b.v->bytes_unchecked()) == (op == BinOp::Eq));
      return true;
    }
  } else if (numeric(a.kind) && numeric(b.kind) && (op == BinOp::Add || op == BinOp::Sub || op == BinOp::Mul)) {
    // At least one side is REAL here, since two INTEGERs were dealt with above. Division and
    // remainder with a REAL go to the general route.
    const double x = as_double(a), y = as_double(b);
    set_real(out, op == BinOp::Add ? x + y : (op == BinOp::Sub ? x - y : x * y));
    return true;
  }
general_route:
  Value ta, tb;
  return general(at, r, eval::compare_with_collation(value_of(a, ta), op, value_of(b, tb), n.collation, r.cancel),
                 out);
}

// CASE, IN and BETWEEN with the evaluator's rules: a searched CASE takes
// the first WHEN that holds (the filter truth rule), a simple CASE
// evaluates its operand once and takes the first WHEN equal to it (under
// the pair's collation, NULL never equal); IN evaluates its value,
// then items until one equals it (NULL when none does and one was NULL);
// BETWEEN evaluates value, low and high, then the two comparisons.
bool ScanFilterProgram::case_node(const Node& n, Run& r, Operand& out) const {
  // An ELSE is one extra entry: with three entries and `negated` set, (3 - 1) / 2 gives one
  // WHEN/THEN pair, and the ELSE is the last entry.
  const std::uint32_t pairs = (n.right - (n.negated ? 1 : 0)) / 2;
  Operand subject;
  if (n.case_operand && !operand(n.list, r, subject)) return false;
  for (std::uint32_t i = 0; i < pairs; ++i) {
    const std::uint32_t when = n.left + 2 * i;
    Operand w;
    if (!operand(lists_[when], r, w)) return false;
    bool taken;
    if (!n.case_operand) {
      taken = operand_passes(w);
    } else if (subject.kind == OK::Null || w.kind == OK::Null) {
      taken = false;
    } else if (subject.kind == OK::Integer && w.kind == OK::Integer) {
      taken = subject.i == w.i;
    } else {
      Value ts, tw;
      auto eq = eval::collated_equals(value_of(subject, ts), value_of(w, tw), list_collations_[when]);
      if (!eq.ok()) {
        r.error = std::move(eq).error();
        return false;
      }
      taken = *eq;
    }
    // Only the chosen THEN is evaluated, so an error in another branch does not surface.
    if (taken) return operand(lists_[when + 1], r, out);
  }
  if (n.negated) return operand(lists_[n.left + n.right - 1], r, out);
  set_null(out);
  return true;
}

bool ScanFilterProgram::in_node(const Node& n, Run& r, Operand& out) const {
  Operand value;
  if (!operand(n.left, r, value)) return false;
  // Tested before NULL, so a NULL value against an empty list gives FALSE, or TRUE for NOT IN. The
  // value itself was still evaluated, so its error counts.
  if (n.right == 0) {
    set_bool(out, n.negated);
    return true;
  }
  if (value.kind == OK::Null) {
    set_null(out);
    return true;
  }
  // Only an INTEGER value may use the set; a REAL one has to go through the loop and its general
  // comparison. Skipping the items loses no error, as each of them is a constant.
  if (n.set >= 0 && value.kind == OK::Integer) {
    const std::vector<std::int64_t>& set = int_sets_[static_cast<std::size_t>(n.set)];
    set_bool(out, std::binary_search(set.begin(), set.end(), value.i) != n.negated);
    return true;
  }
  if (n.text_set >= 0 && value.kind == OK::Other && value.v->is(ValueTag::Text)) {
    const std::vector<std::string>& set = text_sets_[static_cast<std::size_t>(n.text_set)];
    const std::string_view t = value.v->bytes_unchecked();
    // Looks up with the view itself, so no string is built for each row; the order matches the one
    // the set was sorted in.
    const auto at = std::lower_bound(set.begin(), set.end(), t,
                                     [](const std::string& a, std::string_view b) { return a < b; });
    set_bool(out, (at != set.end() && *at == t) != n.negated);
    return true;
  }
  bool saw_null = false;
  Value tv;
  const Value& v = value_of(value, tv);
  for (std::uint32_t i = 0; i < n.right; ++i) {
    Operand item;
    // Items are evaluated one by one and the loop ends at the first match, so an error in a later
    // item is not raised.
    if (!operand(lists_[n.list + i], r, item)) return false;
    if (item.kind == OK::Null) {
      saw_null = true;
      continue;
    }
    bool equal;
    if (value.kind == OK::Integer && item.kind == OK::Integer) {
      equal = value.i == item.i;
    } else {
      Value ti;
      const Value& x = value_of(item, ti);
      const eval::OptCollation c = eval::both_text(v, x) ? list_collations_[n.list + i] : std::nullopt;
      auto eq = eval::collated_equals(v, x, c);
      if (!eq.ok()) {
        r.error = std::move(eq).error();
        return false;
      }
      equal = *eq;
    }
    if (equal) {
      set_bool(out, !n.negated);
      return true;
    }
  }
  // A NULL item leaves the answer open: 3 IN (1, NULL) is NULL, and so is 3 NOT IN (1, NULL). A
  // match before or after the NULL still decides.
  if (saw_null) {
    set_null(out);
  } else {
    set_bool(out, n.negated);
  }
  return true;
}

bool ScanFilterProgram::between_node(const Node& n, std::uint32_t at, Run& r, Operand& out) const {
  Operand v, lo, hi;
  if (!operand(n.left, r, v) || !operand(lists_[n.list], r, lo)) return false;
  if (!operand(lists_[n.list + 1], r, hi)) {
    // As the evaluator: a value below the lower bound does not need the
    // upper one, so an error a subquery in it raised does not fail the row.
    if (!r.error || !r.error->from_subquery()) return false;
    Value tv, tl;
    const Value& x = value_of(v, tv);
    const Value& l = value_of(lo, tl);
    const eval::OptCollation lc = eval::both_text(x, l) ? n.collation : std::nullopt;
    // NULL stands in for the upper bound that could not be read. For 1 BETWEEN 5 AND the failed
    // bound, the lower comparison already decides the row; for 7 the result is NULL, so the
    // original error stands.
    auto decided = eval::eval_between(x, l, Value::null(), n.negated, lc, std::nullopt);
    if (decided.ok() && decided->is_null()) return false;
    r.error.reset();
    return general(at, r, std::move(decided), out);
  }
  const Tri ge = numeric_compare(v, BinOp::GtEq, lo);
  const Tri le = numeric_compare(v, BinOp::LtEq, hi);
  if (ge != Tri::Refused && le != Tri::Refused) {
    // One false comparison decides, even beside an unknown one: 1 BETWEEN 5 AND NULL is FALSE,
    // while 7 BETWEEN 5 AND NULL is NULL.
    if (ge == Tri::False || le == Tri::False) {
      set_bool(out, n.negated);
    } else if (ge == Tri::Unknown || le == Tri::Unknown) {
      set_null(out);
    } else {
      set_bool(out, !n.negated);
    }
    return true;
  }
  Value tv, tl, th;
  const Value& x = value_of(v, tv);
  const Value& l = value_of(lo, tl);
  const Value& h = value_of(hi, th);
  const eval::OptCollation lc = eval::both_text(x, l) ? n.collation : std::nullopt;
  const eval::OptCollation hc = eval::both_text(x, h) ? n.high_collation : std::nullopt;
  return general(at, r, eval::eval_between(x, l, h, n.negated, lc, hc), out);
}

// LIKE: value, pattern, escape, then the match; a prepared constant
// pattern matches TEXT directly, everything else goes through eval_like.
bool ScanFilterProgram::like(const Node& n, std::uint32_t at, Run& r, Operand& out) const {
  Operand v, p, e;
  if (!operand(n.left, r, v) || !operand(n.right, r, p)) return false;
  if (n.has_escape && !operand(n.list, r, e)) return false;
  if (n.set >= 0 && v.kind == OK::Other && v.v->is(ValueTag::Text)) {
    // `matches` != `negated` turns the result round for NOT LIKE. A NULL value has kind Null and
    // not Other, so it never gets here.
    set_bool(out, likes_[static_cast<std::size_t>(n.set)].matches(v.v->bytes_unchecked()) != n.negated);
    return true;
  }
  Value tv, tp, te;
  return general(at, r,
                 eval::eval_like(value_of(v, tv), value_of(p, tp), n.has_escape ? &value_of(e, te) : nullptr,
                                 n.negated),
                 out);
}

// A jsonb_path call: both arguments, then NULL for a NULL target (the path
// is never NULL), the prepared call for a JSONB target, the function itself
// for any other.
bool ScanFilterProgram::path_call(const Node& n, std::uint32_t at, Run& r, Operand& out) const {
  Operand t, p;
  if (!operand(n.left, r, t) || !operand(n.right, r, p)) return false;
  if (t.kind == OK::Null) {
    set_null(out);
    return true;
  }
  const eval::JsonbPathCall& call = paths_[static_cast<std::size_t>(n.set)];
  if (t.kind == OK::Other && t.v->is(ValueTag::Jsonb)) return general(at, r, call.call(t.v->bytes_unchecked(), r.cancel), out);
  Value tt, tp;
  const Value args[2] = {value_of(t, tt), value_of(p, tp)};
  return general(at, r, eval::eval_jsonb_path_function(call.function(), args, r.cancel), out);
}

// A ranking call: the arguments in order, then a TSVECTOR target with no
// normalisation or an INTEGER one ranked against the constant query in
// place; anything else (NULLs, other types) goes to the function itself.
bool ScanFilterProgram::rank_call(const Node& n, std::uint32_t at, Run& r, Operand& out) const {
  Operand t, q, m;
  if (!operand(n.left, r, t) || !operand(n.right, r, q) || (n.has_escape && !operand(n.list, r, m))) return false;
  if (t.kind == OK::Other && t.v->is(ValueTag::TsVector) && (!n.has_escape || m.kind == OK::Integer)) {
    const std::int64_t mask = n.has_escape ? m.i : 0;
    sql::InterruptContext ctx{r.cancel, 0};
    // `ctx` lives on this frame and must outlast the ranking call. Without a cancel token no
    // context is passed at all.
    sql::InterruptContext* c = r.cancel ? &ctx : nullptr;
    const std::string_view vector = t.v->bytes_unchecked();
    const sql::RankQuery& query = ranks_[static_cast<std::size_t>(n.set)];
    auto score = n.negated ? sql::rank_cover_density(vector, query, mask, c) : sql::rank_basic(vector, query, mask, c);
    if (!score.ok()) {
      r.error = std::move(score).error();
      return false;
    }
    set_real(out, *score);
    return true;
  }
  Value tt, tq, tm;
  // The array always has three entries, but the span covers the third only when the call has a
  // normalisation argument.
  const Value args[3] = {value_of(t, tt), value_of(q, tq), n.has_escape ? value_of(m, tm) : Value::null()};
  return general(at, r, eval::eval_ts_rank(std::span<const Value>(args, n.has_escape ? 3 : 2), n.negated, r.cancel),
                 out);
}

// A scalar function call: the arguments in order (the first error wins),
// then the dispatcher on their values. One argument is read where it lies;
// more are set side by side in `call_args_`, a viewed cell as another view
// of the same bytes (a copy would copy them), and cleared after the call.
bool ScanFilterProgram::call(const Node& n, std::uint32_t at, Run& r, Operand& out) const {
  const ScalarCall& c = calls_[static_cast<std::size_t>(n.set)];
  if (n.right == 1) {
    Operand a;
    if (!operand(lists_[n.left], r, a)) return false;
    Value tmp;
    const Value& v = value_of(a, tmp);
    return general(at, r, eval::call_scalar_function(c.function, c.name, std::span<const Value>(&v, 1), r.cancel),
                   out);
  }
  // This range of `call_args_` is used by this node alone, so calls nested in the arguments can
  // run while it is partly filled.
  const std::span<Value> args(call_args_.data() + n.left, n.right);
  const auto clear = [&] {
    for (Value& v : args) v = Value();
  };
  for (std::uint32_t i = 0; i < n.right; ++i) {
    Operand a;
    if (!operand(lists_[n.left + i], r, a)) {
      // The cells already filled are emptied on this path too; otherwise views of the row's bytes
      // would stay in `call_args_` after the row is gone.
      clear();
      return false;
    }
    if (a.v && a.v->is_borrowed()) args[i] = Value::borrowed(a.v->tag(), a.v->bytes_unchecked());
    else if (a.v) args[i] = *a.v;
    else value_of(a, args[i]);
  }
  Result<Value, SqlError> v = eval::call_scalar_function(c.function, c.name, args, r.cancel);
  clear();
  return general(at, r, std::move(v), out);
}

// A CAST: the child, then the conversion (twice for a cast of a cast, as
// the evaluator does it, so JSON minifying skips the middle value).
bool ScanFilterProgram::cast(const Node& n, std::uint32_t at, Run& r, Operand& out) const {
  Operand a;
  if (!operand(n.left, r, a)) return false;
  const CastTypes& c = casts_[static_cast<std::size_t>(n.set)];
  sql::InterruptContext ic{r.cancel, 0};
  Value tmp;
  const Value& v = value_of(a, tmp);
  return general(at, r, c.inner ? sql::eval_cast_twice(v, *c.inner, c.target, &ic) : sql::eval_cast(v, c.target, &ic),
                 out);
}

bool ScanFilterProgram::run(Run& r, Operand& out) const {
  // Read afresh for each evaluation, and skipped when no node needs it.
  if (reads_params_) r.params = eval::StatementContext::current().parameters();
  return node(root_, r, out);
}

Result<Value, SqlError> ScanFilterProgram::eval(std::span<const Value> row, const CancelToken* cancel) const {
  Run r{row, cancel, {}, std::nullopt, {}, 0};
  Operand out;
  // A node routine that returns false has always set `r.error`, so it can be read without a check.
  // A new routine must keep to this.
  if (!run(r, out)) return Err{std::move(*r.error)};
  Value tmp;
  // Copied out, because `out` may point to a result slot that the next evaluation overwrites.
  return Value(value_of(out, tmp));
}

Result<bool, SqlError> ScanFilterProgram::passes_pair(std::span<const Value> left, std::span<const Value> right,
                                                      std::uint32_t right_index, const CancelToken* cancel) const {
  // `left` takes the place of the single row, so Slot nodes read it and RightSlot nodes read
  // `right`. `right_index` selects the right row's kept values in `memo`, so the same index must
  // stand for the same right row as long as those values are kept.
  Run r{left, cancel, {}, std::nullopt, right, right_index};
  Operand out;
  if (!run(r, out)) return Err{std::move(*r.error)};
  return operand_passes(out);
}

// A one-side term: its kept value, else computed now and kept (a left
// term's operand as it is: it points into the left row, a constant or the
// term's own result slots, none of which change before the next left row;
// a right term's value copied, as the slots change with the right row).
bool ScanFilterProgram::memo(const Node& n, Run& r, Operand& out) const {
  const auto k = static_cast<std::size_t>(n.set);
  if (!n.negated) {
    // A kept left value counts only while its round equals the current one, so a change of
    // `left_round_` makes them all stale without clearing anything.
    if (left_memo_round_[k] == left_round_) {
      out = left_memo_[k];
      return true;
    }
    if (!node(n.left, r, out)) return false;
    left_memo_[k] = out;
    left_memo_round_[k] = left_round_;
    return true;
  }
  // One group of `right_memos_` entries per right row: with 3 terms, term 1 of right row 2 is
  // entry 2 * 3 + 1 = 7.
  const std::size_t at = static_cast<std::size_t>(r.right_index) * right_memos_ + k;
  if (!right_memo_set_[at]) {
    if (!node(n.left, r, out)) return false;
    Value tmp;
    right_memo_[at] = Value(value_of(out, tmp));
    // Owning the bytes lets the value outlast the right row it was computed from. The entry is
    // marked only afterwards, so a term that failed is computed again and raises its error each
    // time it is needed.
    right_memo_[at].to_owned();
    right_memo_set_[at] = 1;
  }
  refer(right_memo_[at], out);
  return true;
}

Result<bool, SqlError> ScanFilterProgram::passes(std::span<const Value> row, const CancelToken* cancel) const {
  Run r{row, cancel, {}, std::nullopt, {}, 0};
  Operand out;
  if (!run(r, out)) return Err{std::move(*r.error)};
  // The verdict is taken from the operand directly, so no Value is built for the row's result as
  // `eval` does.
  return operand_passes(out);
}

}  // namespace viduvurar::exec
