// The records of the memory store's writes and reads: what a caller hands
// in to store an atom (NewAtom), the non-semantic fetch request
// (FetchQuery), the outcome of a keyed write (RememberOutcome), the kind
// summary page, and the edge kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/json/document.hpp"

namespace viduvurar::memory {

// One atom to store. The payload is stored as JSONB; `importance` goes to
// the column `score`.
struct NewAtom {
  std::string kind;
  std::string text;
  std::optional<std::vector<float>> embedding;  // when given, the embedder is not called
  sql::JsonValue payload;                       // JSON null by default
  float importance = 0.0f;
  float confidence = 1.0f;
  std::optional<std::int64_t> created_at;  // microseconds; absent: the time of the write
  std::optional<std::int64_t> expires_at;  // absent: never expires
  bool immutable = false;

  static NewAtom make(std::string kind, std::string text) {
    NewAtom a;
    a.kind = std::move(kind);
    a.text = std::move(text);
    return a;
  }
};

// A page of live atoms of one region in ascending id order: the first
// `limit` matches, or with `newest` the last `limit` (still ascending).
struct FetchQuery {
  std::optional<std::string> kind;
  std::optional<sql::JsonValue> payload_filter;  // JSONB @> containment
  std::uint64_t limit = 100;
  bool newest = false;
  std::optional<std::int64_t> after_id;
  std::optional<std::int64_t> created_from;    // created_at >= it
  std::optional<std::int64_t> created_before;  // created_at < it
};

// An atom ranked by a number of its payload (top_by_payload_number).
struct RankedAtom {
  std::int64_t id = 0;
  std::string text;
  double number = 0.0;
};

// A keyed write's outcome: the atom id, and whether this call created it.
struct RememberOutcome {
  std::int64_t id = 0;
  bool inserted = false;
  bool operator==(const RememberOutcome&) const = default;
};

// One kind of a summary page.
struct KindSummary {
  std::string kind;
  std::uint64_t count = 0;
  std::int64_t earliest = 0;
  std::int64_t latest = 0;
  float avg_importance = 0.0f;
  float avg_confidence = 0.0f;
};

struct SummaryPage {
  std::vector<KindSummary> kinds;           // ascending by kind (byte order)
  std::optional<std::string> next_after_kind;  // present when more kinds follow
  std::uint64_t total = 0;                  // every counted atom, whatever the page
};

// The typed links between atoms, stored under their names in memory_edges.kind.
enum class EdgeKind : std::uint8_t {
  Causes,
  Contradicts,
  Refines,
  Precedes,
  Supersedes,
  DerivedFrom,
  DependsOn,
  SimilarTo,
};

constexpr std::string_view edge_kind_name(EdgeKind k) noexcept {
  switch (k) {
    case EdgeKind::Causes: return "causes";
    case EdgeKind::Contradicts: return "contradicts";
    case EdgeKind::Refines: return "refines";
    case EdgeKind::Precedes: return "precedes";
    case EdgeKind::Supersedes: return "supersedes";
    case EdgeKind::DerivedFrom: return "derived_from";
    case EdgeKind::DependsOn: return "depends_on";
    case EdgeKind::SimilarTo: return "similar_to";
  }
  return "causes";
}

constexpr std::optional<EdgeKind> edge_kind_from_name(std::string_view name) noexcept {
  for (int i = 0; i <= static_cast<int>(EdgeKind::SimilarTo); ++i) {
    const auto k = static_cast<EdgeKind>(i);
    if (edge_kind_name(k) == name) return k;
  }
  return std::nullopt;
}

}  // namespace viduvurar::memory
