/*
 * Gives a verdict for each requested atom id, in the order asked. The engine's entry resolves the
 * region and, inside one read frame, sends the ids down one of two paths. Encrypted atoms have
 * their key slot record compared with the row and their sealed bytes opened, while plaintext atoms
 * can only be reported as present or missing. Both paths work in chunks with one row query each.
 * What is wrong with a single atom becomes its verdict; a failed query or a cancelled token ends
 * the call without partial results.
 */
#include "memory/verify.hpp"

#include <map>
#include <set>

#include "memory/atom_rows.hpp"
#include "memory/engine.hpp"
#include "memory/read_frame.hpp"
#include "memory/sealed_atom.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/crypto/sealed_blob.hpp"

namespace viduvurar::memory {

namespace {

// Bounds the IN list and the sealed bytes held at once: 10000 ids are handled as 4096, 4096 and
// 1808.
constexpr std::size_t kVerifyChunk = 4096;

// A row that exists but whose key reference does not decode, or whose sealed column is no blob,
// keeps usable false. Its other fields then stay at their defaults and are not read.
struct SealedRow {
  bool usable = false;
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;
  std::vector<std::uint8_t> sealed;
};

// Whether the sealed bytes open under the slot's wrapped key for the atom:
// (unwrapped, authentic). The plaintext and keys live only for this call.
std::pair<bool, bool> authenticate(const SecretKey32& atom_wrap_key, const storage::WrappedKey& wrapped,
                                   std::uint64_t atom_id, std::span<const std::uint8_t> sealed) {
  auto atom_key = storage::unwrap_key32(atom_wrap_key, wrapped);
  // The first flag separates a key that would not unwrap from bytes that would not open under it;
  // the caller reports it as aad_bound.
  if (!atom_key.ok()) return {false, false};
  storage::ContentKeys keys = storage::derive_rck_subkeys(*atom_key);
  atom_key->clear();
  auto opened = storage::open_sealed(keys, atom_id, sealed);
  // Cleared before the outcome is examined, so both returns below leave no subkeys behind.
  storage::zeroize_key64(keys);
  if (!opened.ok()) return {true, false};
  secure_zero(opened->data(), opened->capacity());
  return {true, true};
}

}  // namespace

Result<std::vector<AtomAttestation>, MemError> attest_sealed_atoms(storage::Database& db, Connection& c,
                                                                   std::int64_t region_id, std::string_view table,
                                                                   const SecretKey32& atom_wrap_key,
                                                                   std::span<const std::int64_t> ids,
                                                                   const CancelTokenRef& token) {
  std::vector<AtomAttestation> out;
  out.reserve(ids.size());
  const sql::Value param = sql::Value::integer(region_id);
  for (std::size_t start = 0; start < ids.size(); start += kVerifyChunk) {
    VIDU_TRY(check_cancel(token));
    const auto chunk = ids.subspan(start, std::min(kVerifyChunk, ids.size() - start));
    // There is no expiry condition, so an atom past its expires_at that is still stored gets a
    // real verdict and not Missing.
    QueryResult rows = VIDU_TRY(query(c,
                                      fmt::format("SELECT id, key_slot, sealed, key_gen FROM {} WHERE region_id = $1 "
                                                  "AND id IN ({})",
                                                  table, format_id_list(chunk)),
                                      {&param, 1}));
    std::map<std::int64_t, SealedRow> found;
    std::vector<std::uint32_t> slots;
    for (const auto& row : rows.rows) {
      VIDU_TRY(check_cancel(token));
      const std::int64_t id = VIDU_TRY(expect_integer(row.at(0)));
      SealedRow r;
      // A decoding error is not passed on. It marks this one row unusable, and the remaining atoms
      // are still checked.
      auto ref = decode_atom_key_ref(id, row.at(1), row.at(3));
      if (ref.ok() && row.at(2).is(sql::ValueTag::Blob)) {
        const std::string_view bytes = row.at(2).as_bytes();
        r = SealedRow{true, ref->slot, ref->generation, {bytes.begin(), bytes.end()}};
        slots.push_back(ref->slot);
      }
      // Unusable rows are entered too; otherwise a damaged atom would be reported as Missing
      // instead of Tampered.
      found.insert_or_assign(id, std::move(r));
    }
    std::map<std::uint32_t, Result<storage::SlotRecord, storage::StorageError>> records;
    bool store_missing = false;
    auto read = db.atom_store_read(slots);
    if (!read.ok()) {
      const storage::StorageError& e = read.error();
      // A key store that is not there means that no key is left, so the well-formed rows of the
      // chunk become KeyErased. Any other read failure says nothing about the atoms and ends the
      // call.
      if (!(e.is(storage::StorageError::Kind::Io) && e.io_error() && e.io_error()->is_not_found())) {
        return Err{MemError(std::move(read).error())};
      }
      store_missing = true;
    } else {
      // The batch answers by position: the record at i belongs to slots[i].
      for (std::size_t i = 0; i < slots.size(); ++i) records.insert_or_assign(slots[i], std::move((*read)[i]));
    }
    // Walks the ids asked for, not the rows found, so the order is kept, and an id given twice
    // gets two entries.
    for (std::int64_t id : chunk) {
      VIDU_TRY(check_cancel(token));
      AtomAttestation a;
      a.atom_id = id;
      auto it = found.find(id);
      if (it == found.end()) {
        a.verdict = Verdict::Missing;
      } else if (!it->second.usable) {
        a.verdict = Verdict::Tampered;
      } else {
        const SealedRow& row = it->second;
        a.key_slot = row.slot;
        if (store_missing) {
          a.verdict = Verdict::KeyErased;
        } else {
          auto rec = records.find(row.slot);
          VIDU_ASSERT(rec != records.end(), "present key-store slots were read as one batch");
          if (!rec->second.ok()) {
            a.verdict = Verdict::Tampered;
          } else {
            const storage::SlotRecord& r = *rec->second;
            // All three must hold, because a slot can outlive the key a row was sealed with. If
            // the row names generation 3 and the slot is now at generation 4, the atom's key is
            // gone: the verdict is KeyErased and key_gen reports 4, the slot's generation and not
            // the row's.
            if (r.state == storage::SlotState::Live && r.owner == static_cast<std::uint64_t>(id) &&
                r.generation == row.generation) {
              a.key_gen = row.generation;
              const auto [unwrapped, authentic] =
                  authenticate(atom_wrap_key, r.wrapped_key, static_cast<std::uint64_t>(id), row.sealed);
              // Set even when the verdict is Tampered, which then means that the key unwrapped but
              // the sealed bytes did not open.
              a.aad_bound = unwrapped;
              a.verdict = authentic ? Verdict::Authentic : Verdict::Tampered;
            } else {
              a.verdict = Verdict::KeyErased;
              a.key_gen = r.generation;
            }
          }
        }
      }
      out.push_back(a);
    }
    // The wrapped keys are zeroed once the chunk's verdicts are out, before the map is destroyed.
    // Slots that failed to read hold an error and have nothing to clear.
    for (auto& [slot, record] : records) {
      if (record.ok()) secure_zero(record->wrapped_key.data(), record->wrapped_key.size());
    }
  }
  return out;
}

Result<std::vector<AtomAttestation>, MemError> attest_plaintext_atoms(Connection& c, std::int64_t region_id,
                                                                      std::string_view table,
                                                                      std::span<const std::int64_t> ids,
                                                                      const CancelTokenRef& token) {
  std::vector<AtomAttestation> out;
  out.reserve(ids.size());
  const sql::Value param = sql::Value::integer(region_id);
  for (std::size_t start = 0; start < ids.size(); start += kVerifyChunk) {
    VIDU_TRY(check_cancel(token));
    const auto chunk = ids.subspan(start, std::min(kVerifyChunk, ids.size() - start));
    QueryResult rows = VIDU_TRY(query(
        c, fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id IN ({})", table, format_id_list(chunk)),
        {&param, 1}));
    std::set<std::int64_t> present;
    for (const auto& row : rows.rows) {
      VIDU_TRY(check_cancel(token));
      present.insert(VIDU_TRY(expect_integer(row.at(0))));
    }
    for (std::int64_t id : chunk) {
      VIDU_TRY(check_cancel(token));
      AtomAttestation a;
      a.atom_id = id;
      // Without a seal there is nothing to check the content against, so a stored row is reported
      // as present but unattested.
      a.verdict = present.contains(id) ? Verdict::PlaintextUnattested : Verdict::Missing;
      out.push_back(a);
    }
  }
  return out;
}

Result<std::vector<AtomAttestation>, MemError> MemoryEngine::verify(std::string_view region,
                                                                    std::span<const std::int64_t> ids) {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  // Answered before the region is looked up, so an empty list succeeds even for a name that is not
  // attached.
  if (ids.empty()) return std::vector<AtomAttestation>{};
  const std::string name = lower_name(region);
  const AttachedRegion handle = VIDU_TRY(attached_region(name));
  std::vector<AtomAttestation> out = VIDU_TRY(read_in_frame(*this, name, handle, [&](Connection& c) {
    return handle.encrypted() ? attest_sealed_atoms(*database_, c, handle.region_id, handle.table(),
                                                    *handle.content_key->atom_wrap_key, ids, token)
                              : attest_plaintext_atoms(c, handle.region_id, handle.table(), ids, token);
  }));
  VIDU_TRY(check_cancel(token));
  return out;
}

}  // namespace viduvurar::memory
