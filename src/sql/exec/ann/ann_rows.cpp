/*
 * Walks a table once in key order and produces, from the same pass, the rows to index, the filter
 * dictionaries and a hash of what was read. The declaration is hashed first; then each row is
 * decoded, hashed and, if it has a vector, turned into an AnnRow with dictionary codes. The order,
 * widths and length prefixes of the hashed pieces define the fingerprint, so altering one of them
 * makes earlier fingerprints stop matching. Cancellation is polled before, during and after the
 * walk.
 */
#include "sql/exec/ann/ann_rows.hpp"

#include <cstring>
#include <optional>

#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "storage/crypto/blake3.hpp"

namespace viduvurar::exec {
namespace {

using sql::SqlError;

constexpr char kContentLabel[] = "viduvurar-annrows-v1";  // 20 bytes
// The size counts the terminating NUL, which stays out of the hash; this ties the label to the
// literal 20 used when it is fed.
static_assert(sizeof kContentLabel == 21);

void feed_u64(storage::Blake3& h, std::uint64_t v) {
  h.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&v), 8));
}
void feed_u32(storage::Blake3& h, std::uint32_t v) {
  h.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&v), 4));
}
// The length prefix keeps neighbouring fields apart: without it, "ab" then "c" would hash the same
// as "a" then "bc".
void feed_bytes(storage::Blake3& h, std::span<const std::uint8_t> b) {
  feed_u64(h, b.size());
  h.update(b);
}

// Checks the leading tag byte and decodes what follows it, so a key of another type becomes an
// error instead of a wrong row id.
Result<std::int64_t, SqlError> integer_key(ByteView key) {
  if (key.empty() || key[0] != static_cast<std::uint8_t>(sql::KeyTag::Integer))
    return Err{SqlError::invalid_value("not an integer key")};
  auto d = VIDU_TRY(sql::decode_key_int(key.subspan(1)));
  return d.value;
}

// A record with no cell at the position gives a default-constructed Value, not an error.
Result<sql::Value, SqlError> cell(ByteView record, std::size_t position) {
  auto ref = VIDU_TRY(sql::decode_column_at(record, position));
  if (!ref) return sql::Value();
  return sql::to_owned_value(*ref);
}

}  // namespace

// Primary key columns are looked up first, as their value comes from the row's key. For the
// others, physical_position_of is indexed by the place in non_key_columns, not by table position:
// with non_key_columns {1, 2}, column 2 is read at physical_position_of[1].
Result<AnnFilterSource, SqlError> resolve_ann_filter_column(const sql::TableSchema& t, std::uint16_t column) {
  for (std::uint16_t p : t.primary_key)
    if (p == column) return AnnFilterSource{true, 0};
  for (std::size_t k = 0; k < t.non_key_columns.size(); ++k)
    if (t.non_key_columns[k] == column) return AnnFilterSource{false, t.physical_position_of[k]};
  return Err{SqlError::invalid_value("ANN filter column not found in row")};
}

Result<AnnScanOutput, SqlError> ann_segment_fingerprint(storage::ReadTxn& snapshot, const sql::TableSchema& t,
                                                        const AnnIndexDecl& decl) {
  const CancelTokenRef& token = snapshot.cancel();
  if (is_cancelled(token)) return Err{SqlError::interrupted()};
  std::optional<std::uint16_t> vector_position;
  for (std::size_t k = 0; k < t.non_key_columns.size(); ++k)
    if (t.non_key_columns[k] == decl.vector_column) vector_position = t.physical_position_of[k];
  if (!vector_position) return Err{SqlError::invalid_value("vector column must be non-PK for ANN build")};
  std::vector<AnnFilterSource> sources;
  std::vector<sql::Collation> collations;
  for (std::uint16_t c : decl.filter_columns) {
    sources.push_back(VIDU_TRY(resolve_ann_filter_column(t, c)));
    collations.push_back(t.columns.at(c).collation);
  }
  AnnScanOutput out;
  out.dictionaries.resize(decl.filter_columns.size());
  storage::Blake3 h;
  h.update(std::string_view(kContentLabel, 20));
  feed_bytes(h, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(t.name.data()), t.name.size()));
  feed_u32(h, decl.vector_column);
  // The count goes before the list, so the fixed-width column numbers need no prefix of their own.
  feed_u32(h, static_cast<std::uint32_t>(decl.filter_columns.size()));
  for (std::uint16_t c : decl.filter_columns) feed_u32(h, c);
  h.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&decl.dimension), 2));
  const std::uint8_t metric = static_cast<std::uint8_t>(decl.metric);
  h.update(std::span<const std::uint8_t>(&metric, 1));

  // One counter serves rows and vector components, and the token is read at each multiple of 256.
  // A row with 128 components takes 129 steps, so it is read about every second row.
  std::uint64_t steps = 0;
  auto step = [&]() -> Result<void, SqlError> {
    if (token) {
      if (steps % 256 == 0 && token->is_cancelled()) return Err{SqlError::interrupted()};
      ++steps;
    }
    return {};
  };
  std::vector<sql::Value> values(sources.size());
  sql::ByteBuffer plain;
  std::vector<std::uint8_t> vector_bytes;
  auto visit = [&](ByteView key, ByteView record) -> Result<storage::ScanStep, SqlError> {
    VIDU_TRY(step());
    const sql::Value v = VIDU_TRY(cell(record, *vector_position));
    // A view into v, which has to stay alive until the components are copied into the row below;
    // it stays empty for a NULL.
    std::span<const float> floats;
    if (v.tag() == sql::ValueTag::Vector) {
      floats = v.as_vector();
    } else if (v.tag() != sql::ValueTag::Null) {
      return Err{SqlError::invalid_value("ANN column produced non-vector value")};
    }
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (sources[i].key) {
        values[i] = sql::Value::integer(VIDU_TRY(integer_key(key)));
      } else {
        values[i] = VIDU_TRY(cell(record, sources[i].record_position));
      }
    }
    vector_bytes.resize(floats.size() * 4);
    if (!floats.empty()) std::memcpy(vector_bytes.data(), floats.data(), vector_bytes.size());
    // Does nothing but count steps, so long vectors bring the next cancellation check sooner.
    for (std::size_t i = 0; token && i < floats.size(); ++i) VIDU_TRY(step());
    feed_bytes(h, key);
    feed_bytes(h, vector_bytes);
    // Hashed without the collation, so replacing a value by one its collation treats as equal
    // still changes the fingerprint, though the dictionary code stays the same.
    for (const sql::Value& fv : values) {
      plain.clear();
      sql::encode_key_value(fv, plain);
      feed_bytes(h, plain);
    }
    // Comes after the hashing on purpose: a row with a NULL vector counts in the fingerprint but
    // adds no index row and no dictionary code.
    if (v.tag() == sql::ValueTag::Null) return storage::ScanStep::Continue;
    vector::AnnRow row;
    // The signed key keeps its bits, so -1 becomes 2^64 - 1, and casting the id back to a signed
    // integer restores it.
    row.row_id = static_cast<std::uint64_t>(VIDU_TRY(integer_key(key)));
    row.vector.assign(floats.begin(), floats.end());
    row.attributes.reserve(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
      plain.clear();
      sql::encode_key_value_collated(values[i], collations[i], plain);
      AnnDictionary& dict = out.dictionaries[i];
      // The size is taken before the insertion, so a new key gets the next free code and a known
      // one keeps its own: values x, y, x give 0, 1, 0.
      const auto [it, added] =
          dict.try_emplace(std::string(reinterpret_cast<const char*>(plain.data()), plain.size()),
                           static_cast<std::uint32_t>(dict.size()));
      row.attributes.push_back(it->second);
    }
    out.rows.push_back(std::move(row));
    return storage::ScanStep::Continue;
  };
  auto walked = snapshot.for_each_from<SqlError>(t.name, ByteView(), visit);
  if (!walked.ok()) return Err{std::move(walked).error()};
  // Catches a cancellation that arrived after the last counted check, before the result is handed
  // out as complete.
  if (is_cancelled(token)) return Err{SqlError::interrupted()};
  out.content_fingerprint = h.finalize();
  return out;
}

}  // namespace viduvurar::exec
