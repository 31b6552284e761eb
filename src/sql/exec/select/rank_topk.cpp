/*
 * Answers a SELECT of primary-key columns and one ts_rank call, ordered by that rank with a LIMIT,
 * from the posting lists of a full-text index. select_fts_rank_topk first checks the shape and
 * returns none wherever it does not fit. It then intersects the lists, scores each matching row
 * with fts_rank_score and offers it to a TopKHeap that keeps only the best rows. The query inside
 * ts_rank is tied to the lists by query_lexeme_indices, whose indices refer to the same key order
 * in which the lists are loaded.
 */
#include "sql/exec/select/rank_topk.hpp"

#include <algorithm>
#include <variant>

#include "sql/eval/column_scope.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/scan/posting_lists.hpp"
#include "sql/exec/select/stage_shape.hpp"
#include "sql/exec/output_columns.hpp"
#include "sql/fts/functions.hpp"
#include "sql/plan/expr_facts.hpp"
#include "sql/plan/pushdown.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

using sql::SqlError;
using sql::Value;
using Kind = sql::TsQueryNode::Kind;
using Out = std::optional<QueryResult>;
using Indices = std::optional<std::vector<std::size_t>>;

// A entry ranks before b: the larger key, then the smaller id.
bool rank_better(const sort::RankEntry& a, const sort::RankEntry& b) noexcept {
  return sort::compare_rank_entries(a, b) < 0;
}

// The ts_rank item's query, checked: its lexeme indices in the key list, or
// none (the stage declines).
Result<Indices, SqlError> rank_item_indices(const sql::ex::Function& f, const sql::TableSchema& table,
                                            const plan::InvertedScan& path, std::span<const sql::Value> params,
                                            const CancelToken* token) {
  if (f.args.size() != 2 || f.distinct || f.filter) return Indices();
  // The query is evaluated once, without a row, so it must not depend on one.
  if (!plan::is_pushdown_safe(f.args[1])) return Indices();
  const std::string* vector_column = column_ref_name(f.args[0]);
  // The posting lists hold word positions of the indexed column only, so ranking another column
  // cannot be answered from them.
  if (!vector_column || !sql::ascii_iequals(*vector_column, table.columns[path.column].name)) return Indices();
  auto value = eval::eval_with_fresh_context(f.args[1], params, token);
  if (!value.ok()) {
    // Only an interruption is passed on as an error; other failures make the stage decline.
    if (value.error().is_interrupted()) return Err{std::move(value).error()};
    return Indices();
  }
  if (value->tag() != sql::ValueTag::TsQuery) return Indices();
  sql::InterruptContext ctx{token, 0};
  auto query = sql::decode_tsquery_checked(value->as_bytes(), &ctx);
  if (!query.ok()) {
    if (query.error().is_interrupted()) return Err{std::move(query).error()};
    return Indices();
  }
  return query_lexeme_indices(**query, path.lookup_keys, token);
}

bool is_rank_function(const sql::Expr& e) {
  const auto* f = e.as<sql::ex::Function>();
  return f && sql::ascii_iequals(f->name, "ts_rank");
}

}  // namespace

Result<Indices, SqlError> query_lexeme_indices(const sql::TsQueryNode& query, const std::vector<sql::ByteBuffer>& keys,
                                               const CancelToken* token) {
  std::vector<std::size_t> out;
  std::vector<const sql::TsQueryNode*> stack{&query};
  std::size_t visited = 0;
  while (!stack.empty()) {
    // The poll also runs on the first node, since visited starts at 0.
    if (visited++ % 256 == 0 && sql::token_tripped(token)) return Err{SqlError::interrupted()};
    const sql::TsQueryNode* n = stack.back();
    stack.pop_back();
    if (n->kind == Kind::And) {
      // Right goes on the stack before left, so the left side is popped first and the indices
      // follow the order of the query.
      stack.push_back(n->right.get());
      stack.push_back(n->left.get());
      continue;
    }
    // Only lexemes joined by AND are accepted; another operator, a prefix match or a weight mark
    // makes the stage decline.
    if (n->kind != Kind::Lexeme || n->prefix || n->weights != 0) return Indices();
    // Bisection over the key list in byte order (a proper prefix first).
    const std::string_view lexeme = n->text;
    const auto as_text = [](const sql::ByteBuffer& b) {
      return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    };
    // The keys must be sorted by bytes. With keys cat and dog, the lexeme dog gives index 1, while
    // do also lands on dog but differs from it and declines.
    const auto at = std::lower_bound(keys.begin(), keys.end(), lexeme,
                                     [&](const sql::ByteBuffer& k, std::string_view t) { return as_text(k) < t; });
    if (at == keys.end() || as_text(*at) != lexeme) return Indices();
    // A lexeme written twice in the query is listed twice and so adds to the score twice.
    out.push_back(static_cast<std::size_t>(at - keys.begin()));
  }
  return Indices(std::move(out));
}

Result<double, SqlError> fts_rank_score(std::span<const std::span<const std::uint16_t>> slices,
                                        std::span<const std::size_t> lexeme_indices, const CancelToken* token,
                                        std::uint64_t& steps) {
  double score = 0;
  for (std::size_t index : lexeme_indices) {
    VIDU_ASSERT(index < slices.size(), "a query lexeme index names a posting list");
    const std::span<const std::uint16_t> words = slices[index];
    // A lexeme without positions adds nothing, and the term score is not asked for with a count of
    // 0.
    if (words.empty()) continue;
    double weights = 0;
    for (std::uint16_t w : words) {
      // steps belongs to the caller and runs on across rows, so many short rows are polled as
      // well: after a row of 200 words, the next poll falls on the 57th word of the following row.
      if (token && (steps & 0xFF) == 0 && token->is_cancelled()) return Err{SqlError::interrupted()};
      ++steps;
      weights += sql::ts_rank_weight(w);
    }
    score += sql::ts_rank_term_score(weights, words.size());
  }
  return score;
}

void topk_heap_push(std::vector<sort::RankEntry>& heap, sort::RankEntry e) {
  heap.push_back(e);
  // With rank_better as the ordering, the front of the heap is the entry that ranks last, which is
  // the one to evict.
  std::push_heap(heap.begin(), heap.end(), rank_better);
}

sort::RankEntry topk_heap_pop(std::vector<sort::RankEntry>& heap) {
  // pop_heap only moves the root to the back; it is read and removed from there.
  std::pop_heap(heap.begin(), heap.end(), rank_better);
  const sort::RankEntry root = heap.back();
  heap.pop_back();
  return root;
}

void TopKHeap::offer(sort::RankEntry e) {
  if (entries.size() < capacity) {
    topk_heap_push(entries, e);
    return;
  }
  // Once full, an entry must beat the worst one kept. With capacity 2 and keys 0.9 and 0.5, an
  // offer of 0.7 replaces 0.5 and an offer of 0.4 is dropped. The empty test protects front() when
  // the capacity is 0.
  if (entries.empty() || !rank_better(e, entries.front())) return;
  topk_heap_pop(entries);
  topk_heap_push(entries, e);
}

StageResult select_fts_rank_topk(RunView txn, const sql::TableSchema& table,
                                 const sql::SelectStmt& s) {
  const CancelToken* token = txn.cancel().get();
  const std::optional<plan::InvertedScan> path = VIDU_TRY(full_text_stage_path(txn, table, s));
  // A path that needs a recheck is declined because the posting lists alone would not prove a
  // match.
  if (!path || path->kind != sql::InvertedKind::Kind::Fts || path->needs_recheck) return Out();
  if (table.columns[path->column].data_type.tag != sql::ValueTag::TsVector) return Out();

  // Select items: kind 0 a primary-key column, kind 1 the one ts_rank call.
  std::vector<std::uint8_t> kinds;
  std::optional<std::size_t> rank_item;
  std::vector<std::size_t> lexeme_indices;
  for (const sql::SelectItem& item : s.columns) {
    if (item.kind != sql::SelectItem::Kind::Expr || !item.expr) return Out();
    const sql::Expr& e = **item.expr;
    if (primary_key_ordinal(e, table)) {
      kinds.push_back(0);
      continue;
    }
    if (rank_item || !is_rank_function(e)) return Out();
    Indices indices = VIDU_TRY(rank_item_indices(*e.as<sql::ex::Function>(), table, *path, txn.params, token));
    if (!indices) return Out();
    lexeme_indices = std::move(*indices);
    // Each item adds one kind, so the current size is this item's output position: for SELECT id,
    // ts_rank(...) it is 1.
    rank_item = kinds.size();
    kinds.push_back(1);
  }
  if (!rank_item || s.order_by.size() != 1) return Out();
  const std::vector<sql::ColumnDef> output = build_select_output_columns(s.columns, table.columns);
  const eval::ColumnScope scope = eval::build_column_scope(output);
  const std::optional<std::size_t> ordered = VIDU_TRY(resolve_order_by_item(s.order_by.front(), scope));
  // An ORDER BY item that names no output column gives none here, which also differs from the rank
  // position.
  if (ordered != rank_item) return Out();
  const bool descending = s.order_by.front().descending;
  QueryResult result;
  for (const sql::ColumnDef& c : output) result.names.push_back(c.name);
  if (!s.limit) return Out();
  const std::int64_t n = VIDU_TRY(plan::eval_integer_constant(**s.limit, txn.params));
  // The one integer primary key is required because posting ids are written out as that column's
  // value. A LIMIT of 0 or less is declined too, which makes the unsigned cast below valid.
  if (n <= 0 || s.offset || table.primary_key.size() != 1 ||
      table.columns[table.primary_key[0]].data_type.tag != sql::ValueTag::Integer)
    return Out();

  std::vector<PostingList> lists;
  lists.reserve(path->lookup_keys.size());
  for (std::size_t i = 0; i < path->lookup_keys.size(); ++i) {
    if (i % 256 == 0 && sql::token_tripped(token)) return Err{SqlError::interrupted()};
    lists.push_back(VIDU_TRY(collect_posting_positions(txn, path->tree_name, path->lookup_keys[i])));
    // A row must appear in every list, so one empty list settles the answer: the column names and
    // no rows.
    if (lists.back().size() == 0) return Out(std::move(result));
  }
  const std::size_t driver = shortest_posting_list(lists);
  TopKHeap heap;
  // The intersection cannot be larger than the shortest list, so LIMIT 1000 over a driver of 4 ids
  // reserves only 4 entries.
  heap.capacity = std::min<std::size_t>(static_cast<std::uint64_t>(n), lists[driver].size());
  heap.entries.reserve(heap.capacity);
  // One cursor per list, moving forward only, which relies on the ids of each list ascending.
  std::vector<std::size_t> cursor(lists.size(), 0);
  std::vector<std::span<const std::uint16_t>> slices(lists.size());
  std::uint64_t steps = 0;
  const PostingList& drive = lists[driver];
  for (std::size_t p = 0; p < drive.size(); ++p) {
    if (p % 256 == 0 && sql::token_tripped(token)) return Err{SqlError::interrupted()};
    const std::int64_t d = drive.ids[p];
    cursor[driver] = p;
    bool all = true;
    // Stops at the first list lacking the id; the cursors not advanced catch up on a later id. For
    // driver ids 3 and 9 and another list 1, 3, 7, 9, that list's cursor stops at 1 and then at 3,
    // matching both times.
    for (std::size_t j = 0; j < lists.size() && all; ++j) {
      if (j == driver) continue;
      const PostingList& l = lists[j];
      std::size_t& c = cursor[j];
      while (c < l.size() && l.ids[c] < d) ++c;
      all = c < l.size() && l.ids[c] == d;
    }
    if (!all) continue;
    // All cursors now stand on the same row, so the slices are its word positions in each list.
    for (std::size_t j = 0; j < lists.size(); ++j) slices[j] = lists[j].positions_of(cursor[j]);
    const double score = VIDU_TRY(fts_rank_score(slices, lexeme_indices, token, steps));
    heap.offer(sort::RankEntry{sort::rank_key_of(score, descending), d});
  }

  // The heap fixes only which entry ranks last, so the survivors still need a full sort. Positions
  // are sorted and the entries stay in place.
  std::vector<sort::Position> order = sort::identity_positions(heap.entries.size());
  VIDU_TRY(sort::sort_rank_positions(order, heap.entries, token));
  result.rows.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i % 256 == 0 && sql::token_tripped(token)) return Err{SqlError::interrupted()};
    const sort::RankEntry& e = heap.entries[order[i]];
    Row row;
    row.reserve(kinds.size());
    // The score is recovered from the rank key with the same direction that built it, so the index
    // need not be read again.
    for (std::uint8_t k : kinds)
      row.push_back(k == 0 ? Value::integer(e.row_id) : Value::real(sort::rank_of_key(e.rank_key, descending)));
    result.rows.push_back(std::move(row));
  }
  if (sql::token_tripped(token)) return Err{SqlError::interrupted()};
  return Out(std::move(result));
}

}  // namespace viduvurar::exec
