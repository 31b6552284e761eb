/*
 * Turns new atoms into rows of a region's atom table, plaintext or sealed, and writes the edges
 * between atoms. An atom is first prepared (scores and sizes checked, embedding supplied or
 * computed), then inserted. For an encrypted region the insert seals the atom, stores its wrapped
 * key, tracks that key in PendingAtomKeys and only then writes the row, so that a failed write can
 * still tombstone the key. Around a write, insert_write_base is taken before it and
 * note_atom_insert called after its commit, which lets a cached entry follow the table only when
 * no other commit came between.
 */
#include "memory/writes.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cmath>
#include <set>
#include <utility>

#include "memory/atom_rows.hpp"
#include "memory/schema.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/reader.hpp"
#include "sql/json/render.hpp"
#include "sql/types/text_util.hpp"
#include "storage/crypto/random.hpp"

namespace viduvurar::memory {

// ---------------------------------------------------------------------------
// Pending atom keys
// ---------------------------------------------------------------------------

PendingAtomKeys::~PendingAtomKeys() { settle(); }

// Tombstones the tracked slots only while armed, then disarms, so that a second call, such as the
// destructor's after an explicit one, does nothing. A tombstone error is dropped here, as a
// noexcept function without a result has no way to pass it on.
void PendingAtomKeys::settle() noexcept {
  if (armed_ && !entries_.empty() && guard_) (void)tombstone();
  armed_ = false;
}

// Call this as soon as the key write has returned its slot and generation, and before anything
// else that can fail: a key that is not in entries_ is not reached by settle(). The capability
// must be held with its lock at that moment.
void PendingAtomKeys::track(std::int64_t atom_id, std::uint32_t slot, std::uint64_t generation) {
  VIDU_ASSERT(guard_ != nullptr && guard_->holds_lock(), "atom key allocations happen only inside a sealed lifecycle span");
  entries_.push_back({static_cast<std::uint64_t>(atom_id), slot, generation});
}

Result<void, storage::StorageError> PendingAtomKeys::tombstone() {
  VIDU_ASSERT(guard_ != nullptr, "track() asserted the capability");
  VIDU_TRY(guard_->database().tombstone_atom_slots(guard_->pending(), entries_));
  return {};
}

// ---------------------------------------------------------------------------
// Preparation
// ---------------------------------------------------------------------------

Result<void, MemError> validate_atom_scores(float importance, float confidence) {
  if (!std::isfinite(importance)) return Err{MemError::message("atom importance must be finite")};
  // The finite test has to come apart from the range test: NaN compares false with both 0 and 1,
  // so the range test alone would let it through. Importance has no range, it only has to be
  // finite.
  if (!std::isfinite(confidence)) return Err{MemError::message("atom confidence must be finite")};
  if (confidence < 0.0f || confidence > 1.0f) return Err{MemError::message("atom confidence must be between 0 and 1")};
  return {};
}

// The same rendering is measured by check_sealable and then sealed, so the size limit applies to
// the exact bytes that go into the blob.
std::string render_payload(const sql::JsonValue& payload) {
  std::string out;
  out.reserve(128);
  sql::write_json_value(payload, out);
  return out;
}

namespace {

// JSON's number syntax: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number_syntax(std::string_view t) noexcept {
  std::size_t i = 0;
  // Moves i past a run of digits and returns how many there were; 0 means that a required digit is
  // missing, as in "1." or "2e+".
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  // A leading zero is the whole integer part. "01" therefore stops at i = 1, short of its size 2,
  // and the final comparison refuses it, while "0.5" goes on to the fraction.
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == t.size();
}

// A string that fails this test is not wrong as such; it only makes payload_param bind the
// rendered text in place of directly encoded JSONB.
bool plain_json_text(std::string_view s) noexcept {
  return s.find('\0') == std::string_view::npos && sql::is_valid_utf8(s);
}

// Whether rendering `value` and parsing the text back gives `value` itself,
// so that its JSONB may be encoded from it directly. Depth counts containers
// from 1; a parse accepts at most sql::kJsonMaxDepth.
bool encodes_as_parsed(const sql::JsonValue& value, int depth) noexcept {
  switch (value.kind()) {
    case sql::JsonKind::Number: return json_number_syntax(value.text());
    case sql::JsonKind::String: return plain_json_text(value.text());
    case sql::JsonKind::Array:
      // The outermost container arrives with depth 0 and counts as 1. The test is stricter than
      // the parse by one level: were the limit 4, three nested containers would pass and the
      // fourth, arriving with depth 3, would give 3 + 1 >= 4 and go to the parse. It also bounds
      // this function's own recursion.
      if (depth + 1 >= sql::kJsonMaxDepth) return false;
      for (const sql::JsonValue& item : value.items()) {
        if (!encodes_as_parsed(item, depth + 1)) return false;
      }
      return true;
    case sql::JsonKind::Object:
      if (depth + 1 >= sql::kJsonMaxDepth) return false;
      // Keys strictly ascending, as a parse leaves them (a document edited
      // out of that order is left to the parse to put right).
      for (std::size_t i = 0; i < value.members().size(); ++i) {
        const sql::JsonMember& member = value.members()[i];
        // Strictly less, so a repeated key fails as well as a misplaced one: with "a" twice, "a" <
        // "a" is false and the document goes to the parse.
        if (i > 0 && !(value.members()[i - 1].key < member.key)) return false;
        if (!plain_json_text(member.key) || !encodes_as_parsed(member.value, depth + 1)) return false;
      }
      return true;
    default: return true;
  }
}

}  // namespace

// Binds the payload as JSONB where a direct encoding gives what a parse of its text would give,
// and as rendered text otherwise. Both a refused document and a failed encoding fall through to
// the text form, so this function itself reports no error.
sql::Value payload_param(const sql::JsonValue& payload) {
  if (encodes_as_parsed(payload, 0)) {
    thread_local std::string bytes;  // reused: the value copies it
    bytes.clear();
    if (sql::json_to_jsonb(payload, bytes).ok()) {
      sql::Value v = sql::Value::jsonb(bytes);
      // The swap with an empty string gives the memory back; clear() would keep the capacity, and
      // one payload above 1 MiB would then hold it for the life of the thread. It comes after the
      // value has taken its copy.
      if (bytes.capacity() > (std::size_t{1} << 20)) std::string().swap(bytes);  // keep no large buffer
      return v;
    }
  }
  return sql::Value::text(render_payload(payload));
}

namespace {

// The first number of `value`, in document order, that is an integer outside
// the signed 64-bit range; nullptr when there is none.
const sql::JsonValue* first_unstorable_integer(const sql::JsonValue& value) noexcept {
  switch (value.kind()) {
    case sql::JsonKind::Number: {
      const std::string& text = value.text();
      const std::size_t sign = text.starts_with('-') ? 1 : 0;
      // Up to 18 digits always fit.
      if (text.size() - sign <= 18) return nullptr;
      // A point or an exponent ends the check with no complaint: 1e30 is not written as an
      // integer, so it is not this function's concern, however large it is.
      for (std::size_t i = sign; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return nullptr;
      }
      std::int64_t parsed = 0;
      // Parsing decides the remaining cases exactly. 9223372036854775807 and -9223372036854775808
      // parse and are accepted; 9223372036854775808 has the same 19 digits but gives an
      // out-of-range error, so its node is returned.
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
      if (ec == std::errc() && end == text.data() + text.size()) return nullptr;
      return &value;
    }
    case sql::JsonKind::Array:
      for (const sql::JsonValue& item : value.items()) {
        if (const sql::JsonValue* bad = first_unstorable_integer(item)) return bad;
      }
      return nullptr;
    case sql::JsonKind::Object:
      for (const sql::JsonMember& member : value.members()) {
        if (const sql::JsonValue* bad = first_unstorable_integer(member.value)) return bad;
      }
      return nullptr;
    default: return nullptr;
  }
}

}  // namespace

// `what` only names the field in the message. The integer quoted there is the first offender in
// document order; later ones are not listed.
Result<void, MemError> check_jsonb_integers(const sql::JsonValue& value, std::string_view what) {
  const sql::JsonValue* bad = first_unstorable_integer(value);
  if (bad == nullptr) return {};
  return Err{MemError::msg("{} integer {} is outside the signed 64-bit range and cannot be stored exactly", what,
                           bad->text())};
}

// The limit is inclusive and applies to one field at a time: a text and a payload that are each
// exactly kSealedFieldLimit bytes both pass.
Result<void, MemError> check_sealable(std::string_view field, std::uint64_t size) {
  if (size > kSealedFieldLimit) {
    return Err{MemError::msg("atom {} of {} bytes cannot be sealed: the limit is {} bytes", field, size,
                             kSealedFieldLimit)};
  }
  return {};
}

Result<PreparedAtom, MemError> prepare_atom(const AttachedRegion& region, std::string_view name, const NewAtom& atom,
                                            const CancelTokenRef& token) {
  // The checks that need no model run first, so a bad score or an oversized text fails before the
  // embedder is called.
  VIDU_TRY(validate_atom_scores(atom.importance, atom.confidence));
  if (region.encrypted()) VIDU_TRY(check_sealable("text", atom.text.size()));
  // Only a plaintext region needs this: an encrypted one seals the payload as rendered text inside
  // the blob and never stores it as JSONB.
  if (!region.encrypted()) VIDU_TRY(check_jsonb_integers(atom.payload, "payload"));
  PreparedAtom p;
  if (atom.embedding) {
    p.embedding = *atom.embedding;
  } else {
    VIDU_TRY(check_cancel(token));
    const std::string texts[] = {atom.text};
    auto vectors = region.embedder->embed_with_cancel(texts, token);
    if (!vectors.ok()) return Err{embed_failure(std::move(vectors).error())};
    p.embedding = VIDU_TRY(first_vector(std::move(vectors).value()));
    VIDU_TRY(check_cancel(token));
  }
  // Runs on supplied and computed vectors alike, so a caller's own embedding gets no exemption
  // from the region's dimension.
  VIDU_TRY(check_embedding(name, region.dim, p.embedding, "passage"));
  p.payload_text = render_payload(atom.payload);
  // The payload's size is known only once it is rendered, which is why this check stands apart
  // from the one for the text.
  if (region.encrypted()) VIDU_TRY(check_sealable("payload", p.payload_text.size()));
  p.created_at = atom.created_at.value_or(now_micros());
  p.expires_at = atom.expires_at;
  p.immutable = atom.immutable;
  return p;
}

namespace {

// The body of prepare_atom_batch and prepare_owned_atom_batch; `owned`,
// when not empty, is `atoms` itself, whose supplied vectors are moved out.
Result<std::vector<std::vector<float>>, MemError> prepare_batch_vectors(std::string_view name,
                                                                        const AttachedRegion& region,
                                                                        std::span<const NewAtom> atoms,
                                                                        std::span<NewAtom> owned,
                                                                        const CancelTokenRef& token) {
  // The first pass checks the whole batch before the embedder runs, so one bad atom fails it
  // without any model work. It collects texts only from atoms that bring no vector, in atom order.
  // The size of the rendered payload is not tested here but in insert_atom_batch, which renders
  // it.
  std::vector<std::string> texts;
  for (const NewAtom& atom : atoms) {
    VIDU_TRY(check_cancel(token));
    VIDU_TRY(validate_atom_scores(atom.importance, atom.confidence));
    if (region.encrypted()) VIDU_TRY(check_sealable("text", atom.text.size()));
    if (!region.encrypted()) VIDU_TRY(check_jsonb_integers(atom.payload, "payload"));
    if (!atom.embedding) texts.push_back(atom.text);
  }
  EmbeddingVectors embedded;
  if (!texts.empty()) {
    VIDU_TRY(check_cancel(token));
    auto vectors = region.embedder->embed_with_cancel(texts, token);
    // The token is tested before the result, so a cancelled call returns the cancellation even if
    // the embedder failed as well.
    VIDU_TRY(check_cancel(token));
    if (!vectors.ok()) return Err{embed_failure(std::move(vectors).error())};
    // The loop below indexes `embedded` without a bounds test and relies on one vector for each
    // text.
    VIDU_TRY(check_vector_count(*vectors, texts.size()));
    embedded = std::move(vectors).value();
  }
  std::vector<std::vector<float>> out;
  out.reserve(atoms.size());
  // `next` counts only the atoms without a vector. If atoms 0 and 2 of four bring their own, texts
  // holds those of 1 and 3, and embedded[0] goes to out[1], embedded[1] to out[3].
  std::size_t next = 0;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    VIDU_TRY(check_cancel(token));
    const NewAtom& atom = atoms[i];
    if (!atom.embedding) {
      out.push_back(std::move(embedded[next++]));
    } else if (!owned.empty()) {
      // Takes the vector out of the caller's atom. The optional stays engaged but its vector is
      // moved from, and this has already happened to earlier atoms when a later one fails, so the
      // caller must not use these embeddings again, even after an error.
      out.push_back(std::move(*owned[i].embedding));
    } else {
      out.push_back(*atom.embedding);
    }
    VIDU_TRY(check_embedding(name, region.dim, out.back(), "passage"));
  }
  return out;
}

}  // namespace

Result<std::vector<std::vector<float>>, MemError> prepare_atom_batch(std::string_view name,
                                                                     const AttachedRegion& region,
                                                                     std::span<const NewAtom> atoms,
                                                                     const CancelTokenRef& token) {
  // The empty `owned` span selects copying, which leaves the caller's atoms untouched.
  return prepare_batch_vectors(name, region, atoms, {}, token);
}

Result<std::vector<std::vector<float>>, MemError> prepare_owned_atom_batch(std::string_view name,
                                                                           const AttachedRegion& region,
                                                                           std::span<NewAtom> atoms,
                                                                           const CancelTokenRef& token) {
  // The same span goes in twice, once as the const view that is read and once as the mutable one
  // that vectors are moved from; the two must cover the same elements, as one index serves both.
  return prepare_batch_vectors(name, region, atoms, atoms, token);
}

// ---------------------------------------------------------------------------
// Row inserts
// ---------------------------------------------------------------------------

namespace {

// The atom row INSERTs, one text of `rows` rows for each kind of region: the
// columns below, then per row r the values ($(11r + 1), ..., $(11r + 8), 0,
// $(11r + 9), $(11r + 10), CURRENT_TIMESTAMP, $(11r + 11)).
constexpr std::string_view kPlainAtomInsertColumns =
    "id, region_id, kind, embedding, payload, text_content, score, confidence, access_count, immutable, created_at, "
    "accessed_at, expires_at";
constexpr std::string_view kSealedAtomInsertColumns =
    "id, region_id, kind, sealed, key_slot, key_gen, score, confidence, access_count, immutable, created_at, "
    "accessed_at, expires_at";
// Each column list names 13 columns; access_count is the literal 0 and accessed_at is
// CURRENT_TIMESTAMP, which leaves 11 parameters. A change to a list must be carried through to
// this number, to the format string in atom_rows_insert and to the matching append function.
constexpr std::size_t kAtomRowParams = 11;

std::string atom_rows_insert(std::string_view table, std::string_view columns, std::size_t rows) {
  std::string out = fmt::format("INSERT INTO {} ({}) VALUES ", table, columns);
  for (std::size_t r = 0; r < rows; ++r) {
    // Placeholders run on from row to row: row 0 uses $1 to $11, and row 1 has b = 11 and uses $12
    // to $22. The parameters must therefore be appended row after row with no gaps.
    const std::size_t b = r * kAtomRowParams;
    fmt::format_to(std::back_inserter(out),
                   "{}(${}, ${}, ${}, ${}, ${}, ${}, ${}, ${}, 0, ${}, ${}, CURRENT_TIMESTAMP, ${})", r ? ", " : "",
                   b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7, b + 8, b + 9, b + 10, b + 11);
  }
  return out;
}

// A batch's rows go in as multi-row INSERTs of this many rows (the last one
// shorter): one statement run per group instead of one per row, the two
// texts a batch uses kept in the connection's statement cache. Inside the
// batch's transaction CURRENT_TIMESTAMP is the transaction's start either way.
constexpr std::size_t kAtomInsertGroupRows = 64;

// Inserts rows [0, count) in groups; `append(i, params)` appends row i's
// kAtomRowParams parameters.
template <typename AppendRow>
Result<void, MemError> insert_atom_row_groups(Connection& c, std::string_view table, std::string_view columns,
                                              std::size_t count, const CancelTokenRef& token, AppendRow&& append) {
  std::string full_group, statement;
  std::vector<sql::Value> params;
  params.reserve(std::min(count, kAtomInsertGroupRows) * kAtomRowParams);
  // With 150 rows the groups are 64, 64 and 22: the full text is built once and run twice, and the
  // shorter one is built for the rest. A full group carries 64 * 11 = 704 parameters.
  for (std::size_t from = 0; from < count; from += kAtomInsertGroupRows) {
    const std::size_t rows = std::min(kAtomInsertGroupRows, count - from);
    params.clear();
    for (std::size_t i = from; i < from + rows; ++i) {
      VIDU_TRY(check_cancel(token));  // before each row, as one INSERT a row would test it
      // A failure here or in the cancel test returns before this group is run, but earlier groups
      // are already in the table; undoing them is left to the transaction this runs in.
      VIDU_TRY(append(i, params));
    }
    if (rows == kAtomInsertGroupRows) {
      if (full_group.empty()) full_group = atom_rows_insert(table, columns, rows);
      VIDU_TRY(execute(c, full_group, params));
    } else {
      statement = atom_rows_insert(table, columns, rows);
      VIDU_TRY(execute(c, statement, params));
    }
  }
  return {};
}

// No expiry becomes NULL, which require_live_atoms reads as an atom that does not expire.
sql::Value expires_value(const std::optional<std::int64_t>& expires) {
  return expires ? sql::Value::timestamp(*expires) : sql::Value::null();
}

// One plaintext row's parameters, in kPlainAtomInsertColumns' order, appended to `out`.
void append_plain_row_params(std::vector<sql::Value>& out, const AttachedRegion& region, std::int64_t atom_id,
                             const NewAtom& atom, std::span<const float> embedding, sql::Value payload,
                             std::int64_t created_at) {
  out.push_back(sql::Value::integer(atom_id));
  out.push_back(sql::Value::integer(region.region_id));
  out.push_back(sql::Value::text(atom.kind));
  out.push_back(sql::Value::vector(embedding));
  // The caller picks the form: insert_atom_row passes rendered text, insert_atom_batch whatever
  // payload_param gives.
  out.push_back(std::move(payload));
  out.push_back(sql::Value::text(atom.text));
  out.push_back(sql::Value::real(atom.importance));
  out.push_back(sql::Value::real(atom.confidence));
  out.push_back(sql::Value::integer(atom.immutable ? 1 : 0));
  out.push_back(sql::Value::timestamp(created_at));
  out.push_back(expires_value(atom.expires_at));
}

// One sealed row's parameters, in kSealedAtomInsertColumns' order, appended to `out`.
Result<void, MemError> append_sealed_row_params(std::vector<sql::Value>& out, const AttachedRegion& region,
                                                std::int64_t atom_id, const NewAtom& atom,
                                                const std::vector<std::uint8_t>& blob, std::uint32_t slot,
                                                std::uint64_t generation, std::int64_t created_at) {
  // SQL integers are signed, and a generation of 9223372036854775808 would be cast to a negative
  // number and no longer match its key. The test comes before the first push, so a failure leaves
  // `out` as it was.
  if (generation > static_cast<std::uint64_t>(INT64_MAX)) {
    return Err{MemError::msg("{} key generation {} cannot be represented in SQL metadata", "atom", generation)};
  }
  out.push_back(sql::Value::integer(atom_id));
  out.push_back(sql::Value::integer(region.region_id));
  out.push_back(sql::Value::text(atom.kind));
  out.push_back(sql::Value::blob(blob));
  out.push_back(sql::Value::integer(slot));
  out.push_back(sql::Value::integer(static_cast<std::int64_t>(generation)));
  out.push_back(sql::Value::real(atom.importance));
  out.push_back(sql::Value::real(atom.confidence));
  out.push_back(sql::Value::integer(atom.immutable ? 1 : 0));
  out.push_back(sql::Value::timestamp(created_at));
  out.push_back(expires_value(atom.expires_at));
  return {};
}

// Dereferences the region's keys without a test, so it may be called only for an encrypted region;
// both callers are on that branch.
const SecretKey32& atom_wrap_key(const AttachedRegion& region) { return *region.content_key->atom_wrap_key; }

}  // namespace

Result<void, MemError> insert_atom_row(Connection& c, storage::Database& db, const AttachedRegion& region,
                                       std::int64_t atom_id, const NewAtom& atom, const PreparedAtom& prepared,
                                       PendingAtomKeys& pending) {
  if (!region.encrypted()) {
    std::vector<sql::Value> params;
    params.reserve(kAtomRowParams);
    append_plain_row_params(params, region, atom_id, atom, prepared.embedding, sql::Value::text(prepared.payload_text),
                            prepared.created_at);
    VIDU_TRY(execute(c, atom_rows_insert(region.table(), kPlainAtomInsertColumns, 1), params));
    return {};
  }
  // Both limits are tested before a key is written, so an oversized field leaves nothing in the
  // key store.
  VIDU_TRY(check_sealable("text", atom.text.size()));
  VIDU_TRY(check_sealable("payload", prepared.payload_text.size()));
  const SealedAtomBlob sealed =
      seal_atom(atom_wrap_key(region), atom_id, prepared.embedding, atom.text, prepared.payload_text);
  // The key goes in before the row because the row records the slot and generation this write
  // returns. From here until the row is committed, an error would leave a key without a row, which
  // is why track() follows at once.
  auto written = db.write_atom_key(static_cast<std::uint64_t>(atom_id), sealed.wrapped_key);
  if (!written.ok()) return Err{MemError(std::move(written).error())};
  pending.track(atom_id, written->slot, written->generation);
  std::vector<sql::Value> params;
  params.reserve(kAtomRowParams);
  VIDU_TRY(append_sealed_row_params(params, region, atom_id, atom, sealed.blob, written->slot, written->generation,
                                    prepared.created_at));
  VIDU_TRY(execute(c, atom_rows_insert(region.table(), kSealedAtomInsertColumns, 1), params));
  return {};
}

Result<std::vector<std::int64_t>, MemError> insert_atom_batch(storage::Database& db, Connection& c,
                                                              const AttachedRegion& region,
                                                              std::span<const NewAtom> atoms,
                                                              std::span<const std::vector<float>> embeddings,
                                                              PendingAtomKeys& pending, const CancelTokenRef& token,
                                                              IdSequenceMemo* memo) {
  std::vector<std::int64_t> ids;
  // Returns before next_id, so an empty batch uses up no ids.
  if (atoms.empty()) return ids;
  const auto count = static_cast<std::int64_t>(atoms.size());
  // One call takes the whole block of ids: with first = 100 and three atoms the ids are 100, 101
  // and 102, in the order of `atoms`. The memo, when given, replaces the lookup by sequence name.
  const std::int64_t first = VIDU_TRY(memo ? next_id(c, *memo, count) : next_id(c, "next_atom_id", count));
  ids.reserve(atoms.size());
  for (std::size_t i = 0; i < atoms.size(); ++i) ids.push_back(first + static_cast<std::int64_t>(i));

  if (!region.encrypted()) {
    VIDU_TRY(insert_atom_row_groups(c, region.table(), kPlainAtomInsertColumns, atoms.size(), token,
                                    [&](std::size_t i, std::vector<sql::Value>& params) -> Result<void, MemError> {
                                      // ids, atoms and embeddings are read at the same index with
                                      // no size test, so the caller must pass one embedding for
                                      // each atom, in the same order, as prepare_atom_batch
                                      // returns them.
                                      append_plain_row_params(params, region, ids[i], atoms[i], embeddings[i],
                                                              payload_param(atoms[i].payload),
                                                              atoms[i].created_at.value_or(now_micros()));
                                      return {};
                                    }));
  } else {
    std::vector<SealedAtomBlob> sealed(atoms.size());
    std::vector<storage::AtomKeyWrite> writes(atoms.size());
    // Every atom key and IV of the batch in one draw from the generator
    // (a draw costs far more than the bytes it yields); wiped when done.
    SecretBytes fresh(atoms.size() * kAtomSealRandomBytes);
    storage::random_bytes(fresh.span());
    // All sealing is done before the first key is written, so a cancel or an oversized field in
    // this loop leaves no key behind.
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      VIDU_TRY(check_cancel(token));
      std::string payload = render_payload(atoms[i].payload);
      VIDU_TRY(check_sealable("text", atoms[i].text.size()));
      VIDU_TRY(check_sealable("payload", payload.size()));
      // Atom i owns the bytes from i * kAtomSealRandomBytes up to the next multiple. The slices
      // must not overlap, or two atoms would be sealed with shared key or IV bytes.
      const std::span<const std::uint8_t, kAtomSealRandomBytes> own =
          std::as_const(fresh).span().subspan(i * kAtomSealRandomBytes).first<kAtomSealRandomBytes>();
      sealed[i] = seal_atom_with(atom_wrap_key(region), ids[i], embeddings[i], atoms[i].text, payload, own);
      // The rendered payload is a plaintext copy and is no longer needed once the sealed blob
      // exists.
      wipe(payload);
      writes[i].atom_id = static_cast<std::uint64_t>(ids[i]);
      writes[i].wrapped = sealed[i].wrapped_key;
    }
    auto written = db.write_atom_key_batch(writes);
    // Wipes the wrapped keys copied into `writes` before the result is looked at, so that the
    // failure path does it too.
    for (storage::AtomKeyWrite& w : writes) secure_zero(w.wrapped.data(), w.wrapped.size());
    if (!written.ok()) return Err{MemError(std::move(written).error())};
    // Every key of the batch is tracked before the first row goes in, as the inserts can fail or
    // be cancelled at any row. (*written)[i] belongs to writes[i], and so to ids[i].
    for (std::size_t i = 0; i < atoms.size(); ++i) pending.track(ids[i], (*written)[i].slot, (*written)[i].generation);
    VIDU_TRY(insert_atom_row_groups(c, region.table(), kSealedAtomInsertColumns, atoms.size(), token,
                                    [&](std::size_t i, std::vector<sql::Value>& params) {
                                      return append_sealed_row_params(params, region, ids[i], atoms[i],
                                                                      sealed[i].blob, (*written)[i].slot,
                                                                      (*written)[i].generation,
                                                                      atoms[i].created_at.value_or(now_micros()));
                                    }));
  }
  // A cancel seen here still fails the call although all rows are in; the tracked keys stay in
  // `pending` for the caller's clean-up.
  VIDU_TRY(check_cancel(token));
  return ids;
}

Result<void, MemError> upsert_edge(Connection& c, std::int64_t src, std::int64_t dst, EdgeKind kind,
                                   const std::optional<sql::JsonValue>& evidence_ref, float weight) {
  if (evidence_ref) VIDU_TRY(check_jsonb_integers(*evidence_ref, "evidence"));
  const sql::Value params[] = {sql::Value::integer(src), sql::Value::integer(dst),
                               sql::Value::text(edge_kind_name(kind)), sql::Value::real(weight),
                               evidence_ref ? sql::Value::text(render_payload(*evidence_ref)) : sql::Value::null()};
  // An edge is identified by src, dst and kind. Writing it again replaces both weight and
  // evidence, so a second call without evidence sets the stored evidence to NULL.
  VIDU_TRY(execute(c,
                   "INSERT INTO memory_edges (src_id, dst_id, kind, weight, evidence_ref) VALUES ($1, $2, $3, $4, $5) "
                   "ON CONFLICT (src_id, dst_id, kind) DO UPDATE SET weight = excluded.weight, evidence_ref = "
                   "excluded.evidence_ref",
                   params));
  return {};
}

Result<void, MemError> insert_provenance_edges(Connection& c, std::int64_t atom_id,
                                               std::span<const std::int64_t> sources,
                                               const std::optional<sql::JsonValue>& evidence_ref) {
  // Edges run from the derived atom to its source. A source listed twice just updates the same
  // edge. An atom named as its own source is refused when the loop reaches it: for atom 9 with
  // sources 5 and 9, the edge to 5 has been written by then and is left to the transaction to
  // undo.
  for (std::int64_t source : sources) {
    if (source == atom_id) return Err{MemError::link_cycle(atom_id, atom_id)};
    VIDU_TRY(upsert_edge(c, atom_id, source, EdgeKind::DerivedFrom, evidence_ref, 1.0f));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Live atoms
// ---------------------------------------------------------------------------

Result<void, MemError> require_live_atoms(storage::Database& db, Connection& c, const AttachedRegion& region,
                                          std::string_view name, std::span<const std::int64_t> ids) {
  // Nothing to check, and an empty list would give the statement an empty IN ().
  if (ids.empty()) return {};
  const std::string list = join_ids(ids, ", ");
  // One clock reading serves all ids. An atom whose expires_at equals it counts as expired, since
  // the statement asks for strictly later.
  const sql::Value params[] = {sql::Value::integer(region.region_id), sql::Value::timestamp(now_micros())};
  const std::string statement =
      region.encrypted()
          ? fmt::format("SELECT id, key_slot, key_gen FROM {} WHERE region_id = $1 AND id IN ({}) AND (expires_at IS "
                        "NULL OR expires_at > $2)",
                        region.table(), list)
          : fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id IN ({}) AND (expires_at IS NULL OR expires_at "
                        "> $2)",
                        region.table(), list);
  QueryResult rows = VIDU_TRY(query(c, statement, params));
  std::vector<KeyEntry> keys;
  // 1 and 2 are the positions of key_slot and key_gen in the SELECT above, and keys[i] belongs to
  // row i. A row whose key is not usable counts as not live, even though it is present and
  // unexpired.
  if (region.encrypted()) keys = VIDU_TRY(load_atom_keys(db, rows.rows, 1, 2));
  std::set<std::int64_t> live;
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    if (region.encrypted() && !keys[i].usable) continue;
    live.insert(VIDU_TRY(expect_integer(rows.rows[i].at(0))));
  }
  // Looks up each requested id instead of comparing counts, so duplicates are fine: ids 7, 7 match
  // a single row. The error names the first id in request order that is not live.
  for (std::int64_t id : ids) {
    if (!live.contains(id)) return Err{MemError::atom_not_live(id, std::string(name))};
  }
  return {};
}

// ---------------------------------------------------------------------------
// The sealed cache's write side
// ---------------------------------------------------------------------------

Result<AtomTableStamp, MemError> read_atom_table_stamp(storage::Database& db, std::string_view table,
                                                       const CancelTokenRef& token) {
  storage::ReadTxn snapshot = db.begin_read();
  snapshot.set_cancel(token);
  VIDU_TRY(check_cancel(token));
  auto root = snapshot.table_root(table);
  if (!root.ok()) return Err{MemError(std::move(root).error())};
  // A failed lookup and an absent table are told apart: the first passes on the storage error, the
  // second, a good result with no value, gets its own message.
  if (!root->has_value()) return Err{MemError::msg("atom table '{}' is missing", table)};
  VIDU_TRY(check_cancel(token));
  return AtomTableStamp{(*root)->first, (*root)->second};
}

InsertWriteBase insert_write_base(storage::Database& db, const AttachedRegion& region) {
  InsertWriteBase base;
  if (!region.encrypted()) {
    // Without a cached entry there is nothing to carry forward, so the base goes back without a
    // stamp, and note_atom_insert stops at that.
    if (!region.ranked_read_cache) return base;
    std::shared_lock lock(region.ranked_read_cache->mu);
    if (!region.ranked_read_cache->entry) return base;
  }
  // The counter is read before the stamp. A commit that slips in between the two then makes the
  // later count too high, and the base is not accepted as this write's own.
  base.commits = db.txn_manager().generation();
  auto stamp = read_atom_table_stamp(db, region.table(), nullptr);
  // A failed read is not an error for the write; the missing stamp only means that the cached
  // entry cannot be advanced.
  if (stamp.ok()) base.stamp = *stamp;
  return base;
}

namespace {

// The table's stamp after this write and whether it is of this commit alone:
// read before the commit counter, which then proves that no other commit
// came between the base and the stamp read.
std::optional<AtomTableStamp> stamp_of_this_commit(storage::Database& db, const AttachedRegion& region,
                                                   const InsertWriteBase& base) {
  auto stamp = read_atom_table_stamp(db, region.table(), nullptr);
  // With base.commits = 40, this write's commit makes the counter 41 and the stamp is accepted.
  // One more commit, before or after it, makes 42, and the result is empty, since the stamp might
  // then include the other commit's changes.
  if (!stamp.ok() || db.txn_manager().generation() != base.commits + 1) return std::nullopt;
  return *stamp;
}

}  // namespace

void note_atom_insert(storage::Database& db, const AttachedRegion& region, const InsertWriteBase& base) {
  if (!region.encrypted()) {
    if (!region.ranked_read_cache || !base.stamp) return;
    const std::optional<AtomTableStamp> stamp = stamp_of_this_commit(db, region, base);
    std::unique_lock lock(region.ranked_read_cache->mu);
    RankedReadEntry* entry = region.ranked_read_cache->entry.get();
    // The entry must still be the one that matched the table before this write. If not, it is left
    // as it is with its old stamp, and is not passed off as current.
    if (!stamp || !entry || !(entry->stamp == *base.stamp)) return;
    entry->stamp = *stamp;
    // Only the stamp moves here, the new rows are not added to the entry; the flag records that
    // this is still to be done.
    entry->tail_pending = true;
    return;
  }
  // The epoch advances on every call for an encrypted region, whether or not an entry is cached.
  // fetch_add returns the old value: from 7 the counter goes to 8, an entry at epoch 7 may be
  // moved to 8, and one at 6 is dropped.
  const std::uint64_t previous = db.sealed_epoch().fetch_add(1, std::memory_order_acq_rel);
  const std::optional<AtomTableStamp> stamp = stamp_of_this_commit(db, region, base);
  // Declared outside the locked block, so a dropped entry is destroyed after the cache's lock is
  // released and its clean-up holds up no other user of the cache.
  std::unique_ptr<SealedAnnEntry> dropped;
  {
    std::unique_lock lock(region.sealed_ann_cache->mu);
    SealedAnnEntry* entry = region.sealed_ann_cache->entry.get();
    if (!entry) return;
    // All conditions are needed: the entry was current in both epoch and stamp before the write,
    // and this commit alone changed the table since. If one fails, the entry is dropped, not kept
    // with an old stamp as in the plaintext case.
    if (stamp && base.stamp && entry->epoch == previous && entry->stamp == *base.stamp) {
      entry->epoch = previous + 1;
      entry->stamp = *stamp;
    } else {
      dropped = std::move(region.sealed_ann_cache->entry);
    }
  }
}

}  // namespace viduvurar::memory
