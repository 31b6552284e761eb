/*
 * Turns view, trigger and materialized-view definitions into byte records and back, and writes the
 * latter two into their trees. Records carry no field names or field offsets, so each decoder has
 * to read exactly the order its encoder wrote, starting with a version byte of 1. Storing encodes
 * the whole record first, so a definition that cannot be encoded leaves the transaction untouched.
 */
#include "sql/catalog/catalog_records.hpp"

#include "sql/catalog/names.hpp"
#include "sql/catalog/record_reader.hpp"
#include "sql/encoding/record_writer.hpp"
#include "sql/eval/statement_context.hpp"

namespace viduvurar::catalog {

namespace {

using sql::SqlError;

using sql::record::put_count;
using sql::record::put_text16;
using sql::record::put_text16_list;
using sql::record::put_text32;
using sql::record::put_u64;
using sql::record::put_u8;

// An empty record gets the same message as a wrong version, instead of the reader's own error for
// running out of bytes.
Result<std::uint8_t, SqlError> version_byte(RecordReader& r, const char* what) {
  if (r.remaining() == 0) return Err{SqlError::invalid_value(what)};
  const std::uint8_t v = VIDU_TRY(r.u8());
  if (v != 1) return Err{SqlError::invalid_value(what)};
  return v;
}

Result<void, SqlError> store_record(storage::WriteTxn& txn, std::string_view tree, std::string_view name,
                                    const std::string& record) {
  auto created = txn.create_table(tree);
  // The tree is created on first use. That it already exists is the normal case afterwards, so
  // only other errors are returned.
  if (!created.ok() && !created.error().is(storage::StorageError::Kind::TableAlreadyExists))
    return Err{SqlError(std::move(created).error())};
  // The key is folded, so names that differ only in case fall on one key, while the record keeps
  // the name as it was given.
  const std::string key = fold_name(name);
  VIDU_TRY(txn.insert(tree, as_bytes_of(key), as_bytes_of(record)));
  return {};
}

}  // namespace

Result<std::string, SqlError> encode_view_metadata(const ViewDefinition& v) {
  std::string out;
  put_u8(out, 1);
  VIDU_TRY(put_text16(out, v.name));
  VIDU_TRY(put_text32(out, v.sql));
  VIDU_TRY(put_text16_list(out, v.column_aliases));
  return out;
}

Result<std::string, SqlError> encode_trigger_record(const TriggerDefinition& t) {
  std::string out;
  put_u8(out, 1);
  VIDU_TRY(put_text16(out, t.name));
  put_u8(out, static_cast<std::uint8_t>(t.timing));
  // The decoder reads this count back as 16 bits.
  VIDU_TRY(put_count(out, t.events.size()));
  for (const sql::TriggerEvent& e : t.events) {
    // The tags 0, 1 and 2 are stored data and have to match decode_trigger_record. Only an update
    // event is followed by a column list.
    switch (e.kind) {
      case sql::TriggerEvent::Kind::Insert: put_u8(out, 0); break;
      case sql::TriggerEvent::Kind::Delete: put_u8(out, 1); break;
      case sql::TriggerEvent::Kind::Update:
        put_u8(out, 2);
        VIDU_TRY(put_text16_list(out, e.columns));
        break;
    }
  }
  VIDU_TRY(put_text16(out, t.target));
  put_u8(out, static_cast<std::uint8_t>(t.granularity));
  // A flag byte says whether the two aliases follow. When they do, both are written, new before
  // old, with empty text for an absent one: a new alias "n" alone gives 1, "n", "".
  if (!t.referencing) {
    put_u8(out, 0);
  } else {
    put_u8(out, 1);
    VIDU_TRY(put_text16(out, t.referencing->new_table_alias.value_or("")));
    VIDU_TRY(put_text16(out, t.referencing->old_table_alias.value_or("")));
  }
  // The condition has its own flag byte, and its text is there only after a 1.
  if (!t.when_sql) {
    put_u8(out, 0);
  } else {
    put_u8(out, 1);
    VIDU_TRY(put_text32(out, *t.when_sql));
  }
  VIDU_TRY(put_text32(out, t.body_sql));
  put_u8(out, t.enabled ? 1 : 0);
  put_u64(out, t.created_at);
  return out;
}

Result<std::string, SqlError> encode_definition_record(const MatviewDefinition& m) {
  std::string out;
  put_u8(out, 1);
  VIDU_TRY(put_text16(out, m.name));
  VIDU_TRY(put_text32(out, m.select_sql));
  VIDU_TRY(put_text16(out, m.storage_table));
  put_u8(out, m.populated ? 1 : 0);
  put_u64(out, m.created_at);
  return out;
}

Result<ViewDefinition, SqlError> decode_view_record(std::string_view bytes) {
  RecordReader r(bytes);
  VIDU_TRY(version_byte(r, "invalid view definition version"));
  ViewDefinition v;
  v.name = VIDU_TRY(r.text16());
  v.sql = VIDU_TRY(r.text32());
  v.column_aliases = VIDU_TRY(r.text16_list());
  return v;
}

Result<TriggerDefinition, SqlError> decode_trigger_record(std::string_view bytes) {
  RecordReader r(bytes);
  VIDU_TRY(version_byte(r, "invalid trigger definition version"));
  TriggerDefinition t;
  t.name = VIDU_TRY(r.text16());
  const std::uint8_t timing = VIDU_TRY(r.u8());
  // The tag is checked before the cast, so a stored 3 is refused and never becomes a timing value.
  if (timing > 2) return Err{SqlError::invalid_value("invalid trigger timing tag")};
  t.timing = static_cast<sql::TriggerTiming>(timing);
  const std::uint16_t n = VIDU_TRY(r.u16());
  // Each event takes at least one byte, its tag, so the bytes left limit how many can follow. A
  // count of 65535 in a short record need not be reserved in full.
  t.events.reserve(reserve_bound(n, r.remaining(), 1));
  for (std::uint16_t i = 0; i < n; ++i) {
    const std::uint8_t tag = VIDU_TRY(r.u8());
    sql::TriggerEvent e;
    if (tag == 0) {
      e.kind = sql::TriggerEvent::Kind::Insert;
    } else if (tag == 1) {
      e.kind = sql::TriggerEvent::Kind::Delete;
    } else if (tag == 2) {
      e.kind = sql::TriggerEvent::Kind::Update;
      // The list has to be read here even if it is empty, or the next tag would be taken from its
      // bytes.
      e.columns = VIDU_TRY(r.text16_list());
    } else {
      return Err{SqlError::invalid_value("invalid trigger event tag")};
    }
    t.events.push_back(std::move(e));
  }
  t.target = VIDU_TRY(r.text16());
  const std::uint8_t granularity = VIDU_TRY(r.u8());
  if (granularity > 1) return Err{SqlError::invalid_value("invalid trigger granularity tag")};
  t.granularity = static_cast<sql::TriggerGranularity>(granularity);
  // The encoder writes 0 or 1, but any value other than 0 is read as present.
  if (VIDU_TRY(r.u8()) != 0) {
    sql::TransitionTables tt;
    tt.new_table_alias = VIDU_TRY(r.opt_text16());
    tt.old_table_alias = VIDU_TRY(r.opt_text16());
    t.referencing = std::move(tt);
  }
  if (VIDU_TRY(r.u8()) != 0) t.when_sql = VIDU_TRY(r.text32());
  t.body_sql = VIDU_TRY(r.text32());
  t.enabled = VIDU_TRY(r.u8()) != 0;
  t.created_at = VIDU_TRY(r.u64());
  return t;
}

Result<MatviewDefinition, SqlError> decode_matview_record(std::string_view bytes) {
  RecordReader r(bytes);
  VIDU_TRY(version_byte(r, "invalid matview definition version"));
  MatviewDefinition m;
  m.name = VIDU_TRY(r.text16());
  m.select_sql = VIDU_TRY(r.text32());
  // The storage table's name lies between the query text and the populated flag, as
  // encode_definition_record wrote it.
  m.storage_table = VIDU_TRY(r.text16());
  m.populated = VIDU_TRY(r.u8()) != 0;
  m.created_at = VIDU_TRY(r.u64());
  return m;
}

Result<void, SqlError> store_trigger_record(storage::WriteTxn& txn, const TriggerDefinition& trigger) {
  const std::string record = VIDU_TRY(encode_trigger_record(trigger));
  return store_record(txn, kTriggersTree, trigger.name, record);
}

Result<void, SqlError> store_matview_record(storage::WriteTxn& txn, const MatviewDefinition& matview) {
  const std::string record = VIDU_TRY(encode_definition_record(matview));
  return store_record(txn, kMatviewsTree, matview.name, record);
}

std::uint64_t catalog_creation_time() {
  const std::int64_t micros = eval::StatementContext::current().clock();
  // A negative clock reading becomes 0, because casting -1 to the unsigned type would give
  // 18446744073709551615.
  return micros < 0 ? 0 : static_cast<std::uint64_t>(micros);
}

}  // namespace viduvurar::catalog
