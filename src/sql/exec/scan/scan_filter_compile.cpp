// ScanFilterProgram's first half: compiling a filter expression into nodes,
// folding constant subtrees and preparing the fast forms (scan_filter.hpp).
#include "sql/exec/scan/scan_filter.hpp"
#include "sql/exec/scan/scan_filter_operands.hpp"

#include <algorithm>

#include "sql/convert/cast.hpp"
#include "sql/eval/binary_ops.hpp"
#include "sql/eval/column_binding.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/eval/function_names.hpp"
#include "sql/eval/run_parameters.hpp"
#include "sql/eval/text_search_services.hpp"
#include "sql/exec/scan/scan_cell_test.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/tree/volatility.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::exec {

namespace ex = sql::ex;
using sql::SqlError;
using sql::Value;
using namespace scan_filter_operands;

// Flattens the expression tree into a node array through add, then lets finish build what running
// needs. The program keeps a pointer to scope and its leaves point into filter, so scope must
// outlive the program, and so must filter if the leaves are to be rebound.
ScanFilterProgram ScanFilterProgram::compile(const sql::Expr& filter, const eval::ColumnScope& scope,
                                             std::span<const sql::Value> params) {
  ScanFilterProgram p;
  p.scope_ = &scope;
  p.params_ = params;
  p.root_ = p.add(filter);
  p.finish();
  return p;
}

// Must run once the last node is in place: constants_ holds pointers into nodes_, which would
// dangle if nodes_ grew afterwards. compile_pair therefore splits the sides first.
void ScanFilterProgram::finish() {
  prepare_fast_forms();
  slots_.resize(nodes_.size());
  call_args_.resize(lists_.size());
  constants_.resize(nodes_.size());
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i].kind == Kind::Const) refer(nodes_[i].constant, constants_[i]);
  // Marks a leaf that is the right side of a slot_const node. infix reads that constant as INTEGER
  // or REAL with no other case, so a rebound value must still be a number.
  for (const Node& n : nodes_)
    if (n.kind == Kind::Infix && n.slot_const)
      for (BoundLeaf& leaf : leaves_) leaf.number_form = leaf.number_form || leaf.node == n.right;
}

// Refreshes the constants copied from bound columns without recompiling. False means that a
// number_form leaf no longer holds an INTEGER or a non-NaN REAL; those leaves are checked before
// the first write, so a refusal leaves the program as it was.
bool ScanFilterProgram::rebind_leaves() {
  VIDU_ASSERT(leaves_rebindable_, "rebinding a program whose leaves are copied");
  for (const BoundLeaf& leaf : leaves_)
    if (leaf.number_form && !number_constant(*leaf.value)) return false;
  for (const BoundLeaf& leaf : leaves_) {
    nodes_[leaf.node].constant = *leaf.value;
    refer(nodes_[leaf.node].constant, constants_[leaf.node]);
  }
  // Conversions are cached by node and temporal type, not by text, so a new text in the same leaf
  // would otherwise meet the old conversion.
  text_conversions_.clear();
  return true;
}

// A Node starts as Const, so a branch that sets only the constant is complete. The node is pushed
// after its children, so their indexes are smaller than its own; fold_constants and split_sides
// rely on that order.
std::uint32_t ScanFilterProgram::add(const sql::Expr& e) {
  Node n;
  if (const auto* l = e.as<ex::Literal>()) {
    n.constant = l->value;
  } else if (const auto* b = e.as<ex::BoundColumn>()) {
    n.constant = b->value;
    leaves_.push_back(BoundLeaf{static_cast<std::uint32_t>(nodes_.size()), &b->value});
  } else if (const auto* c = e.as<ex::Column>()) {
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
    // Children are gathered here first, because a nested CASE, IN or call appends its own run to
    // lists_ while it is added, and this node's run must stay contiguous.
    std::vector<std::uint32_t> children;
    std::vector<eval::OptCollation> collations;
    for (std::size_t i = 0; i < cs->conditions.size(); ++i) {
      children.push_back(add(cs->conditions[i]));
      const bool when = i % 2 == 0;
      collations.push_back(cs->operand && when
                               ? eval::comparison_collation(**cs->operand, cs->conditions[i], *scope_)
                               : std::nullopt);
    }
    if (cs->else_result) {
      children.push_back(add(**cs->else_result));
      collations.push_back(std::nullopt);
    }
    // negated here means that an ELSE closes the run. With two WHEN/THEN pairs and an ELSE, right
    // is 5, so case_node gets (5 - 1) / 2 = 2 pairs and finds the ELSE at left + 4.
    n.negated = cs->else_result.has_value();
    n.left = static_cast<std::uint32_t>(lists_.size());
    n.right = static_cast<std::uint32_t>(children.size());
    lists_.insert(lists_.end(), children.begin(), children.end());
    list_collations_.insert(list_collations_.end(), collations.begin(), collations.end());
  } else if (const auto* in = e.as<ex::InList>()) {
    n.kind = Kind::InList;
    n.negated = in->negated;
    n.left = add(*in->expr);
    std::vector<std::uint32_t> children;
    for (const sql::Expr& x : in->list) children.push_back(add(x));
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
    // The bounds' collations are in the node itself; these blanks keep list_collations_ index for
    // index with lists_.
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
      // Only a Literal is prepared, not a bound leaf, so rebinding cannot make the runs stale.
      // When prepare gives nothing, like goes through eval_like.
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
    // CAST(CAST(x AS A) AS B) becomes one node with target B, inner A and child x. A third nested
    // cast gets a node of its own.
    if (const auto* inner = c->expr->as<ex::Cast>()) {
      casts_.push_back(CastTypes{c->data_type, inner->data_type});
      n.left = add(*inner->expr);
    } else {
      casts_.push_back(CastTypes{c->data_type, std::nullopt});
      n.left = add(*c->expr);
    }
  } else if (const auto* par = e.as<ex::Parameter>()) {
    // The run's parameters do not change while one scan runs: a parameter
    // that exists is a constant of this program (read once, not per row); a
    // missing one keeps its error for evaluation time.
    if (par->index >= 1 && par->index <= params_.size()) {
      n.constant = params_[par->index - 1];
    } else {
      n.kind = Kind::Param;
      n.param = par->index;
    }
  } else {
    n.kind = Kind::Fallback;
  }
  if (n.kind == Kind::Fallback) {
    // The fallback keeps its own bound expression, which rebind_leaves does not update, so one
    // bound column anywhere below rules out rebinding.
    sql::walk_expr(e, [&](const sql::Expr& x) {
      leaves_rebindable_ = leaves_rebindable_ && !x.is<ex::BoundColumn>();
    });
    n.left = static_cast<std::uint32_t>(fallbacks_.size());
    fallbacks_.push_back(eval::bind_column_positions(e, *scope_));
  }
  nodes_.push_back(std::move(n));
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}


// Returns false only before touching n or nodes_, so that add can offer the same call to the next
// helper.
bool ScanFilterProgram::add_path_call(const ex::Function& f, Node& n) {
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
  // Relies on the enumerators between these two being query builders; one inserted into that range
  // would be evaluated here too.
  if (!which || *which < F::TO_TSQUERY || *which > F::WEBSEARCH_TO_TSQUERY) return std::nullopt;
  for (const sql::Expr& a : f->args)
    if (!a.as<ex::Literal>()) return std::nullopt;
  auto built = eval::eval_with_fresh_context(e, eval::kNoParameters, nullptr);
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
  n.negated = *which == eval::ScalarFunction::TS_RANK_CD;
  n.set = static_cast<std::int32_t>(ranks_.size());
  ranks_.push_back(sql::prepare_rank_query(query->bytes_unchecked()));
  n.left = add(f.args[0]);
  // The built query becomes a Const node, where add(f.args[1]) would compile the builder again as
  // a call. rank_call still needs the value when it hands over to eval_ts_rank.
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
  if (!which || eval::reads_argument_expressions(*which)) return false;
  std::vector<std::uint32_t> children;
  for (const sql::Expr& a : f.args) children.push_back(add(a));
  n.kind = Kind::Call;
  n.left = static_cast<std::uint32_t>(lists_.size());
  n.right = static_cast<std::uint32_t>(children.size());
  n.set = static_cast<std::int32_t>(calls_.size());
  // The volatile flag keeps split_sides from memoising the call, or a term containing it, across
  // pairs.
  calls_.push_back(ScalarCall{*which, f.name, sql::is_volatile_call(f.name, f.args)});
  lists_.insert(lists_.end(), children.begin(), children.end());
  list_collations_.resize(lists_.size());
  return true;
}

// A set holds copies of its items, so a leaf among them would keep its old value after a rebind. A
// leaf as the tested value is read at run time and does not matter here.
void ScanFilterProgram::mark_set_leaves(const Node& in) {
  for (std::uint32_t i = 0; i < in.right; ++i)
    for (const BoundLeaf& leaf : leaves_)
      leaves_rebindable_ = leaves_rebindable_ && leaf.node != lists_[in.list + i];
}

// The number must be on the right: 5 < x takes the ordinary route. In x < 2 + 3 the right side is
// at first an Infix node and the flag is false; once it is folded to 5, the second call sets the
// flag.
void ScanFilterProgram::prepare_slot_forms() {
  for (Node& n : nodes_) {
    if (n.kind != Kind::Infix) continue;
    const Value& c = nodes_[n.right].constant;
    const Kind slot = nodes_[n.left].kind;
    n.slot_const = (slot == Kind::Slot || slot == Kind::RightSlot) && nodes_[n.right].kind == Kind::Const &&
                   number_constant(c);
  }
}

// Kinds not listed, such as casts, LIKE, IN and calls, are not folded even when their operands are
// all constant.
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
    default: return false;
  }
}

void ScanFilterProgram::fold_constants() {
  // Children come before their parents, so one pass folds whole subtrees.
  bool folded = false;
  // For (1 + 2) * 3 the nodes are 1, 2, +, 3, *. The sum at index 2 becomes 3, so the product at
  // index 4 sees two constants and becomes 9.
  for (std::uint32_t at = 0; at < nodes_.size(); ++at) {
    if (!constant_operands(nodes_[at])) continue;
    Run r{{}, nullptr, params_, std::nullopt, {}, 0};
    Operand out;
    // The error is dropped and the node kept, so 1 / 0 fails only when a row evaluates it.
    if (!node(at, r, out)) continue;
    Value tmp;
    Value v = value_of(out, tmp);
    // The value may view bytes held by a result slot or another constant, so it takes its own copy
    // before it replaces the node.
    v.to_owned();
    Node c;
    c.kind = Kind::Const;
    c.constant = std::move(v);
    nodes_[at] = std::move(c);
    refer(nodes_[at].constant, constants_[at]);
    folded = true;
  }
  if (!folded) return;
  // A folded parent may hold a result computed from a leaf, which rewriting the leaf would not
  // change.
  if (!leaves_.empty()) leaves_rebindable_ = false;
  prepare_slot_forms();
}

void ScanFilterProgram::prepare_fast_forms() {
  prepare_slot_forms();
  for (Node& n : nodes_) {
    // An empty list would count as all integers and all texts at once; in_node answers it without
    // a set.
    if (n.kind != Kind::InList || n.right == 0) continue;
    std::vector<std::int64_t> ints;
    std::vector<std::string> texts;
    bool all_int = true, all_text = true;
    for (std::uint32_t i = 0; i < n.right && (all_int || all_text); ++i) {
      const Node& item = nodes_[lists_[n.list + i]];
      const eval::OptCollation c = list_collations_[n.list + i];
      // A NULL item fits neither set, so a list with one is walked item by item and in_node can
      // still answer NULL. Texts also need the binary collation, since the set lookup compares
      // bytes.
      all_int = all_int && item.kind == Kind::Const && item.constant.is(ValueTag::Integer);
      all_text = all_text && item.kind == Kind::Const && item.constant.is(ValueTag::Text) &&
                 (!c || *c == sql::Collation::Binary);
      if (all_int) ints.push_back(item.constant.i64_unchecked());
      if (all_text) texts.emplace_back(item.constant.bytes_unchecked());
    }
    if (all_int) {
      // Sorting serves both unique and the binary search in in_node: 3, 1, 3 becomes 1, 3. Only an
      // INTEGER value uses this set; a REAL one is compared item by item.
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

}  // namespace viduvurar::exec
