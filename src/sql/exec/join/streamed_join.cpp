#include "sql/exec/join/streamed_join.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include "common/panic.hpp"
#include "sql/exec/join/expression_keys.hpp"

namespace viduvurar::exec {

using sql::SqlError;

namespace {

bool cross_kind(JoinType k) noexcept { return k == JoinType::Inner || k == JoinType::Cross; }

}  // namespace

std::optional<std::size_t> streamed_join_start(std::span<const sql::JoinClause> joins,
                                               std::span<const JoinSource> sources) {
  if (sources.size() != joins.size() + 1) return std::nullopt;
  OutputColumns layout = concat_source_columns(sources.first(1));
  std::size_t left_width = sources[0].table->columns.size();
  std::optional<std::size_t> start;
  for (std::size_t i = 0; i < joins.size(); ++i) {
    const sql::JoinClause& j = joins[i];
    sql::append_qualified_columns(layout, sources[i + 1].qualifier, *sources[i + 1].table);
    const JoinKeys keys = extract_join_keys(j, layout, left_width);
    std::optional<ExpressionKeys> ek;
    if (!keys.covers_condition && j.on_clause) ek = find_expression_keys(**j.on_clause, layout, left_width);
    if (start) {
      // Keys computed from the right rows are left to the pair program
      // inside the stream (which keeps memory to the pieces); those from
      // the left rows end it.
      const bool left_keys = ek && !ek->computed_right();
      if (!(cross_kind(j.join_type) || j.join_type == JoinType::Left) || left_keys) return std::nullopt;
    } else if (cross_kind(j.join_type) && keys.pairs.empty() && !ek) {
      start = i;
    }
    left_width += sources[i + 1].table->columns.size();
  }
  return start;
}

namespace {

// Left rows handed to one call of a clause: about kPieceRows output rows
// for a clause without keys (each left row meets every right row), else
// kPieceRows left rows.
constexpr std::size_t kPieceRows = 1024;

class ChainStream {
 public:
  // The last clause decides `where` on the rows it builds.
  ChainStream(std::vector<StreamedClause>& clauses, std::vector<JoinHashTable>& tables,
              const ScanFilterProgram* where, const CancelToken* token, JoinRowSink& sink)
      : clauses_(clauses), tables_(tables), where_(where), countdown_(token), sink_(sink) {
    JoinSpec& last = clauses_.back().spec;
    last.where = where;
    last.where_failed = &where_failed_;
    // The rows one left row of clause i becomes when clauses i.. are a bare
    // product (and there is no WHERE): the product of their right sides.
    // kNotBare where they are not (or the product passes 64 bits).
    bare_product_.assign(clauses_.size() + 1, kNotBare);
    if (!where) bare_product_[clauses_.size()] = 1;
    for (std::size_t i = clauses_.size(); i-- > 0;) {
      const StreamedClause& c = clauses_[i];
      std::uint64_t p = 0;
      if (bare_product_[i + 1] != kNotBare && cross_kind(c.spec.kind) && c.keys.pairs.empty() && !c.spec.on &&
          !__builtin_mul_overflow(bare_product_[i + 1], static_cast<std::uint64_t>(c.right.size()), &p) &&
          p != kNotBare)
        bare_product_[i] = p;
    }
  }

  // Joins `rows` (the left rows of clause `at`) through the rest of the
  // chain; `at` == the clause count delivers them.
  Result<void, SqlError> feed(std::size_t at, std::vector<Row>& rows) {
    const std::size_t n = clauses_.size();
    if (at == n) return deliver(rows);
    if (bare_product_[at] != kNotBare && counted(rows.size(), bare_product_[at])) return countdown_.step();
    const StreamedClause& c = clauses_[at];
    const std::size_t piece =
        c.keys.pairs.empty() ? std::max<std::size_t>(1, kPieceRows / std::max<std::size_t>(1, c.right.size()))
                             : kPieceRows;
    for (std::size_t from = 0; from < rows.size(); from += piece) {
      if (at >= dead_from_ || finished()) return {};
      const std::size_t to = std::min(rows.size(), from + piece);
      std::vector<Row> part(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(from)),
                            std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(to)));
      where_failed_ = false;
      Result<std::vector<Row>, SqlError> out = hash_join_rows(std::move(part), c.right, c.spec, tables_[at], countdown_);
      if (!out.ok()) {
        VIDU_TRY(hold(where_failed_ ? n : at, std::move(out).error()));
        continue;
      }
      VIDU_TRY(feed(at + 1, *out));
    }
    return {};
  }

  // The error held when the rows have all gone through, if any.
  Result<void, SqlError> finish() {
    VIDU_TRY(countdown_.test());
    if (held_) return Err{std::move(*held_)};
    return {};
  }

 private:
  // Stage numbers: clauses 0..n-1, the WHERE clause n, the sink n + 1.
  Result<void, SqlError> hold(std::size_t stage, SqlError e) {
    if (e.is_interrupted()) return Err{std::move(e)};
    if (stage < dead_from_) {
      dead_from_ = stage;
      held_ = std::move(e);
    }
    return {};
  }

  // Whether the sink took the number of rows `left` left rows become
  // through a bare product of `each` rows per left row.
  bool counted(std::size_t left, std::uint64_t each) {
    const std::size_t n = clauses_.size();
    std::uint64_t rows = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(left), each, &rows)) return false;
    if (sink_done_ || dead_from_ <= n + 1) return true;  // no row of it would be sent
    return sink_.take_count(rows);
  }

  // The last clause's rows, which passed the WHERE clause already.
  Result<void, SqlError> deliver(std::vector<Row>& rows) {
    const std::size_t n = clauses_.size();
    if (sink_done_ || dead_from_ <= n + 1 || rows.empty()) return {};
    Result<bool, SqlError> more = sink_.take(rows);
    if (!more.ok()) return hold(n + 1, std::move(more).error());
    if (!*more) sink_done_ = true;
    return {};
  }

  // Whether nothing still running needs more rows: every running clause
  // evaluates nothing that could fail, nor does the WHERE clause, and the
  // sink is done.
  bool finished() const noexcept {
    const std::size_t n = clauses_.size();
    if (dead_from_ == 0) return true;
    if (!sink_done_ && dead_from_ > n + 1) return false;
    if (where_ && dead_from_ > n) return false;
    for (std::size_t i = 0; i < n && i < dead_from_; ++i)
      if (!clauses_[i].keys.pairs.empty() || clauses_[i].spec.on) return false;
    return true;
  }

  std::vector<StreamedClause>& clauses_;
  std::vector<JoinHashTable>& tables_;
  const ScanFilterProgram* where_;
  JoinCountdown countdown_;
  JoinRowSink& sink_;
  std::size_t dead_from_ = std::numeric_limits<std::size_t>::max();
  std::optional<SqlError> held_;
  bool sink_done_ = false;
  bool where_failed_ = false;  // the last call's error was the WHERE clause's
  static constexpr std::uint64_t kNotBare = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> bare_product_;  // per clause, and 1 past the last
};

}  // namespace

Result<void, SqlError> stream_join_chain(std::vector<Row> left, std::vector<StreamedClause>& clauses,
                                         const ScanFilterProgram* where, const CancelToken* token,
                                         JoinRowSink& sink) {
  VIDU_ASSERT(!clauses.empty(), "a streamed tail holds at least one clause");
  JoinCountdown countdown(token);
  VIDU_TRY(countdown.test());
  std::vector<JoinHashTable> tables;
  tables.reserve(clauses.size());
  // Each clause's ON condition is compiled once for all its pieces, so the
  // terms of its right rows are computed once, not once per piece.
  std::vector<std::optional<ScanFilterProgram>> pair_programs(clauses.size());
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    StreamedClause& c = clauses[i];
    c.spec.layout = &c.layout;
    c.spec.keys = &c.keys;
    c.spec.projection = c.projection ? &*c.projection : nullptr;
    c.spec.where = nullptr;
    c.spec.where_failed = nullptr;
    c.spec.pair_program = nullptr;
    tables.push_back(VIDU_TRY(prepare_join_keys(c.right, nullptr, c.keys, countdown)));
    if (join_uses_pair_program(c.spec, c.keys)) {
      pair_programs[i] = compile_join_pair_program(c.spec, eval::build_column_scope(c.layout), c.right.size());
      if (pair_programs[i]) c.spec.pair_program = &*pair_programs[i];
    }
  }
  ChainStream stream(clauses, tables, where, token, sink);
  VIDU_TRY(stream.feed(0, left));
  return stream.finish();
}

}  // namespace viduvurar::exec
