/*
 * Builds the memory store's tagged error values and turns them back into display text and an
 * exception kind. Each constructor or factory sets the tag together with the fields that tag uses:
 * either a wrapped lower-layer error in the variant, or names, ids and numbers in plain members.
 * message() and error_kind() then switch on the tag alone and read those fields unchecked, so a
 * tag and its payload must be set as a pair. Fields a tag does not use keep their empty or zero
 * defaults.
 */
#include "memory/error.hpp"

namespace viduvurar::memory {

std::string EmbedError::message() const {
  if (cancelled_) return "embedding operation interrupted";
  return fmt::format("embedding backend error: {}", message_);
}

// The tag starts as Sql and changes only if the wrapped storage error is an exhausted read budget.
// In that case the variant stays empty, so sql_error() and storage_error() both return null and
// only the three numbers survive.
MemError::MemError(sql::SqlError error) : kind_(Kind::Sql) {
  // Points into `error`, so its numbers must be read before `error` is moved from.
  const storage::StorageError* inner = error.storage_error();
  if (error.is(sql::SqlError::Kind::Storage) && inner && inner->is(storage::StorageError::Kind::ReadBudgetExceeded)) {
    kind_ = Kind::ReadLimitExceeded;
    numbers_[0] = inner->number();
    numbers_[1] = inner->number2();
    numbers_[2] = inner->number3();
    return;
  }
  inner_ = std::move(error);
}

MemError::MemError(storage::StorageError error) : kind_(Kind::Storage), inner_(std::move(error)) {}

MemError::MemError(EmbedError error) : kind_(Kind::Embedding), inner_(std::move(error)) {}

// Goes through the private tag constructor because IoError has no converting constructor of its
// own.
MemError MemError::io(storage::IoError error) {
  MemError e(Kind::Io);
  e.inner_ = std::move(error);
  return e;
}

MemError MemError::link_cycle(std::int64_t src, std::int64_t dst) {
  MemError e(Kind::LinkCycle);
  e.id1_ = src;
  e.id2_ = dst;
  return e;
}

MemError MemError::atom_not_live(std::int64_t atom, std::string region) {
  MemError e = named(Kind::AtomNotLive, std::move(region));
  e.id1_ = atom;
  return e;
}

MemError MemError::atom_not_live_mutable(std::int64_t atom, std::string region) {
  MemError e = named(Kind::AtomNotLiveMutable, std::move(region));
  e.id1_ = atom;
  return e;
}

MemError MemError::idempotency_conflict(std::int64_t bound_atom) {
  MemError e(Kind::IdempotencyConflict);
  e.id1_ = bound_atom;
  return e;
}

// The stored dimension goes in slot 0 and the embedder's in slot 1, the order message() prints
// them: ("notes", 384, 768) gives "region 'notes' exists with dim 384, embedder has dim 768".
MemError MemError::dim_mismatch(std::string region, std::uint16_t stored, std::uint64_t embedder) {
  MemError e = named(Kind::DimMismatch, std::move(region));
  e.numbers_[0] = stored;
  e.numbers_[1] = embedder;
  return e;
}

MemError MemError::metric_mismatch(std::string region, std::string stored, std::string embedder) {
  MemError e = named(Kind::MetricMismatch, std::move(region));
  e.text2_ = std::move(stored);
  e.text3_ = std::move(embedder);
  return e;
}

MemError MemError::model_mismatch(std::string region, std::string stored, std::string requested) {
  MemError e = named(Kind::ModelMismatch, std::move(region));
  e.text2_ = std::move(stored);
  e.text3_ = std::move(requested);
  return e;
}

MemError MemError::read_limit_exceeded(std::uint64_t item, std::uint64_t per_item, std::uint64_t remaining) {
  MemError e(Kind::ReadLimitExceeded);
  e.numbers_[0] = item;
  e.numbers_[1] = per_item;
  e.numbers_[2] = remaining;
  return e;
}

MemError MemError::work_limit_exceeded(std::uint64_t limit, const char* label) {
  MemError e(Kind::WorkLimitExceeded);
  e.numbers_[0] = limit;
  // Only the pointer is kept, so the label must outlive this error and its copies; a string
  // literal does.
  e.label_ = label;
  return e;
}

MemError MemError::message(std::string text) { return named(Kind::Message, std::move(text)); }

// A non-null result does not imply the Storage tag, since an Sql error exposes the storage error
// it wraps.
const storage::StorageError* MemError::storage_error() const noexcept {
  if (const auto* s = std::get_if<storage::StorageError>(&inner_)) return s;
  if (const auto* q = std::get_if<sql::SqlError>(&inner_)) return q->storage_error();
  return nullptr;
}

// A cancelled EmbedError yields false here, because storage_error() does not look inside it;
// embed_error() reveals that case.
bool MemError::is_interrupted() const noexcept {
  const storage::StorageError* s = storage_error();
  return s && s->is(storage::StorageError::Kind::Interrupted);
}

std::string MemError::message() const {
  switch (kind_) {
    // std::get throws if the variant holds another type, so this relies on the constructors
    // pairing tag and payload.
    case Kind::Sql: return std::get<sql::SqlError>(inner_).message();
    case Kind::Embedding: return std::get<EmbedError>(inner_).message();
    case Kind::Storage: return std::get<storage::StorageError>(inner_).message();
    case Kind::Io: return std::get<storage::IoError>(inner_).message();
    case Kind::RegionForgotten:
      return fmt::format("region '{}' has been forgotten: its content key was cryptographically erased", text_);
    case Kind::RegionNotFound: return fmt::format("region '{}' not found (call create_region first)", text_);
    case Kind::RegionNotAttached:
      return fmt::format(
          "region '{}' exists but is not attached to an embedder in this engine (call attach_existing_region "
          "first)",
          text_);
    case Kind::LinkCycle: return fmt::format("link {}->{} would create a cycle", id1_, id2_);
    case Kind::AtomNotLive: return fmt::format("atom {} is not live in region '{}'", id1_, text_);
    case Kind::AtomNotLiveMutable: return fmt::format("atom {} is not live and mutable in region '{}'", id1_, text_);
    case Kind::IdempotencyConflict:
      return fmt::format("idempotency key is already bound to atom {} with a different request", id1_);
    case Kind::DimMismatch:
      return fmt::format("region '{}' exists with dim {}, embedder has dim {}", text_, numbers_[0], numbers_[1]);
    case Kind::MetricMismatch:
      return fmt::format("region '{}' exists with metric {}, embedder has {}", text_, text2_, text3_);
    case Kind::ModelMismatch:
      // Numbered placeholders let three arguments fill six places; 1 is the stored model, 2 the
      // requested one.
      return fmt::format(
          "region '{0}' exists for model '{1}', requested '{2}'; if its vectors really came from '{2}' and only "
          "the label is wrong, call reclassify_region, and if they came from '{1}' and you want '{2}', call "
          "reembed_region",
          text_, text2_, text3_);
    case Kind::ReadLimitExceeded:
      return fmt::format(
          "memory read limit exceeded: item is {} bytes, per-item limit is {} bytes, {} bytes remain", numbers_[0],
          numbers_[1], numbers_[2]);
    case Kind::WorkLimitExceeded: return fmt::format("{} exceeds the work limit of {}", label_, numbers_[0]);
    case Kind::Message: return text_;
  }
  // Reached only if the tag is none of the listed enumerators.
  return text_;
}

ErrorKind error_kind(const MemError& error) {
  using K = MemError::Kind;
  switch (error.kind()) {
    // The dereference is sound because the Sql tag is kept only when the SqlError was stored; a
    // converted read-budget error carries ReadLimitExceeded and takes the default branch.
    case K::Sql: return sql::error_kind(*error.sql_error());
    case K::Storage: return storage::error_kind(*error.storage_error());
    case K::Embedding:
    case K::Io: return ErrorKind::Operational;
    case K::RegionForgotten: return ErrorKind::Encryption;
    case K::RegionNotFound:
    case K::RegionNotAttached: return ErrorKind::Programming;
    case K::LinkCycle: return ErrorKind::Integrity;
    // A newly added tag falls in here silently, so give it its own case if it is not a data error.
    default: return ErrorKind::Data;
  }
}

}  // namespace viduvurar::memory
