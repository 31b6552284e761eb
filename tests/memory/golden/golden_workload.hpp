// The memory store's golden set: a database written once by
// tests/tools/write_memory_golden (committed in tests/memory/golden/files)
// and read by every later build (test_golden.cpp). It pins the schema, the
// sealed atom framing and key wrapping, and the idempotency digests with
// their labels: a build that changes any of them cannot read the set or
// computes other digests.
//
// Regions "notes" (plain) and "vault" (encrypted), both of the mock
// embedder of dimension 4 (cosine); in each, the atoms of kGoldenAtoms in
// order (the keyed one bound to kGoldenKey), then a fourth atom derived from
// the first (one "derived_from" edge): ids 1-4 in notes, 5-8 in vault.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "memory/atoms.hpp"
#include "sql/json/parse.hpp"

namespace viduvurar::memory::golden {

inline constexpr std::string_view kGoldenPassphrase = "golden memory";
inline constexpr std::string_view kGoldenDataName = "golden.db";
inline constexpr std::string_view kGoldenKey = "golden-key-1";

struct GoldenAtom {
  const char* kind;
  const char* text;
  const char* payload;
  float importance;
  float confidence;
  std::int64_t created_at;
  std::optional<std::int64_t> expires_at;
  bool immutable;
  bool keyed;
};

inline constexpr GoldenAtom kGoldenAtoms[] = {
    {"fact", "the sky is blue", R"({"n":1,"tags":["a","b"]})", 0.5f, 0.75f, 1700000000000000, std::nullopt, false,
     false},
    {"note", "\xc3\xbc" "n" "\xc3\xaf" "code text \xe2\x9c\x93", "null", 0.0f, 1.0f, 1700000000000001, 4102444800000000, true,
     false},
    {"fact", "keyed atom", R"({"k":true,"x":-2.25})", 1.0f, 0.25f, 1700000000000002, std::nullopt, false, true},
};

inline NewAtom golden_new_atom(const GoldenAtom& g) {
  NewAtom a = NewAtom::make(g.kind, g.text);
  a.payload = sql::parse_json(g.payload).value();
  a.importance = g.importance;
  a.confidence = g.confidence;
  a.created_at = g.created_at;
  a.expires_at = g.expires_at;
  a.immutable = g.immutable;
  return a;
}

}  // namespace viduvurar::memory::golden
