/*
 * Turns a WHERE made of a single match or containment operator into an InvertedScan with the entry
 * keys to look up. plan_select_inverted picks one index, checks that its kind suits the operator,
 * and asks inverted_lookup_keys for the keys. For full text these come from walking the decoded
 * query tree; a second walk decides whether the rows found need a recheck. A query that yields no
 * usable key gives no path.
 */
#include "sql/plan/inverted_path.hpp"

#include "sql/catalog/constraint_indexes.hpp"
#include "sql/encoding/inverted_entries.hpp"
#include "sql/fts/tokenizer.hpp"
#include "sql/json/gin_entry_keys.hpp"
#include "sql/plan/conjuncts.hpp"

namespace viduvurar::plan {

namespace {

using Kind = sql::TsQueryNode::Kind;

std::optional<std::uint16_t> first_column_part(const sql::IndexSchema& ix) {
  for (const sql::IndexKeyPart& part : ix.key_parts)
    if (part.column) return *part.column;
  return std::nullopt;
}

ByteBuffer to_bytes(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  return ByteBuffer(p, p + s.size());
}

}  // namespace

bool collect_required_lexemes(const sql::TsQueryNode& node, std::set<ByteBuffer>& out) {
  bool r = false;
  const sql::TsQueryNode* n = &node;
  while (n->kind == Kind::And) {
    // The recursive call stands before `|| r` so that it runs even when r is already true;
    // swapped, the short circuit would lose the left side's lexemes.
    r = collect_required_lexemes(*n->left, out) || r;
    n = n->right.get();
  }
  switch (n->kind) {
    case Kind::Lexeme:
      if (n->prefix) return r;
      out.insert(to_bytes(n->text));
      return true;
    case Kind::Phrase: {
      // Both sides are collected before the results are combined. In `cat <-> dog:*` cat is added
      // but dog:* gives false, so the phrase returns false and inverted_lookup_keys drops the set;
      // `cat & dog:*` returns true with cat.
      const bool left = collect_required_lexemes(*n->left, out);
      const bool right = collect_required_lexemes(*n->right, out);
      return r || (left && right);
    }
    default: return r;
  }
}

bool tsquery_is_plain_conjunction(const sql::TsQueryNode& node) {
  switch (node.kind) {
    // collect_required_lexemes adds the text alone, without the weight restriction, so a weighted
    // lexeme has to be rechecked.
    case Kind::Lexeme: return !node.prefix && node.weights == 0;
    case Kind::And: return tsquery_is_plain_conjunction(*node.left) && tsquery_is_plain_conjunction(*node.right);
    default: return false;
  }
}

std::optional<std::vector<ByteBuffer>> inverted_lookup_keys(const Value& value, sql::InvertedKind::Kind kind,
                                                            std::uint8_t setting) {
  using IK = sql::InvertedKind::Kind;
  if (kind == IK::Fts) {
    if (value.tag() != sql::ValueTag::TsQuery) return std::nullopt;
    auto root = sql::decode_tsquery(value.as_bytes());
    if (!root.ok()) return std::nullopt;
    std::set<ByteBuffer> set;
    if (!collect_required_lexemes(**root, set) || set.empty()) return std::nullopt;
    return std::vector<ByteBuffer>(set.begin(), set.end());
  }
  if (kind == IK::Gin) {
    auto keys = sql::gin_entry_keys(value, setting, nullptr);
    if (!keys.ok()) return std::nullopt;
    std::vector<ByteBuffer> out;
    for (const std::string& k : *keys) {
      if (setting == 0 && !k.empty() && static_cast<std::uint8_t>(k[0]) == 0x01) continue;
      out.push_back(to_bytes(k));
    }
    // The list may be empty, for instance when the loop left out each key; plan_select_inverted
    // treats that as no path.
    return out;
  }
  return std::nullopt;
}

bool inverted_needs_recheck(sql::InvertedKind::Kind kind, const Value& value) {
  if (kind != sql::InvertedKind::Kind::Fts || value.tag() != sql::ValueTag::TsQuery) return true;
  auto root = sql::decode_tsquery(value.as_bytes());
  return !root.ok() || !tsquery_is_plain_conjunction(**root);
}

std::optional<InvertedScan> plan_select_inverted(const sql::TableSchema& table, const sql::Expr& where,
                                                 std::span<const Value> params) {
  using IK = sql::InvertedKind::Kind;
  // The operator must be the root of the WHERE: `doc @@ q AND id = 1` gets no path here.
  const auto* b = where.as<sql::ex::BinaryOp>();
  if (!b || (b->op != sql::BinOp::JsonPathMatch && b->op != sql::BinOp::JsonContains)) return std::nullopt;
  const std::optional<std::uint16_t> column = column_reference(*b->left, table);
  if (!column) return std::nullopt;
  const std::optional<Value> v = constant_value(*b->right, params);
  if (!v) return std::nullopt;
  const sql::IndexSchema* deciding = nullptr;
  for (const sql::IndexSchema& ix : table.indexes) {
    if (!ix.kind.inverted || ix.predicate) continue;
    // column holds a value here, so an index without a plain column part, which gives nothing,
    // does not compare equal.
    if (first_column_part(ix) == column) {
      deciding = &ix;
      break;
    }
  }
  if (!deciding) return std::nullopt;
  const IK kind = deciding->kind.inv.kind;
  if (kind == IK::Ann) return std::nullopt;
  if (kind == IK::Fts && b->op != sql::BinOp::JsonPathMatch) return std::nullopt;
  if (kind == IK::Gin && b->op != sql::BinOp::JsonContains) return std::nullopt;
  const std::uint8_t setting = sql::inverted_setting(deciding->kind.inv);
  if (kind == IK::Fts && table.columns[*column].data_type.tag == sql::ValueTag::Text &&
      setting != static_cast<std::uint8_t>(sql::TextSearchConfig::English))
    return std::nullopt;
  std::optional<std::vector<ByteBuffer>> keys = inverted_lookup_keys(*v, kind, setting);
  if (!keys || keys->empty()) return std::nullopt;
  InvertedScan scan;
  scan.filter = where;
  scan.tree_name = catalog::index_tree_name(table.name, deciding->name);
  scan.lookup_keys = std::move(*keys);
  scan.kind = kind;
  scan.setting = setting;
  scan.column = *column;
  scan.needs_recheck = inverted_needs_recheck(kind, *v);
  return scan;
}

}  // namespace viduvurar::plan
