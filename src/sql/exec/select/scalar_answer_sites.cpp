/*
 * Prepares an expression once so that later runs only swap in subquery answers. make copies the
 * tree through rewrite_expression with a runner that declines and records each block, collects the
 * scalar subquery nodes in walk order, and maps the recorded offers to positions in the caller's
 * list. The site pointers lead into the heap copy, so they are valid only as long as that copy
 * lives.
 */
#include "sql/exec/select/scalar_answer_sites.hpp"

#include <algorithm>

#include "sql/exec/select/expression_rewrite.hpp"
#include "sql/exec/select/subquery_runner.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::exec {

namespace {

// Declines every block, noting the order they are offered in.
class OfferRecorder final : public SubqueryRunner {
 public:
  Result<std::optional<SourceLayout>, sql::SqlError> run_block(const sql::SelectStmt& block) override {
    offered.push_back(&block);
    return std::optional<SourceLayout>();
  }
  std::vector<const sql::SelectStmt*> offered;
};

bool holds_subquery(const sql::Expr& e) {
  if (const auto* q = e.as<sql::ex::Quantified>()) return q->right.is_subquery();
  return e.is<sql::ex::InSubquery>() || e.is<sql::ex::Exists>() || e.is<sql::ex::ScalarSubquery>();
}

}  // namespace

std::optional<ScalarAnswerSites> ScalarAnswerSites::make(const sql::Expr& e,
                                                         std::span<const sql::SelectStmt* const> blocks) {
  OfferRecorder recorder;
  // A failed rewrite is reported as not applicable; its error is dropped.
  auto copy = rewrite_expression(e, recorder);
  if (!copy) return std::nullopt;
  ScalarAnswerSites out;
  out.copy_ = std::make_unique<sql::Expr>(std::move(*copy));
  bool scalar_only = true;
  sql::walk_expr(*out.copy_, [&](const sql::Expr& x) {
    if (!holds_subquery(x)) return;
    scalar_only = scalar_only && x.is<sql::ex::ScalarSubquery>();
    // The walk hands out const nodes, but the copy is owned here and is not const, so writing
    // through the pointer is allowed.
    out.sites_.push_back(const_cast<sql::Expr*>(&x));
  }, false);
  if (!scalar_only || out.sites_.size() != blocks.size() || recorder.offered.size() != blocks.size())
    return std::nullopt;
  // With blocks {A, B} offered as B, A the order becomes {1, 0}. An unknown or repeated block is
  // refused, so with equal sizes the order is a permutation of all positions.
  for (const sql::SelectStmt* offered : recorder.offered) {
    const auto at = std::find(blocks.begin(), blocks.end(), offered);
    if (at == blocks.end()) return std::nullopt;
    const auto position = static_cast<std::size_t>(at - blocks.begin());
    if (std::find(out.order_.begin(), out.order_.end(), position) != out.order_.end()) return std::nullopt;
    out.order_.push_back(position);
  }
  return out;
}

void ScalarAnswerSites::append_answers(std::vector<sql::Expr>& out) const {
  for (const sql::Expr* site : sites_) out.push_back(*site);
}

// Needs at least one answer per site, in site order; they are copied, so the caller can place them
// again.
void ScalarAnswerSites::place_all(std::span<const sql::Expr> answers) {
  for (std::size_t i = 0; i < sites_.size(); ++i) *sites_[i] = answers[i];
}

}  // namespace viduvurar::exec
