// Update atom payload: a live, mutable atom's payload replaced, in place on a
// plaintext region, re-sealed under the atom's own key on an encrypted one.
#include "memory/engine.hpp"
#include "memory/erasure.hpp"
#include "memory/sealed_atom.hpp"
#include "memory/writes.hpp"
#include "sql/json/parse.hpp"
#include "sql/types/text_util.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/crypto/sealed_blob.hpp"

namespace viduvurar::memory {

namespace {

// Shared by both kinds of region. A stored payload that does not parse stops the update with an
// error naming the atom, rather than being overwritten.
Result<sql::JsonValue, MemError> parse_stored(std::int64_t atom_id, std::string_view text) {
  auto parsed = sql::parse_json(text);
  if (!parsed.ok()) {
    return Err{MemError::msg("atom {} payload is invalid JSON: {}", atom_id, strip_json_prefix(parsed.error().message()))};
  }
  return std::move(parsed).value();
}

}  // namespace

// Answers true when the payload was written and false when the stored one is already equal, in
// which case the row is left alone. Anything that keeps the atom from being changed is an error,
// not false.
Result<bool, MemError> MemoryEngine::update_atom_payload(std::string_view region, std::int64_t atom_id,
                                                         const sql::JsonValue& payload) {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  const std::string name = lower_name(region);
  const AttachedRegion handle = VIDU_TRY(attached_region(name));
  const std::int64_t now = now_micros();
  // A missing, expired or immutable atom, or one whose key is not usable, gives this same error,
  // so the caller cannot tell these cases apart.
  const auto not_live = [&] { return Err{MemError::atom_not_live_mutable(atom_id, name)}; };
  const sql::Value live[] = {sql::Value::integer(atom_id), sql::Value::integer(handle.region_id),
                             sql::Value::timestamp(now)};
  // Its $1 to $3 match the live array. The UPDATE statements repeat the condition with numbers
  // shifted by one, because their $1 is the new value; a change to the rule must be made in all of
  // them.
  const std::string live_filter =
      "WHERE id = $1 AND region_id = $2 AND immutable = 0 AND (expires_at IS NULL OR expires_at > $3)";

  if (!handle.encrypted()) {
    VIDU_TRY(check_jsonb_integers(payload, "payload"));
    const std::string text = render_payload(payload);
    OperationGuard guard(database_);
    // The connection and the region use are declared outside the lambda so that they outlive it
    // and are let go in a set order below, after the error has been looked at.
    ConnectionPtr c;
    std::optional<storage::RegionUseGuard> use;
    Result<bool, MemError> updated = [&]() -> Result<bool, MemError> {
      c = VIDU_TRY(open_connection(database_));
      VIDU_TRY(validate_region(*c, handle, name, false));
      // The region use is taken before the operation guard is released, so there is no moment at
      // which this call holds neither of them.
      use.emplace(database_->acquire_region_use(static_cast<std::uint64_t>(handle.region_id)));
      guard.release();
      VIDU_TRY(check_cancel(token));
      // One memory-store writer at a time: a concurrent remember would
      // otherwise meet this transaction at the single-writer flag.
      MemoryWriteGuard write(*database_);
      VIDU_TRY(begin(*c));
      Result<bool, MemError> changed = [&]() -> Result<bool, MemError> {
        // Read inside the transaction, so the comparison and the UPDATE work on the same row.
        QueryResult rows = VIDU_TRY(
            query(*c, fmt::format("SELECT CAST(payload AS TEXT) FROM {} {}", handle.table(), live_filter), live));
        if (rows.rows.empty()) return not_live();
        const std::string stored = VIDU_TRY(expect_text(rows.rows[0].at(0)));
        const sql::JsonValue current = VIDU_TRY(parse_stored(atom_id, stored));
        // Parsed values are compared, not text, so a difference in spacing alone writes nothing.
        // The false still passes through the commit below, which then has no change to store.
        if (sql::json_value_eq(current, payload)) return false;
        const sql::Value params[] = {sql::Value::text(text), sql::Value::integer(atom_id),
                                     sql::Value::integer(handle.region_id), sql::Value::timestamp(now)};
        const std::uint64_t n = VIDU_TRY(execute(
            *c,
            fmt::format("UPDATE {} SET payload = CAST($1 AS JSONB) WHERE id = $2 AND region_id = $3 AND immutable = 0 "
                        "AND (expires_at IS NULL OR expires_at > $4)",
                        handle.table()),
            params));
        if (n == 0) return not_live();
        return true;
      }();
      if (!changed.ok()) {
        rollback_quietly(*c);
        return changed;
      }
      VIDU_TRY(commit_or_rollback(*c));
      return changed;
    }();
    if (!updated.ok()) detach_if_vanished(name, handle.region_id, updated.error(), guard);
    use.reset();
    c.reset();
    // Needed for the exits that come before the release inside the lambda, such as a connection
    // that does not open.
    guard.release();
    return updated;
  }

  // Unlike the plaintext path, the operation guard is held until after the commit, because
  // discarding the index segment and deferring the cached entry both use it.
  OperationGuard guard(database_);
  ConnectionPtr c;
  Result<bool, MemError> updated = [&]() -> Result<bool, MemError> {
    c = VIDU_TRY(open_connection(database_));
    VIDU_TRY(validate_region(*c, handle, name, false));
    VIDU_TRY(check_cancel(token));
    SecretText text;
    {
      std::string rendered = render_payload(payload);
      text.assign(rendered);
      wipe(rendered);
    }
    QueryResult rows = VIDU_TRY(
        query(*c, fmt::format("SELECT sealed, key_slot, key_gen FROM {} {}", handle.table(), live_filter), live));
    if (rows.rows.empty()) return not_live();
    const std::vector<sql::Value>& row = rows.rows[0];
    // Kept as the identity of the key the new bytes are sealed under, and compared with the row
    // again inside the transaction.
    const AtomKeyRef ref = VIDU_TRY(decode_atom_key_ref(atom_id, row.at(1), row.at(2)));
    const KeyEntry key = VIDU_TRY(load_atom_key(*database_, atom_id, row.at(1), row.at(2)));
    if (!key.usable) return not_live();
    auto atom_key = storage::unwrap_key32(*handle.content_key->atom_wrap_key, key.wrapped);
    if (!atom_key.ok()) return Err{MemError(std::move(atom_key).error())};
    storage::ContentKeys keys = storage::derive_rck_subkeys(*atom_key);
    atom_key->clear();
    // Wipes the subkeys on every way out of the lambda, including the early returns hidden in
    // VIDU_TRY.
    struct KeysWipe {
      storage::ContentKeys& k;
      ~KeysWipe() { storage::zeroize_key64(k); }
    } keys_wipe{keys};
    const std::span<const std::uint8_t> blob = VIDU_TRY(expect_blob(row.at(0)));
    auto opened = storage::open_sealed(keys, static_cast<std::uint64_t>(atom_id), blob);
    if (!opened.ok()) return Err{MemError(std::move(opened).error())};
    const SecretByteVector plaintext(opened->begin(), opened->end());
    // The whole capacity is cleared, not just the size, so spare bytes of the buffer are covered
    // as well.
    secure_zero(opened->data(), opened->capacity());
    const SealedAtomView view = VIDU_TRY(decode_sealed_atom(plaintext));
    if (!sql::is_valid_utf8(view.text)) return Err{MemError::message("sealed text is not valid UTF-8")};
    if (!sql::is_valid_utf8(view.payload)) return Err{MemError::message("sealed payload is not valid UTF-8")};
    sql::JsonValue current = VIDU_TRY(parse_stored(atom_id, view.payload));
    // The answer is stored first so that the parsed payload can be wiped before either outcome
    // returns.
    const bool same = sql::json_value_eq(current, payload);
    wipe_json(current);
    if (same) return false;
    VIDU_TRY(check_sealable("payload", text.size()));
    const std::vector<float> vector = sealed_vector(view);
    std::vector<std::uint8_t> resealed;
    {
      // The vector and the text are carried over from the opened atom; only the payload is new.
      // The same atom id goes into open_sealed and seal, as the id is part of what a later open
      // has to match.
      const SecretByteVector fresh = encode_sealed_atom(vector, view.text, text);
      resealed = storage::seal(keys, static_cast<std::uint64_t>(atom_id), fresh);
    }
    VIDU_TRY(check_cancel(token));
    // Raised before the transaction begins, so a rollback further down does not bring the old
    // epoch back.
    database_->sealed_epoch().fetch_add(1, std::memory_order_acq_rel);
    VIDU_TRY(discard_sealed_ann_segment(*database_, *c, handle.region_id, handle.table(), guard));

    // Taken only now, so that other memory writers do not wait while this call unwraps keys, opens
    // and seals.
    MemoryWriteGuard write(*database_);
    VIDU_TRY(begin(*c));
    Result<void, MemError> stored = [&]() -> Result<void, MemError> {
      // The row was first read outside the transaction and may have changed since. The update goes
      // on only if the atom is still live, its slot and generation are unchanged and the slot is
      // still usable. Bytes sealed under slot 7, generation 3 are not stored in a row that now
      // names generation 4, whose key could not open them.
      QueryResult again = VIDU_TRY(
          query(*c, fmt::format("SELECT key_slot, key_gen FROM {} {}", handle.table(), live_filter), live));
      if (again.rows.empty()) return not_live();
      const AtomKeyRef now_ref = VIDU_TRY(decode_atom_key_ref(atom_id, again.rows[0].at(0), again.rows[0].at(1)));
      if (now_ref.slot != ref.slot || now_ref.generation != ref.generation) return not_live();
      const std::vector<bool> usable = VIDU_TRY(read_atom_key_slots(*database_, {&now_ref, 1}));
      if (usable.empty() || !usable[0]) return not_live();
      const sql::Value params[] = {sql::Value::blob(resealed), sql::Value::integer(atom_id),
                                   sql::Value::integer(handle.region_id), sql::Value::timestamp(now)};
      const std::uint64_t n = VIDU_TRY(execute(
          *c,
          fmt::format("UPDATE {} SET sealed = $1 WHERE id = $2 AND region_id = $3 AND immutable = 0 AND (expires_at "
                      "IS NULL OR expires_at > $4)",
                      handle.table()),
          params));
      if (n == 0) return not_live();
      return {};
    }();
    if (!stored.ok()) {
      rollback_quietly(*c);
      return Err{std::move(stored).error()};
    }
    VIDU_TRY(commit_or_rollback(*c));
    // The cached index entry is taken out only once the commit has succeeded, and the guard takes
    // over its ownership.
    guard.defer(std::shared_ptr<SealedAnnEntry>(handle.sealed_ann_cache->take()));
    return true;
  }();
  c.reset();
  if (!updated.ok()) detach_if_vanished(name, handle.region_id, updated.error(), guard);
  guard.release();
  return updated;
}

}  // namespace viduvurar::memory
