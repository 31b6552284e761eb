/*
 * Answers SELECTs of primary-key columns from an inverted index, building the rows out of the keys
 * found in its posting lists. select_full_text_stages asks the ranked top-k stage first and the
 * index-only stage second, and notes whichever answers. The index-only stage plans the path,
 * checks that the block has a shape it can take, fetches the matching keys, and then sorts and
 * limits the rows made from them. An empty optional declines the block at any of these steps,
 * which is different from a result without rows.
 */
#include "sql/exec/select/index_only.hpp"

#include <memory>
#include <variant>

#include "sql/catalog/index_tree_name.hpp"
#include "sql/encoding/inverted_entries.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/key_int_form.hpp"
#include "sql/exec/analyze_log.hpp"
#include "sql/exec/scan/inverted_scan.hpp"
#include "sql/exec/scan/phrase_postings.hpp"
#include "sql/exec/scan/posting_lists.hpp"
#include "sql/exec/scan_limit.hpp"
#include "sql/exec/select/pipeline.hpp"
#include "sql/exec/select/rank_topk.hpp"
#include "sql/exec/select/stage_log.hpp"
#include "sql/exec/select/stage_shape.hpp"
#include "sql/plan/conjuncts.hpp"
#include "sql/sort/select_orders.hpp"

namespace viduvurar::exec {

namespace {

using sql::SqlError;
using sql::Value;
using Out = std::optional<QueryResult>;

// One output column. The ordinal counts within the primary key, not within the table: for PRIMARY
// KEY (b, a), column a has ordinal 1 wherever it stands in the table.
struct Item {
  std::size_t ordinal = 0;  // in the primary-key column list
};

// The query of `column @@ query`: the constant right operand, decoded when it
// is a TSQUERY; none otherwise (an interruption is returned).
Result<std::unique_ptr<sql::TsQueryNode>, SqlError> match_query(const sql::Expr& filter,
                                                                std::span<const sql::Value> params,
                                                                const CancelToken* token) {
  const auto* b = filter.as<sql::ex::BinaryOp>();
  if (!b) return std::unique_ptr<sql::TsQueryNode>();
  const std::optional<Value> v = plan::constant_value(*b->right, params);
  // A null pointer tells the caller to decline the block; it is not an error.
  if (!v || v->tag() != sql::ValueTag::TsQuery) return std::unique_ptr<sql::TsQueryNode>();
  sql::InterruptContext ctx{token, 0};
  auto root = sql::decode_tsquery_checked(v->as_bytes(), &ctx);
  if (!root.ok()) {
    if (root.error().is_interrupted()) return Err{std::move(root).error()};
    // A query that cannot be decoded also declines the stage instead of failing the statement
    // here.
    return std::unique_ptr<sql::TsQueryNode>();
  }
  return std::move(root).value();
}

// The row keys of a plain conjunction, decoded as the ids of a table keyed
// by one INTEGER column; none when a term has no entries.
Result<std::optional<std::vector<std::int64_t>>, SqlError> conjunction_ids(RunView txn,
                                                                           const plan::InvertedScan& path) {
  const std::optional<PostingKeys> keys = VIDU_TRY(inverted_scan_candidates_of_terms(txn, path));
  if (!keys) return std::optional<std::vector<std::int64_t>>();
  std::vector<std::int64_t> ids;
  ids.reserve(keys->size());
  for (const ByteView key : *keys) {
    std::int64_t id = 0;
    // read_integer_key is tried first. When it does not accept the key, decode_integer_key has the
    // last word and supplies either the id or the error.
    if (!sql::read_integer_key(key, id)) id = VIDU_TRY(sql::decode_integer_key(key));
    ids.push_back(id);
  }
  return std::optional<std::vector<std::int64_t>>(std::move(ids));
}

// One ORDER BY key per item: the first output column showing the same
// primary-key column; none when the column is not selected.
std::optional<std::vector<sort::OrderKey>> order_keys_for_pk_projection(const sql::SelectStmt& s,
                                                                        const sql::TableSchema& table,
                                                                        const std::vector<Item>& items) {
  std::vector<sort::OrderKey> keys;
  for (const sql::OrderByItem& o : s.order_by) {
    const std::optional<std::size_t> ordinal = primary_key_ordinal(*o.expr, table);
    // Holds because select_inverted_index_only has declined any other ORDER BY item before it
    // calls this function.
    VIDU_ASSERT(ordinal.has_value(), "an ORDER BY item of the index-only stage names a primary-key column");
    std::optional<std::size_t> position;
    // Sort keys refer to output positions. With PRIMARY KEY (a, b) and SELECT b, a, the items have
    // ordinals 1 and 0, so ORDER BY a, ordinal 0, sorts by output position 1.
    for (std::size_t i = 0; i < items.size() && !position; ++i)
      if (items[i].ordinal == *ordinal) position = i;
    if (!position) return std::nullopt;
    // primary_key turns the ordinal into the table's column number, which is where the collation
    // is found.
    keys.push_back(sort::OrderKey{*position, o.descending, table.columns[table.primary_key[*ordinal]].collation});
  }
  return keys;
}

}  // namespace

// The shape checks come before the posting lists are read, so most refusals cost little. The
// exception is an ORDER BY column that is not selected, which is noticed only when the sort keys
// are built.
StageResult select_inverted_index_only(RunView txn, const sql::TableSchema& table,
                                       const sql::SelectStmt& s) {
  const CancelToken* token = txn.cancel().get();
  const std::optional<plan::InvertedScan> path = VIDU_TRY(full_text_stage_path(txn, table, s));
  if (!path) return Out();
  std::unique_ptr<sql::TsQueryNode> query;
  bool phrase = false;
  if (path->kind == sql::InvertedKind::Kind::Fts) {
    query = VIDU_TRY(match_query(path->filter, txn.params, token));
    if (!query) return Out();
    // A path that needs a recheck cannot be answered from its term matches alone. A pure phrase
    // query is still taken, through the phrase functions, which get the position rule; other
    // queries that need a recheck are declined.
    if (path->needs_recheck) {
      if (!is_pure_phrase_query(*query)) return Out();
      phrase = true;
    }
  } else if (path->needs_recheck) {
    return Out();
  }
  std::vector<Item> items;
  QueryResult result;
  for (const sql::SelectItem& item : s.columns) {
    // An item that is not a plain expression, such as a star, declines the block.
    if (item.kind != sql::SelectItem::Kind::Expr || !item.expr) return Out();
    const std::optional<std::size_t> ordinal = primary_key_ordinal(**item.expr, table);
    if (!ordinal) return Out();
    items.push_back(Item{*ordinal});
    // The column name is dereferenced without a test, relying on the ordinal found just above,
    // which shows that the expression refers to a column.
    result.names.push_back(item.alias ? *item.alias : *column_ref_name(**item.expr));
  }
  for (const sql::OrderByItem& o : s.order_by)
    if (!primary_key_ordinal(*o.expr, table)) return Out();

  // A key of a single INTEGER column is handled as a list of integers; other keys stay encoded
  // until their row is built.
  const bool integer_ids = table.primary_key.size() == 1 &&
                           table.columns[table.primary_key[0]].data_type.tag == sql::ValueTag::Integer;
  const PhrasePositionRule rule{table.columns[path->column].data_type.tag == sql::ValueTag::Text};
  // A reference into the result, so the sort and the limit below change the result itself.
  std::vector<Row>& rows = result.rows;
  if (integer_ids) {
    std::optional<std::vector<std::int64_t>> ids =
        phrase ? VIDU_TRY(phrase_match_ids(txn, path->tree_name, *query, rule)) : VIDU_TRY(conjunction_ids(txn, *path));
    // No list of ids means no matching row. The result returned has its column names and zero
    // rows, which settles the statement instead of declining it.
    if (!ids) return Out(std::move(result));
    rows.reserve(ids->size());
    for (std::size_t i = 0; i < ids->size(); ++i) {
      if (i % 256 == 0 && sql::token_tripped(token)) return Err{SqlError::interrupted()};
      // With a one-column key every item shows that column, so the row is the id repeated: SELECT
      // id, id gives 7, 7 for id 7.
      rows.emplace_back(items.size(), Value::integer((*ids)[i]));
    }
  } else {
    std::optional<PostingKeys> keys = phrase ? VIDU_TRY(phrase_match_keys(txn, path->tree_name, *query, rule))
                                             : VIDU_TRY(inverted_scan_candidates_of_terms(txn, *path));
    if (!keys) return Out(std::move(result));
    rows.reserve(keys->size());
    for (std::size_t i = 0; i < keys->size(); ++i) {
      if (i % 256 == 0 && sql::token_tripped(token)) return Err{SqlError::interrupted()};
      // The key is decoded whole and the items then pick their parts by ordinal: from the key (1,
      // 'x') an item with ordinal 1 takes 'x'.
      const std::vector<Value> key = VIDU_TRY(sql::decode_key_values((*keys)[i], table.primary_key.size()));
      Row row;
      row.reserve(items.size());
      for (const Item& item : items) row.push_back(key[item.ordinal]);
      rows.push_back(std::move(row));
    }
  }
  if (!s.order_by.empty()) {
    const std::optional<std::vector<sort::OrderKey>> keys = order_keys_for_pk_projection(s, table, items);
    // The rows built so far are dropped, since the sort can use only values present in the output.
    if (!keys) return Out();
    rows = VIDU_TRY(sort::sort_rows_by_order_keys(std::move(rows), *keys, token));
  }
  // Must follow the sort, so that OFFSET and LIMIT count rows in the requested order.
  VIDU_TRY(apply_offset_limit(rows, s, txn.params));
  if (sql::token_tripped(token)) return Err{SqlError::interrupted()};
  return Out(std::move(result));
}

namespace {

// " USING INDEX {index}": the index of the path both stages read (the one
// full_text_stage_path plans), for EXPLAIN ANALYZE's line of the stage.
std::string stage_index_text(RunView txn, const sql::TableSchema& table, const sql::SelectStmt& s) {
  // The path is planned again just for its name. An error here gives an empty text, so the note
  // cannot turn an answered statement into a failed one.
  auto path = full_text_stage_path(txn, table, s);
  if (!path.ok() || !*path) return {};
  for (const sql::IndexSchema& index : table.indexes)
    if (catalog::index_tree_name(table.name, index.name) == (*path)->tree_name)
      return " USING INDEX " + index.name;
  return {};
}

// A stage's answer, noted for EXPLAIN ANALYZE (stage_log.hpp).
Out noted(const char* stage, RunView txn, const sql::TableSchema& table, const sql::SelectStmt& s,
          QueryResult answered) {
  // The test avoids planning the path a second time when no analysis is being logged. The row
  // count is taken before the result is moved.
  if (analyze_log_active()) note_stage_run(stage, s, table, stage_index_text(txn, table, s), answered.rows.size());
  return Out(std::move(answered));
}

}  // namespace

StageResult select_full_text_stages(RunView txn, const sql::TableSchema& table,
                                    const sql::SelectStmt& s) {
  // A block that the ranked stage declines can still be answered by the index-only stage; if both
  // decline, the empty optional goes back to the caller.
  if (auto ranked = VIDU_TRY(select_fts_rank_topk(txn, table, s)))
    return noted("FULL-TEXT RANKED TOP-K STAGE", txn, table, s, std::move(*ranked));
  if (auto only = VIDU_TRY(select_inverted_index_only(txn, table, s)))
    return noted("FULL-TEXT INDEX-ONLY STAGE", txn, table, s, std::move(*only));
  return Out();
}

}  // namespace viduvurar::exec
