// JsonbContainsProbe: the constant side of `stored @> constant` read once,
// for a scan that tests many stored JSONB items against the same constant.
//
// `prepare` reads the constant's headers into a tree of nodes (children of a
// node contiguous, members in stored order with their keys); it gives none
// for a constant that is not a well-formed item, has a key that is not a
// string, or nests deeper than kMaxDepth (the walk recurses once per level
// of the constant, never per level of the container).
//
// `contains(container, ctx)` answers exactly what
// jsonb_bytes_contains(container, constant, ctx) answers, result or error:
// - with a token in the context it is that call (it polls);
// - otherwise a recursive walk of the same rules and the same candidate
//   order (members found by the first equal key, array elements tried in
//   order) reads the container's headers; at the first header it cannot
//   read, or a key that is not a string, it hands the whole question to
//   jsonb_bytes_contains, which names the failure. A walk that reads no bad
//   header has read at least what jsonb_bytes_contains reads, so that call
//   would have met none either and given the same answer.
// Nothing is allocated per call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/interrupt.hpp"
#include "sql/json/jsonb.hpp"

namespace viduvurar::sql {

class JsonbContainsProbe {
 public:
  static constexpr int kMaxDepth = 32;
  // Containers of the constant with more children than this are answered
  // by jsonb_bytes_contains, whose searches do not grow with the product of
  // the two sizes.
  static constexpr std::uint32_t kMaxWalkedChildren = 32;

  static std::optional<JsonbContainsProbe> prepare(std::string_view contained);

  Result<bool, SqlError> contains(std::string_view container, InterruptContext* ctx = nullptr) const;

 private:
  // Offsets into bytes_ (never views: the string may move with the probe).
  struct Node {
    JsonbType type;
    std::uint32_t item_off, item_len;  // the full encoding: header and payload
    std::uint32_t payload_len;
    std::uint32_t key_off, key_len;    // of the member that holds it (object children)
    std::uint32_t first = 0, count = 0;  // children: nodes_[first, first + count)
  };
  enum class Answer : std::uint8_t { False, True, Unsure };
  struct Item {
    std::string_view bytes;
    JsonbHeader h;
  };

  bool read_children(std::uint32_t index, int depth);
  Answer start(const Item& c, const Node& d) const;
  static Answer first_member(std::string_view payload, std::string_view key, Item& out);
  Answer object_walk(const Item& c, const Node& d) const;
  Answer array_walk(const Item& c, const Node& d) const;
  std::string_view item_bytes(const Node& n) const { return std::string_view(bytes_).substr(n.item_off, n.item_len); }
  std::string_view key_of(const Node& n) const { return std::string_view(bytes_).substr(n.key_off, n.key_len); }

  std::string bytes_;
  std::vector<Node> nodes_;  // nodes_[0] is the constant
};

}  // namespace viduvurar::sql
