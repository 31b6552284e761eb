// MemError: the one error of the memory store, and EmbedError, the failure
// of an embedder or reranker.
//
// MemError is a tagged value; the tag numbers are fixed (the Python
// translator and the MCP server switch on them):
//
//   0 Sql                  SqlError                 its own text
//   1 Embedding            EmbedError               "embedding operation interrupted" /
//                                                   "embedding backend error: {}"
//   2 Storage              StorageError             its own text
//   3 Io                   IoError                  the operating system's text
//   4 RegionForgotten      name                     "region '{}' has been forgotten: ..."
//   5 RegionNotFound       name                     "region '{}' not found (call create_region first)"
//   6 RegionNotAttached    name                     "region '{}' exists but is not attached ..."
//   7 LinkCycle            src, dst                 "link {}->{} would create a cycle"
//   8 AtomNotLive          atom, name               "atom {} is not live in region '{}'"
//   9 AtomNotLiveMutable   atom, name               "atom {} is not live and mutable in region '{}'"
//  10 IdempotencyConflict  bound atom               "idempotency key is already bound to atom {} ..."
//  11 DimMismatch          name, stored, embedder   "region '{}' exists with dim {}, embedder has dim {}"
//  12 MetricMismatch       name, stored, embedder   "region '{}' exists with metric {}, embedder has {}"
//  13 ModelMismatch        name, stored, requested  (six places, see message())
//  14 ReadLimitExceeded    item, per item, remains  "memory read limit exceeded: ..."
//  15 WorkLimitExceeded    limit, label             "{label} exceeds the work limit of {limit}"
//  16 Message              text                     the text alone
//
// Conversions: an SqlError wrapping the storage error ReadBudgetExceeded
// becomes ReadLimitExceeded with its three numbers; every other SqlError is
// Sql unchanged; a StorageError is Storage. A cancellation the memory store
// sees itself is Storage(Interrupted) (`interrupted()`).
//
// Python exception kinds (`error_kind`): Sql and Storage by their own
// tables; Embedding and Io operational; RegionForgotten encryption;
// RegionNotFound and RegionNotAttached programming; LinkCycle integrity;
// every other tag data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/error_kind.hpp"
#include "sql/error.hpp"
#include "storage/error.hpp"

namespace viduvurar::memory {

// The failure of an Embedder or Reranker operation: it saw its token
// tripped (Cancelled), or its backend failed with a message.
class EmbedError {
 public:
  static EmbedError cancelled() { return EmbedError(true, {}); }
  static EmbedError backend(std::string message) { return EmbedError(false, std::move(message)); }

  bool is_cancelled() const noexcept { return cancelled_; }
  const std::string& backend_message() const noexcept { return message_; }
  // "embedding operation interrupted" or "embedding backend error: {}".
  std::string message() const;

 private:
  EmbedError(bool cancelled, std::string message) : cancelled_(cancelled), message_(std::move(message)) {}
  bool cancelled_;
  std::string message_;
};

class MemError {
 public:
  enum class Kind : std::uint16_t {
    Sql = 0,
    Embedding = 1,
    Storage = 2,
    Io = 3,
    RegionForgotten = 4,
    RegionNotFound = 5,
    RegionNotAttached = 6,
    LinkCycle = 7,
    AtomNotLive = 8,
    AtomNotLiveMutable = 9,
    IdempotencyConflict = 10,
    DimMismatch = 11,
    MetricMismatch = 12,
    ModelMismatch = 13,
    ReadLimitExceeded = 14,
    WorkLimitExceeded = 15,
    Message = 16,
  };

  // The converted SQL error (see the header comment).
  MemError(sql::SqlError error);             // NOLINT(google-explicit-constructor)
  MemError(storage::StorageError error);     // NOLINT(google-explicit-constructor)
  MemError(EmbedError error);                // NOLINT(google-explicit-constructor)

  static MemError io(storage::IoError error);
  static MemError interrupted() { return MemError(storage::StorageError::interrupted()); }
  static MemError region_forgotten(std::string name) { return named(Kind::RegionForgotten, std::move(name)); }
  static MemError region_not_found(std::string name) { return named(Kind::RegionNotFound, std::move(name)); }
  static MemError region_not_attached(std::string name) { return named(Kind::RegionNotAttached, std::move(name)); }
  static MemError link_cycle(std::int64_t src, std::int64_t dst);
  static MemError atom_not_live(std::int64_t atom, std::string region);
  static MemError atom_not_live_mutable(std::int64_t atom, std::string region);
  static MemError idempotency_conflict(std::int64_t bound_atom);
  static MemError dim_mismatch(std::string region, std::uint16_t stored, std::uint64_t embedder);
  static MemError metric_mismatch(std::string region, std::string stored, std::string embedder);
  static MemError model_mismatch(std::string region, std::string stored, std::string requested);
  static MemError read_limit_exceeded(std::uint64_t item, std::uint64_t per_item, std::uint64_t remaining);
  static MemError work_limit_exceeded(std::uint64_t limit, const char* label);
  static MemError message(std::string text);
  template <class... A>
  static MemError msg(fmt::format_string<A...> text, A&&... args) {
    return message(fmt::format(text, std::forward<A>(args)...));
  }
  // The two messages of the MMR stage's size arithmetic.
  static MemError mmr_similarity_overflow() { return message("MMR similarity work overflow"); }
  static MemError mmr_candidate_overflow() { return message("MMR candidate-vector size overflow"); }

  Kind kind() const noexcept { return kind_; }
  std::uint16_t tag() const noexcept { return static_cast<std::uint16_t>(kind_); }
  bool is(Kind k) const noexcept { return kind_ == k; }
  // Storage(Interrupted), or an Sql error that wraps it.
  bool is_interrupted() const noexcept;

  // Inner errors; null unless the tag carries them.
  const sql::SqlError* sql_error() const noexcept { return std::get_if<sql::SqlError>(&inner_); }
  const storage::StorageError* storage_error() const noexcept;
  const EmbedError* embed_error() const noexcept { return std::get_if<EmbedError>(&inner_); }
  const storage::IoError* io_error() const noexcept { return std::get_if<storage::IoError>(&inner_); }

  // Fields: the region name (tags 4-6, 8, 9, 11-13), the text of Message,
  // the atom ids (7-10), the numbers (11, 14, 15).
  const std::string& text() const noexcept { return text_; }
  const std::string& text2() const noexcept { return text2_; }
  const std::string& text3() const noexcept { return text3_; }
  std::int64_t id1() const noexcept { return id1_; }
  std::int64_t id2() const noexcept { return id2_; }
  std::uint64_t number(int i) const noexcept { return numbers_[i]; }

  // The display text.
  std::string message() const;

 private:
  explicit MemError(Kind k) : kind_(k) {}
  static MemError named(Kind k, std::string name) {
    MemError e(k);
    e.text_ = std::move(name);
    return e;
  }

  Kind kind_;
  std::variant<std::monostate, sql::SqlError, EmbedError, storage::StorageError, storage::IoError> inner_;
  std::string text_;
  std::string text2_;
  std::string text3_;
  std::int64_t id1_ = 0;
  std::int64_t id2_ = 0;
  std::uint64_t numbers_[3] = {0, 0, 0};
  const char* label_ = "";
};

// The Python exception kind of a memory error.
ErrorKind error_kind(const MemError& error);

// A JSON parser's message without its leading "invalid JSON: ", for the
// memory store's own messages that name the payload first.
inline std::string_view strip_json_prefix(std::string_view message) {
  constexpr std::string_view kPrefix = "invalid JSON: ";
  if (message.starts_with(kPrefix)) message.remove_prefix(kPrefix.size());
  return message;
}

}  // namespace viduvurar::memory

template <>
struct fmt::formatter<viduvurar::memory::MemError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const viduvurar::memory::MemError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
