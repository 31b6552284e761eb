#include "sql/exec/select/index_range_count.hpp"

#include <algorithm>

#include "sql/encoding/key.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/plan/index_range_cover.hpp"
#include "sql/plan/key_bound.hpp"

namespace viduvurar::exec {

namespace {

using sql::BinOp;
using sql::ByteBuffer;
using storage::ScanStep;

struct UpperBound {
  ByteBuffer bytes;
  bool inclusive = false;
};

struct IndexCountRange {
  ByteBuffer prefix;
  plan::KeySpans spans;
  std::optional<ByteBuffer> lower_exclusive;
  std::vector<UpperBound> upper;
  bool ranged = false;
};

bool begins_with(ByteView bytes, const ByteBuffer& head) {
  return bytes.size() >= head.size() && std::equal(head.begin(), head.end(), bytes.begin());
}

// Whether `bytes` begins with the key encoding `head` of whole values: a
// 0x00 that ends a TEXT or BLOB value in `head` is followed by 0xFF in
// `bytes` when it was an escaped zero byte of a longer value there ('a' and
// 'a\0b' share the bytes of 'a'); no key component starts with 0xFF.
bool begins_with_values(ByteView bytes, const ByteBuffer& head) {
  return begins_with(bytes, head) && (bytes.size() == head.size() || bytes[head.size()] != 0xFF);
}

// Byte-wise, a proper prefix below the longer string.
bool bytes_greater(ByteView a, const ByteBuffer& b) {
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

const sql::IndexSchema* find_index(const sql::TableSchema& table, const std::string& name) {
  for (const sql::IndexSchema& ix : table.indexes)
    if (ix.name == name) return &ix;
  return nullptr;
}

bool plain_binary_btree(const sql::TableSchema& table, const sql::IndexSchema& ix) {
  if (ix.kind.inverted || ix.predicate || !ix.ann_filter_columns.empty()) return false;
  for (const sql::IndexKeyPart& part : ix.key_parts)
    if (!part.column || part.expr || part.collation != sql::Collation::Binary ||
        table.columns[*part.column].collation != sql::Collation::Binary)
      return false;
  return true;
}

IndexCountRange count_range_of(const plan::IndexScan& path) {
  IndexCountRange r;
  r.prefix = path.prefix;
  r.spans = plan::range_key_spans(path.prefix, path.bounds);
  r.ranged = path.equality_columns < path.key_columns.size() && !path.bounds.empty();
  for (const plan::KeyBound& b : path.bounds) {
    ByteBuffer enc;
    sql::encode_key_value(b.value, enc);
    if (b.op == BinOp::Gt) {
      if (!r.lower_exclusive || bytes_greater(enc, *r.lower_exclusive)) r.lower_exclusive = std::move(enc);
    } else if (plan::is_upper_bound(b.op)) {
      r.upper.push_back(UpperBound{std::move(enc), b.op == BinOp::LtEq});
    }
  }
  return r;
}

// Whether the entry of the range span is counted (Inside), passed over or
// past the range. A REAL NaN key part is no key of the range: the NaNs that
// the bounds hold are counted in spans of their own.
KeyRangeVerdict count_verdict(const IndexCountRange& r, ByteView key) {
  if (!begins_with_values(key, r.prefix)) return KeyRangeVerdict::Stop;
  if (!r.ranged) return KeyRangeVerdict::Inside;
  const ByteView rest = key.subspan(r.prefix.size());
  if (!rest.empty() && rest[0] == 0) return KeyRangeVerdict::Skip;  // a NULL key part
  if (r.lower_exclusive && begins_with_values(rest, *r.lower_exclusive)) return KeyRangeVerdict::Skip;
  // A NaN above +infinity (sign bit clear, stored with the top bit set)
  // ends the range; one below -infinity comes before it.
  if (sql::key_part_is_nan(rest)) return (rest[1] & 0x80) ? KeyRangeVerdict::Stop : KeyRangeVerdict::Skip;
  for (const UpperBound& u : r.upper) {
    if (begins_with_values(rest, u.bytes)) {
      if (!u.inclusive) return KeyRangeVerdict::Stop;
    } else if (bytes_greater(rest, u.bytes)) {
      return KeyRangeVerdict::Stop;
    }
  }
  return KeyRangeVerdict::Inside;
}

}  // namespace

Result<std::optional<std::uint64_t>, sql::SqlError> count_index_range(RunView view,
                                                                      const sql::SelectStmt& s,
                                                                      const sql::TableSchema& table,
                                                                      const plan::AccessPath& path,
                                                                      bool where_covered) {
  using Out = std::optional<std::uint64_t>;
  if (!s.where_clause) return Out();
  const auto* ix_path = std::get_if<plan::IndexScan>(&path);
  if (!ix_path) return Out();
  const sql::IndexSchema* ix = find_index(table, ix_path->index_name);
  if (!ix || !plain_binary_btree(table, *ix)) return Out();
  if (!where_covered &&
      !plan::where_covered_by_index_range(table, **s.where_clause, *ix_path, view.params))
    return Out();
  if (is_cancelled(view.cancel())) return Err{sql::SqlError::interrupted()};
  std::uint64_t count = 0;
  if (ix_path->bounds.empty()) {
    // An equality prefix alone: its entries lie together from the prefix on.
    const ByteBuffer& prefix = ix_path->prefix;
    VIDU_TRY(view.for_each_from<sql::SqlError, storage::ScanPoll::PerLeaf>(
        ix_path->tree_name, prefix, [&](ByteView key, ByteView) -> Result<ScanStep, sql::SqlError> {
          if (!begins_with_values(key, prefix)) return ScanStep::Stop;
          ++count;
          return ScanStep::Continue;
        }));
    return Out(count);
  }
  const IndexCountRange range = count_range_of(*ix_path);
  VIDU_TRY(walk_key_spans<sql::SqlError>(
      range.spans,
      [&](ByteView start, auto&& step) {
        return view.for_each_from<sql::SqlError, storage::ScanPoll::PerLeaf>(ix_path->tree_name, start, step);
      },
      [&](ByteView key) -> Result<KeyRangeVerdict, sql::SqlError> { return count_verdict(range, key); },
      [&](ByteView, ByteView) -> Result<ScanStep, sql::SqlError> {
        ++count;
        return ScanStep::Continue;
      }));
  return Out(count);
}

}  // namespace viduvurar::exec
