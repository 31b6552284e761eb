// RecallCandidate: one atom between candidate search and ranking, with the
// signals fusion reads (distance, keyword score, creation time, importance)
// and the contents the hit it becomes takes over without copying.
//
// Its kind, text and payload may be decrypted plaintext: they are zeroed
// (whole buffers; the text's heap buffer by its allocator) when the
// candidate is released, and a hit made from it
// (`candidate_to_hit`) carries the same buffers and zeroes them in turn.
//
// Stored cells. A plaintext pool's candidate may keep its row's text and
// payload cells as they were read (`stored`), moved from the row without a
// copy: ranking reads the text in place (`text_view`), and only a candidate
// that becomes a hit decodes them (`settle_candidate`, plaintext.hpp) into
// `text` and `payload`. The cells are zeroed when released like the
// buffers. A candidate with stored cells must be settled before
// `candidate_to_hit`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/panic.hpp"
#include "memory/atom_rows.hpp"
#include "memory/secret_text.hpp"
#include "sql/json/document.hpp"
#include "sql/types/value.hpp"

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

  // The row's text (TEXT or NULL) and payload cells, when kept undecoded.
  struct StoredCells {
    sql::Value text;
    sql::Value payload;
  };
  std::optional<StoredCells> stored;

  // The text ranking reads: the stored cell's bytes while there is one.
  std::string_view text_view() const noexcept {
    if (stored) return stored->text.is(sql::ValueTag::Text) ? stored->text.bytes_unchecked() : std::string_view();
    return std::string_view(text.data(), text.size());
  }

  RecallCandidate() = default;
  RecallCandidate(RecallCandidate&&) noexcept = default;
  RecallCandidate& operator=(RecallCandidate&&) noexcept = default;
  ~RecallCandidate() {
    wipe_before_release(text);
    wipe(kind);
    wipe_json(payload);
    if (stored) {
      stored->text.zero_unshared_bytes();
      stored->payload.zero_unshared_bytes();
    }
  }
};

using RecallCandidates = std::vector<RecallCandidate>;

// The hit a ranked candidate becomes: its contents moved over, `relevance`
// set, the keyword score dropped, no graph depth.
inline AtomHit candidate_to_hit(RecallCandidate&& c, float relevance) {
  VIDU_ASSERT(!c.stored, "a candidate becomes a hit settled");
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
