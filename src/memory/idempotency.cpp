/*
 * Reduces a caller's idempotency key and request to two digests and keeps the pair in
 * memory_idempotency, bound to an atom id. The key digest is computed first, because it is framed
 * into the request digest and is also what a binding is looked up by. The lookup returns the
 * stored request digest without judging it: the caller compares it with its own to tell a replay
 * from a conflict. Lookup and insert run on the caller's connection and commit nothing themselves.
 */
#include "memory/idempotency.hpp"

#include <cstring>
#include <unordered_set>

#include "memory/atom_rows.hpp"
#include "memory/secret_text.hpp"
#include "memory/writes.hpp"
#include "sql/types/debug_text.hpp"
#include "storage/crypto/blake3.hpp"

namespace viduvurar::memory {

namespace {

// Builds the byte string to be hashed. Text goes in behind its length, so neighbouring fields
// cannot run together: ("ab", "c") and ("a", "bc") give different bytes. The destructor wipes the
// buffer, which holds the key and request text.
class Frame {
 public:
  ~Frame() { wipe(bytes_); }
  void u64(std::uint64_t v) {
    // Shifting puts the low byte first on any host: 21 becomes 0x15 followed by seven zero bytes.
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>(v >> (8 * i)));
  }
  void u8(std::uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
  void f32(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>(bits >> (8 * i)));
  }
  void field(std::string_view text) {
    u64(text.size());
    bytes_.append(text);
  }
  // Points into the buffer, so it is valid until the next append or the end of the frame.
  std::span<const std::uint8_t> view() const {
    return {reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()};
  }

 private:
  SecretText bytes_;
};

}  // namespace

// A null key selects the plain hash, as digest_key returns for a region without a content key. A
// byte 0xa7 is written as "a7", high half first.
std::string keyed_digest_hex(const SecretKey32* key, std::span<const std::uint8_t> bytes) {
  const std::array<std::uint8_t, 32> digest = key ? storage::blake3_keyed(*key, bytes) : storage::blake3(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < 32; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

// The kind is part of the frame, so one key used under two kinds gives two separate bindings. A
// change to this layout would make existing bindings unfindable, and a repeated request would then
// insert a second atom.
std::string idempotency_key_mac(const SecretKey32* key, std::string_view kind, std::string_view idempotency_key) {
  Frame f;
  f.field(kIdempotencyKeyLabel);
  f.field(kind);
  f.field(idempotency_key);
  return keyed_digest_hex(key, f.view());
}

// Field order and content are effectively a stored format: any change alters the digest, and a
// replay of an earlier request would then fail as a conflict. Provenance is hashed in the order
// given, so the caller must pass it sorted and unique.
std::string idempotency_request_mac(const SecretKey32* key, std::string_view key_mac, const NewAtom& atom,
                                    std::string_view payload_text, std::span<const std::int64_t> provenance,
                                    const std::optional<sql::JsonValue>& evidence_ref) {
  Frame f;
  f.field(kIdempotencyRequestLabel);
  f.field(key_mac);
  f.field(atom.kind);
  f.field(atom.text);
  f.field(payload_text);
  f.f32(atom.importance);
  f.f32(atom.confidence);
  // The presence byte tells an absent time from a present one whose value is 0.
  f.u8(atom.created_at ? 1 : 0);
  if (atom.created_at) f.u64(static_cast<std::uint64_t>(*atom.created_at));
  f.u8(atom.expires_at ? 1 : 0);
  if (atom.expires_at) f.u64(static_cast<std::uint64_t>(*atom.expires_at));
  f.u8(atom.immutable ? 1 : 0);
  f.u8(atom.embedding ? 1 : 0);
  if (atom.embedding) {
    f.u64(atom.embedding->size());
    for (float x : *atom.embedding) f.f32(x);
  }
  f.u64(provenance.size());
  for (std::int64_t id : provenance) f.u64(static_cast<std::uint64_t>(id));
  if (evidence_ref) {
    std::string evidence = render_payload(*evidence_ref);
    f.field(evidence);
    wipe(evidence);
  } else {
    f.u64(0);
  }
  return keyed_digest_hex(key, f.view());
}

std::string quote_idempotency_key(std::string_view key) {
  // The debug quoting, with NUL written as \u{0}: each NUL-free run is
  // quoted on its own and the runs joined.
  std::string out = "\"";
  std::size_t start = 0;
  for (;;) {
    const std::size_t nul = key.find('\0', start);
    std::string part;
    sql::append_debug_string(part, key.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    out.append(part, 1, part.size() - 2);
    if (nul == std::string_view::npos) break;
    out += "\\u{0}";
    start = nul + 1;
  }
  out += '"';
  return out;
}

Result<void, MemError> check_batch_keys(std::span<const std::string> keys) {
  // The views borrow from the caller's strings, which must stay in place during the loop. Keys are
  // compared without their kind, so a batch refuses the same key twice even for atoms of different
  // kinds.
  std::unordered_set<std::string_view> seen;
  seen.reserve(keys.size());
  for (const std::string& key : keys) {
    if (key.empty()) return Err{MemError::message("empty idempotency key")};
    if (!seen.insert(key).second) {
      return Err{MemError::msg("idempotency key {} appears twice in one batch", quote_idempotency_key(key))};
    }
  }
  return {};
}

// keys[i] belongs to atoms[i] and is read unchecked, so there must be at least as many keys as
// atoms. With no provenance or evidence, the digests equal those of a single keyed call without
// them, so either form can replay the other.
std::vector<KeyedDigests> batch_idempotency_digests(const SecretKey32* key, std::span<const NewAtom> atoms,
                                                    std::span<const std::string> keys) {
  std::vector<KeyedDigests> out;
  out.reserve(atoms.size());
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    std::string payload = render_payload(atoms[i].payload);
    KeyedDigests d;
    d.kind = atoms[i].kind;
    d.key_mac = idempotency_key_mac(key, atoms[i].kind, keys[i]);
    d.request_mac = idempotency_request_mac(key, d.key_mac, atoms[i], payload, {}, std::nullopt);
    wipe(payload);
    out.push_back(std::move(d));
  }
  return out;
}

// First finds the binding row, then checks that its atom is still live in the region's table.
// Expiry is strict: an atom whose expires_at equals the current time is already stale.
Result<std::optional<Binding>, MemError> lookup_idempotency_binding(storage::Database& db, Connection& c,
                                                                    const AttachedRegion& region,
                                                                    std::string_view kind, std::string_view key_mac,
                                                                    bool delete_stale) {
  const sql::Value key[] = {sql::Value::integer(region.region_id), sql::Value::text(kind), sql::Value::text(key_mac)};
  QueryResult rows = VIDU_TRY(query(
      c, "SELECT request_mac, atom_id FROM memory_idempotency WHERE region_id = $1 AND kind = $2 AND key_mac = $3",
      key));
  if (rows.rows.empty()) return std::optional<Binding>{};
  const std::vector<sql::Value>& row = rows.rows.front();
  const std::int64_t atom_id = VIDU_TRY(expect_integer(row.at(1)));
  const sql::Value probe[] = {sql::Value::integer(region.region_id), sql::Value::integer(atom_id),
                              sql::Value::timestamp(now_micros())};
  bool live = false;
  if (region.encrypted()) {
    QueryResult atom = VIDU_TRY(query(c,
                                      fmt::format("SELECT key_slot, key_gen FROM {} WHERE region_id = $1 AND id = $2 "
                                                  "AND (expires_at IS NULL OR expires_at > $3)",
                                                  region.table()),
                                      probe));
    if (!atom.rows.empty()) {
      // An unexpired row is not enough on an encrypted region: without a usable key the atom
      // counts as gone and its idempotency key may be bound again.
      const KeyEntry entry = VIDU_TRY(load_atom_key(db, atom_id, atom.rows[0].at(0), atom.rows[0].at(1)));
      live = entry.usable;
    }
  } else {
    QueryResult atom = VIDU_TRY(query(
        c,
        fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id = $2 AND (expires_at IS NULL OR expires_at > $3)",
                    region.table()),
        probe));
    live = !atom.rows.empty();
  }
  if (!live) {
    // A read-only probe must pass false, as it cannot delete. The write path passes true, which
    // clears the old row before a new binding is inserted for the same key.
    if (delete_stale) {
      VIDU_TRY(execute(c, "DELETE FROM memory_idempotency WHERE region_id = $1 AND kind = $2 AND key_mac = $3", key));
    }
    return std::optional<Binding>{};
  }
  std::string request_mac = VIDU_TRY(expect_text(row.at(0)));
  return std::optional<Binding>(Binding{std::move(request_mac), atom_id});
}

// A plain INSERT with no conflict clause, so the caller first looks the key up with delete_stale
// in the same transaction.
Result<void, MemError> insert_idempotency_binding(Connection& c, std::int64_t region_id, std::string_view kind,
                                                  std::string_view key_mac, std::string_view request_mac,
                                                  std::int64_t atom_id) {
  const sql::Value params[] = {sql::Value::integer(region_id), sql::Value::text(kind), sql::Value::text(key_mac),
                               sql::Value::text(request_mac), sql::Value::integer(atom_id)};
  VIDU_TRY(execute(c,
                   "INSERT INTO memory_idempotency (region_id, kind, key_mac, request_mac, atom_id) VALUES ($1, $2, "
                   "$3, $4, $5)",
                   params));
  return {};
}

}  // namespace viduvurar::memory
