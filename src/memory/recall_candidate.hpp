// RecallCandidate: one atom between candidate search and ranking, with the
// signals fusion reads (distance, keyword score, creation time, importance)
// and the contents the hit it becomes takes over without copying.
//
// Its kind, text and payload may be decrypted plaintext: they are zeroed
// (whole buffers; the text's heap buffer by its allocator) when the
// candidate is released, and a hit made from it
// (`candidate_to_hit`) carries the same buffers and zeroes them in turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "memory/atom_rows.hpp"
#include "memory/secret_text.hpp"
#include "sql/json/document.hpp"

namespace viduvurar::memory {

struct RecallCandidate {
  std::int64_t id = 0;
  std::string kind;
  SecretText text;
  sql::JsonValue payload;
  float importance = 0.0f;
  float confidence = 0.0f;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  std::optional<float> distance;  // the region metric's distance to the query vector
  float keyword = 0.0f;           // BM25; 0 until scored
  bool immutable = false;

  RecallCandidate() = default;
  RecallCandidate(RecallCandidate&&) noexcept = default;
  RecallCandidate& operator=(RecallCandidate&&) noexcept = default;
  ~RecallCandidate() {
    wipe_before_release(text);
    wipe(kind);
    wipe_json(payload);
  }
};

using RecallCandidates = std::vector<RecallCandidate>;

// The hit a ranked candidate becomes: its contents moved over, `relevance`
// set, the keyword score dropped, no graph depth.
inline AtomHit candidate_to_hit(RecallCandidate&& c, float relevance) {
  AtomHit hit;
  hit.id = c.id;
  hit.kind = std::move(c.kind);
  hit.text = std::move(c.text);
  hit.payload = std::move(c.payload);
  hit.relevance = relevance;
  hit.distance = c.distance;
  hit.importance = c.importance;
  hit.confidence = c.confidence;
  hit.created_at = c.created_at;
  hit.expires_at = c.expires_at;
  hit.immutable = c.immutable;
  return hit;
}

}  // namespace viduvurar::memory
