/*
 * Turns one value into its sorted, repeat-free key list: `ops` picks the walk, the walk appends
 * keys in visiting order, and sorting then puts equal keys side by side for removal.
 */
#include "sql/json/gin_entry_keys.hpp"

#include <algorithm>

#include "sql/json/gin_keys.hpp"
#include "sql/json/value_json.hpp"

namespace viduvurar::sql {

Result<std::vector<std::string>, SqlError> gin_entry_keys(const Value& value, std::uint8_t ops,
                                                          const CancelToken* cancel) {
  std::vector<std::string> keys;
  VIDU_TRY(gin_entry_keys_into(value, ops, cancel, keys));
  return keys;
}

Result<void, SqlError> gin_entry_keys_into(const Value& value, std::uint8_t ops, const CancelToken* cancel,
                                           std::vector<std::string>& keys) {
  InterruptContext ctx{cancel, 0};
  InterruptContext* c = cancel ? &ctx : nullptr;
  keys.clear();
  if (c) VIDU_TRY(c->poll());
  if (value.is_null()) return {};
  // Stored JSONB gives jsonb_path_ops keys without being decoded.
  const bool direct = ops == 1 && value.is(ValueTag::Jsonb) && VIDU_TRY(gin_keys_walk_a_jsonb(value.as_bytes(), keys, c));
  if (!direct) {
    // A direct walk that gives up may already have appended keys; they must go before the decoded
    // document is walked.
    keys.clear();
    const JsonValue doc = VIDU_TRY(value_as_json(value, c));
    if (ops == 1) {
      VIDU_TRY(gin_keys_walk_a(doc, 0, keys, c));
    } else {
      VIDU_TRY(gin_keys_walk_b(doc, keys, c));
    }
  }
  // std::string compares through char_traits<char>, which orders bytes as unsigned.
  if (keys.size() <= 20) {
    // Insertion sort for short lists: each key moves left by swaps until its left neighbour is not
    // greater.
    for (std::size_t i = 1; i < keys.size(); ++i)
      for (std::size_t j = i; j > 0 && keys[j] < keys[j - 1]; --j) std::swap(keys[j], keys[j - 1]);
  } else {
    std::sort(keys.begin(), keys.end());
  }
  // `std::unique` drops only adjacent repeats, so it needs the sort above.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (c) VIDU_TRY(c->poll());
  return {};
}

}  // namespace viduvurar::sql
