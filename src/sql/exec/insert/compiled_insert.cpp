/*
 * Turns an INSERT statement into a plan that can be run again with new parameters, and writes
 * simple one-row inserts straight into storage. compile_insert_plan copies the table's schema,
 * prepares the statement and binds each VALUES item to a parameter or a constant; if nothing in
 * the table or statement needs more work, compile_fast_program turns those bindings into a record
 * template with patches, parent-key probes and index entries. At run time run_fast checks the
 * parameters, fills the template, probes the parents and then writes. If the parameters do not
 * fit, it returns no count before the first write, and execute carries on with execute_insert. The
 * plan is const while it runs; the scratch buffers are thread-local.
 */
#include "sql/exec/insert/compiled_insert.hpp"

#include <cstring>

#include "common/bytes.hpp"
#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/catalog/sql_commit.hpp"
#include "sql/convert/cast.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/exec/index/index_entries.hpp"
#include "sql/translate/classify.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec::insert {

using sql::SqlError;
using sql::Value;

namespace {

// The record header keeps the slot count in the low 15 bits of a 16-bit word whose top bit
// build_row_template sets, so 32767 (0x7FFF) is the largest count that fits.
constexpr std::size_t kMaxTemplateSlots = 32767;

// What a column of the template row is bound to.
struct Binding {
  // None means nothing supplies the column; a stored column still in that state makes
  // compile_fast_program give up. Computed is set there, once a generated column has its patch or
  // folded value.
  enum class Kind : std::uint8_t { None, Param, Constant, Computed };
  Kind kind = Kind::None;
  // Zero-based index into the parameter span, meaningful only for Kind::Param.
  std::uint16_t param = 0;
  Value constant;
};

// True for a key column whose collation changes its key bytes. The parent probes use the plain
// encode_key_value, so they would look for the wrong key in such a column.
bool is_collated_key_column(const sql::ColumnDef& c) {
  if (c.data_type.tag == sql::ValueTag::Text && c.collation != sql::Collation::Binary) return true;
  return c.data_type.tag == sql::ValueTag::Interval && c.collation == sql::Collation::IntervalLength;
}

// Returns no program as soon as it meets something run_fast cannot do; the plan then stays in
// prepared mode. The caller must have checked that the key is a single INTEGER column, because
// primary_key[0] is taken as the whole key. `bound` is taken by value because generated columns
// are marked in it along the way.
std::optional<FastProgram> compile_fast_program(const catalog::Catalog& catalog, const sql::TableSchema& table,
                                                const PreparedInsert& prep, std::vector<Binding> bound) {
  FastProgram fp;
  if (prep.conflict) {
    const ConflictPlan& cp = *prep.conflict;
    if (!cp.do_update) {
      // run_fast learns of a conflict from insert_row, which covers the primary key alone. Foreign
      // keys are refused because the probes run before that insert: a row that DO NOTHING would
      // skip could otherwise fail with a missing parent.
      if (cp.target != ConflictTargetKind::PrimaryKey || !table.indexes.empty() || !table.foreign_keys.empty())
        return std::nullopt;
      fp.conflict = FastProgram::Conflict::DoNothing;
    } else {
      // An update with a WHERE, or one that was not reduced to increment steps, needs the general
      // executor.
      if (cp.where || !cp.increments) return std::nullopt;
      fp.conflict = FastProgram::Conflict::DoUpdate;
      fp.increments = *cp.increments;
    }
  }
  // A parameter fills an INTEGER column, or a TEXT column whose bytes are
  // only spliced into the record: every other use below (key, generated
  // column, foreign key, index entry) takes INTEGER columns only.
  const auto integer_param = [&](std::size_t col) {
    return bound[col].kind == Binding::Kind::Param && table.columns[col].data_type.tag == sql::ValueTag::Integer;
  };
  for (std::size_t col = 0; col < bound.size(); ++col) {
    if (bound[col].kind != Binding::Kind::Param) continue;
    const sql::ValueTag tag = table.columns[col].data_type.tag;
    // Parameter indexes are zero-based here, so the 256th parameter (index 255) is accepted and
    // the 257th is declined. This also catches the capped index 0xFFFF that compile_insert_plan
    // stores for very large numbers.
    if ((tag != sql::ValueTag::Integer && tag != sql::ValueTag::Text) || bound[col].param > 255) return std::nullopt;
  }
  const std::uint16_t pk = table.primary_key[0];
  if (!integer_param(pk)) return std::nullopt;
  fp.key_param = bound[pk].param;
  // Generated columns become patch operations over bound columns.
  struct Computed {
    FastPatch patch;
    std::optional<Value> folded;
  };
  std::vector<std::optional<Computed>> computed(table.columns.size());
  for (const GeneratedItem& g : prep.generated) {
    const sql::GeneratedForm& f = g.form;
    Computed out;
    // The form is slot_a * k + c. Over a parameter it becomes a Linear patch worked out per
    // execution; over an INTEGER constant it is folded now, so constant 5 with k = 3 and c = 2
    // puts 17 in the template.
    if (f.kind == sql::GeneratedForm::Kind::ScaleOffset) {
      const Binding& in = bound[f.slot_a];
      if (integer_param(f.slot_a)) {
        out.patch = FastPatch{FastPatch::Op::Linear, in.param, 0, 0, f.k, f.c};
      } else if (in.kind == Binding::Kind::Constant && in.constant.tag() == sql::ValueTag::Integer) {
        std::int64_t r = 0;
        // An overflow while folding must not fail the compilation, since the error belongs to an
        // execution. Without a fast program, the executor meets the expression when the statement
        // runs.
        if (__builtin_mul_overflow(in.constant.as_int(), f.k, &r) || __builtin_add_overflow(r, f.c, &r))
          return std::nullopt;
        out.folded = Value::integer(r);
      } else {
        return std::nullopt;
      }
    } else if (f.kind == sql::GeneratedForm::Kind::Sum) {
      const Binding& a = bound[f.slot_a];
      const Binding& b = bound[f.slot_b];
      // Both operands must be of the same sort: two parameters give a Sum patch, two INTEGER
      // constants a folded value. A parameter plus a constant has no patch here and is declined.
      if (integer_param(f.slot_a) && integer_param(f.slot_b)) {
        out.patch = FastPatch{FastPatch::Op::Sum, a.param, b.param, 0, 0, 0};
      } else if (a.kind == Binding::Kind::Constant && b.kind == Binding::Kind::Constant &&
                 a.constant.tag() == sql::ValueTag::Integer && b.constant.tag() == sql::ValueTag::Integer) {
        std::int64_t r = 0;
        if (__builtin_add_overflow(a.constant.as_int(), b.constant.as_int(), &r)) return std::nullopt;
        out.folded = Value::integer(r);
      } else {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    computed[g.position] = out;
    // From here on the column is neither a parameter nor a constant, so a later generated column,
    // foreign key or index that reads it declines the program.
    bound[g.position].kind = Binding::Kind::Computed;
  }
  for (const sql::ForeignKeySchema& fk : table.foreign_keys) {
    // The probes run at once, before the row is written, whereas an initially deferred key is not
    // to be checked until later.
    if (fk.deferrable && fk.initially_deferred) return std::nullopt;
    const sql::TableSchema* parent = catalog::fk_parent_table(catalog, table, fk);
    // A row may be its own parent in a self-referencing key, but the probe runs before the row
    // exists. The name is compared as well as the address because `table` is the plan's own copy
    // of the schema, not the catalog's object.
    if (parent == nullptr || parent == &table || fk.foreign_table == table.name) return std::nullopt;
    if (fk.referred_columns.size() != parent->primary_key.size() || fk.columns.size() != fk.referred_columns.size())
      return std::nullopt;
    FastProbe probe;
    probe.parent = parent->name;
    probe.label = fk.name ? *fk.name : fk.foreign_table;
    for (std::size_t i = 0; i < fk.columns.size(); ++i) {
      const sql::ColumnDef& pcol = parent->columns[parent->primary_key[i]];
      // The probe key is the parameters encoded one after another, so the referred columns must be
      // the parent's primary key in the same order. With parent key (x, y), a reference to (x, y)
      // passes and one to (y, x) declines.
      if (!catalog::names_equal(pcol.name, fk.referred_columns[i]) || is_collated_key_column(pcol)) return std::nullopt;
      const Binding& b = bound[fk.columns[i]];
      if (!integer_param(fk.columns[i])) return std::nullopt;
      probe.params.push_back(b.param);
    }
    fp.probes.push_back(std::move(probe));
  }
  for (const sql::IndexSchema& ix : table.indexes) {
    // run_fast writes one entry per index with no lookup and no test, so an index that needs a
    // uniqueness check, a predicate or several entries for a row is left to the executor.
    if (ix.unique || ix.predicate || ix.kind.inverted) return std::nullopt;
    FastIndexEntry entry;
    catalog::index_tree_name_into(entry.tree, table.name, ix.name);
    for (const sql::IndexKeyPart& part : ix.key_parts) {
      // A key part without a column is an expression, which the fast path has no means to
      // evaluate.
      if (!part.column) return std::nullopt;
      const Binding& b = bound[*part.column];
      if (!integer_param(*part.column)) return std::nullopt;
      entry.params.emplace_back(b.param, part.collation);
    }
    fp.indexes.push_back(std::move(entry));
  }
  // The record template: constants in place, INTEGER holes for parameters
  // and computed columns, NULL for dropped and VIRTUAL slots.
  const std::size_t n = table.physical_columns.size();
  if (n > kMaxTemplateSlots) return std::nullopt;
  std::vector<TemplateSlot> slots(n);
  std::vector<std::optional<FastPatch>> slot_patch(n);
  for (std::size_t p = 0; p < n; ++p) {
    const std::uint32_t col = table.physical_columns[p];
    // A skipped slot keeps its default kind, Null, and so gets a NULL bit and no cell.
    if (col == sql::TableSchema::kPhysicalHole) continue;
    // This test has to come before the switch: a VIRTUAL column may have no binding, and
    // Kind::None would decline the whole program.
    if (table.columns[col].generated_kind == sql::GeneratedColumnKind::Virtual) continue;
    const Binding& b = bound[col];
    switch (b.kind) {
      case Binding::Kind::Param:
        if (table.columns[col].data_type.tag == sql::ValueTag::Text) {
          slots[p].kind = TemplateSlot::Kind::TextHole;
          slot_patch[p] = FastPatch{FastPatch::Op::Text, b.param, 0, 0, 0, 0};
        } else {
          slots[p].kind = TemplateSlot::Kind::IntegerHole;
          slot_patch[p] = FastPatch{FastPatch::Op::Copy, b.param, 0, 0, 0, 0};
        }
        break;
      case Binding::Kind::Constant:
        // A NULL constant leaves the slot at its default Null, so it costs a bitmap bit and no
        // cell.
        if (!b.constant.is_null()) slots[p] = TemplateSlot{TemplateSlot::Kind::Value, b.constant};
        break;
      case Binding::Kind::Computed:
        if (computed[col]->folded) {
          slots[p] = TemplateSlot{TemplateSlot::Kind::Value, *computed[col]->folded};
        } else {
          slots[p].kind = TemplateSlot::Kind::IntegerHole;
          slot_patch[p] = computed[col]->patch;
        }
        break;
      case Binding::Kind::None: return std::nullopt;
    }
  }
  auto [record, holes] = build_row_template(slots);
  fp.record = std::move(record);
  // The offsets are known only now that the template is laid out. Each slot made a hole above was
  // given a patch in the same branch, so the dereference holds. Holes come in slot order, which
  // gives the ascending offsets build_fast_record depends on.
  for (const TemplateHole& h : holes) {
    FastPatch patch = *slot_patch[h.slot];
    patch.offset = h.offset;
    fp.patches.push_back(patch);
  }
  return fp;
}

// False for a NULL too, whose tag is not Integer, and for an index past the end of the parameters,
// so a short parameter list makes run_fast decline.
bool is_integer(std::span<const Value> params, std::uint16_t i) {
  return i < params.size() && params[i].tag() == sql::ValueTag::Integer;
}

// A TEXT parameter the general road would store as given (valid UTF-8).
bool is_storable_text(std::span<const Value> params, std::uint16_t i) {
  return i < params.size() && params[i].tag() == sql::ValueTag::Text && sql::is_valid_utf8(params[i].as_text());
}

// The program's record for these parameters (checked by run_fast): the
// template's bytes between the holes, each hole's value in its cell.
Result<void, SqlError> build_fast_record(const FastProgram& fp, std::span<const Value> params,
                                         sql::ByteBuffer& record) {
  record.clear();
  std::size_t from = 0;
  // `from` is the first template byte not yet copied. With two INTEGER slots the template has 2
  // header bytes, 1 bitmap byte and cells at offsets 3 and 12. The first pass copies bytes 0 to 3,
  // appends eight value bytes and sets `from` to 12; the second copies byte 12, appends eight and
  // sets it to 21, the template's end.
  for (const FastPatch& p : fp.patches) {
    // The template up to and with the hole's tag byte.
    record.insert(record.end(), fp.record.begin() + static_cast<std::ptrdiff_t>(from),
                  fp.record.begin() + static_cast<std::ptrdiff_t>(p.offset) + 1);
    if (p.op == FastPatch::Op::Text) {
      const std::string_view text = params[p.a].as_text();
      const std::size_t at = record.size();
      record.resize(at + 4 + text.size());
      store_le32(record.data() + at, static_cast<std::uint32_t>(text.size()));
      // The guard matters because an empty view may hold a null pointer, which memcpy must not be
      // given even for zero bytes.
      if (!text.empty()) std::memcpy(record.data() + at + 4, text.data(), text.size());
      // Skips the template's whole text cell, one tag byte and four length bytes. The text makes
      // the record longer than the template, so p.offset is a position in the template and not in
      // `record`.
      from = p.offset + 5;
      continue;
    }
    std::int64_t v = 0;
    switch (p.op) {
      case FastPatch::Op::Copy: v = params[p.a].as_int(); break;
      case FastPatch::Op::Constant: v = p.c; break;
      case FastPatch::Op::Sum:
        // An overflow is the statement's error, not a reason to decline. run_fast builds the
        // record before it writes, so nothing has been stored when this returns.
        if (__builtin_add_overflow(params[p.a].as_int(), params[p.b].as_int(), &v))
          return Err{SqlError::integer_overflow()};
        break;
      case FastPatch::Op::Linear:
        if (__builtin_mul_overflow(params[p.a].as_int(), p.k, &v) || __builtin_add_overflow(v, p.c, &v))
          return Err{SqlError::integer_overflow()};
        break;
      case FastPatch::Op::Text: break;
    }
    const std::size_t at = record.size();
    record.resize(at + 8);
    store_le64(record.data() + at, static_cast<std::uint64_t>(v));
    from = p.offset + 9;
  }
  record.insert(record.end(), fp.record.begin() + static_cast<std::ptrdiff_t>(from), fp.record.end());
  return {};
}

}  // namespace

// Lays out a 16-bit little-endian header, a NULL bitmap of one bit per slot, then the cells of the
// slots that are not NULL. The offsets in the returned holes refer to the returned buffer and hold
// only while its layout is unchanged.
std::pair<sql::ByteBuffer, std::vector<TemplateHole>> build_row_template(std::span<const TemplateSlot> slots) {
  const std::size_t n = slots.size();
  VIDU_ASSERT(n <= kMaxTemplateSlots, "unrepresentable encoded row template");
  sql::ByteBuffer out;
  // Nine bytes per slot fit a tag and an eight-byte value; longer constants just make the buffer
  // grow.
  out.reserve(2 + (n + 7) / 8 + 9 * n);
  // For three slots the header is 0x8003, stored as the bytes 03 80.
  const auto header = static_cast<std::uint16_t>(n | 0x8000);
  out.push_back(static_cast<std::uint8_t>(header & 0xFF));
  out.push_back(static_cast<std::uint8_t>(header >> 8));
  out.resize(2 + (n + 7) / 8, 0);
  std::vector<TemplateHole> holes;
  for (std::size_t i = 0; i < n; ++i) {
    const TemplateSlot& s = slots[i];
    if (s.kind == TemplateSlot::Kind::Null || (s.kind == TemplateSlot::Kind::Value && s.value.is_null())) {
      // Slot i has bit i % 8 of byte 2 + i / 8, so slot 8 is the lowest bit of byte 3. A NULL slot
      // adds no cell, and the cells after it move up.
      out[2 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    } else if (s.kind == TemplateSlot::Kind::IntegerHole) {
      // The offset is taken before the tag is pushed, so it points at the tag byte itself.
      // build_fast_record copies up to and including that byte.
      holes.push_back(TemplateHole{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(out.size())});
      out.push_back(4);
      out.resize(out.size() + 8, 0);
    } else if (s.kind == TemplateSlot::Kind::TextHole) {
      holes.push_back(TemplateHole{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(out.size()), true});
      sql::encode_column_cell(Value::text({}), out);
    } else {
      sql::encode_column_cell(s.value, out);
    }
  }
  return {std::move(out), std::move(holes)};
}

bool CompiledInsert::skips_statement_context() const noexcept { return prepared && skips_context; }

// Has three results: no value when the parameters do not fit, an error that ends the statement, or
// the number of rows affected. `fast` and `prepared` must both be set, as they are dereferenced
// unchecked. Every decline comes before the first write, and that is what lets the caller run the
// statement again through the executor.
Result<std::optional<std::uint64_t>, SqlError> CompiledInsert::run_fast(storage::WriteTxn& txn,
                                                                         catalog::Catalog& catalog,
                                                                         std::span<const Value> params) const {
  using Out = std::optional<std::uint64_t>;
  const FastProgram& fp = *fast;
  const sql::TableSchema& table = *prepared->table;
  // Decline before anything is written when a parameter does not fit.
  if (!is_integer(params, fp.key_param)) return Out();
  std::size_t text_bytes = 0;
  for (const FastPatch& p : fp.patches) {
    if (p.op == FastPatch::Op::Constant) continue;
    if (p.op == FastPatch::Op::Text) {
      if (!is_storable_text(params, p.a)) return Out();
      // The template already counts the tag and length of each TEXT cell, so a parameter adds just
      // its bytes: a 40-byte template with texts of 3 and 7 bytes makes a 50-byte record.
      text_bytes += params[p.a].as_text().size();
      continue;
    }
    if (!is_integer(params, p.a) || (p.op == FastPatch::Op::Sum && !is_integer(params, p.b))) return Out();
  }
  if (text_bytes > kMaxInsertRowSize - fp.record.size()) return Out();
  for (const FastProbe& probe : fp.probes)
    for (std::uint16_t i : probe.params)
      if (!is_integer(params, i)) return Out();
  for (const FastIndexEntry& e : fp.indexes)
    for (const auto& [i, collation] : e.params)
      if (!is_integer(params, i)) return Out();
  if (is_cancelled(txn.cancel())) return Err{SqlError::interrupted()};

  // These buffers keep their capacity from one execution to the next on a thread, so old bytes
  // must be cleared before use. build_fast_record clears `record` itself.
  thread_local sql::ByteBuffer key, record, probe_key;
  const std::int64_t pk = params[fp.key_param].as_int();
  key.clear();
  sql::encode_key_value(params[fp.key_param], key);
  // Building comes before the probes, so an arithmetic overflow is reported ahead of a missing
  // parent.
  VIDU_TRY(build_fast_record(fp, params, record));
  for (const FastProbe& probe : fp.probes) {
    probe_key.clear();
    for (std::uint16_t i : probe.params) sql::encode_key_value(params[i], probe_key);
    // A parent key this transaction already knows to be present needs no read. A key found by the
    // read below is remembered, so repeated inserts under the same parent can skip it.
    if (txn.key_known_present(probe.parent, probe_key)) continue;
    auto found = txn.get(probe.parent, probe_key);
    if (!found.ok()) return Err{SqlError(std::move(found).error())};
    if (!found->has_value()) return Err{SqlError::foreign_key_violation(probe.label)};
    txn.remember_present_key(probe.parent, probe_key);
  }
  if (fp.conflict == FastProgram::Conflict::DoUpdate) {
    catalog::note_table_written(catalog, table.name);
    thread_local std::vector<std::uint8_t> current, out;
    const eval::ColumnScope scope = eval::build_column_scope(table.columns);
    // The callback receives the stored row's bytes and writes the incremented row to `next`; an
    // error in it fails the statement. The buffers and the scope must stay alive until the call
    // returns.
    auto outcome = txn.upsert<SqlError>(table.name, key, record, current, out,
                                        [&](ByteView existing, std::vector<std::uint8_t>& next) -> Result<bool, SqlError> {
                                          VIDU_TRY(apply_increment_update(table, scope, key, existing, fp.increments,
                                                                          next, txn.cancel().get()));
                                          return true;
                                        });
    if (!outcome.ok()) return Err{std::move(outcome).error()};
    catalog::note_table_appended(catalog, table.name, true, true, false, 0, true);
    // An update that leaves the stored row as it was counts as 0 rows; an insert or a real change
    // counts as 1.
    return Out(*outcome == storage::UpsertOutcome::Unchanged ? 0 : 1);
  }
  auto inserted = txn.insert_row(table.name, key, record);
  if (!inserted.ok()) return Err{SqlError(std::move(inserted).error())};
  // False means that the key is already there. A plain INSERT reports the duplicate, while DO
  // NOTHING counts 0 rows; both leave before any index entry is written.
  if (!*inserted) {
    if (fp.conflict == FastProgram::Conflict::Plain) return Err{SqlError::duplicate_key()};
    catalog::note_table_appended(catalog, table.name, true, true, false, 0, false);
    return Out(0);
  }
  // An entry's key is the encoded index values followed by the row's primary key, with an empty
  // value. Rows 1 and 2 that both hold 7 in the indexed column thus get the distinct keys (7, 1)
  // and (7, 2). A part with a collation must be encoded under it, or its entry would sort in the
  // wrong place.
  for (const FastIndexEntry& e : fp.indexes) {
    probe_key.clear();
    for (const auto& [i, collation] : e.params) {
      if (collation == sql::Collation::Binary) {
        sql::encode_key_value(params[i], probe_key);
      } else {
        sql::encode_key_value_collated(params[i], collation, probe_key);
      }
    }
    probe_key.insert(probe_key.end(), key.begin(), key.end());
    auto put = txn.insert(e.tree, probe_key, {});
    if (!put.ok()) return Err{SqlError(std::move(put).error())};
  }
  catalog::note_table_appended(catalog, table.name, fp.conflict != FastProgram::Conflict::Plain, true,
                               fp.conflict == FastProgram::Conflict::Plain, pk, true);
  return Out(1);
}

Result<BodyResult, SqlError> CompiledInsert::execute(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                     const sql::Statement& statement,
                                                     std::span<const Value> parameters) const {
  const auto* stmt = statement.as<sql::InsertStmt>();
  if (stmt == nullptr) return Err{SqlError::unsupported("CompiledInsert received non-INSERT statement")};
  // A decline falls through to the executor with nothing written. An error does not: it is
  // returned at once and the insert is not tried again.
  if (fast) {
    std::optional<std::uint64_t> done = VIDU_TRY(run_fast(txn, catalog, parameters));
    if (done) return BodyResult::count(*done);
  }
  // A query source keeps the general road, where the table-to-table copy can take it.
  const PreparedInsert* prep = prepared && stmt->source.query() == nullptr ? &*prepared : nullptr;
  InsertOutcome out = VIDU_TRY(execute_insert(txn, catalog, *stmt, parameters, prep));
  if (out.returning) return BodyResult::of(std::move(*out.returning));
  return BodyResult::count(out.rows);
}

Result<std::optional<BodyResult>, SqlError> CompiledInsert::execute_without_context(
    storage::WriteTxn& txn, catalog::Catalog& catalog, const sql::Statement& statement,
    std::span<const Value> parameters) const {
  // Only the fast program runs without the context: it reads its parameters
  // from the span and no zone or clock. Everything else, the general INSERT
  // it falls back to included, runs under the installed context.
  if (!skips_statement_context() || !fast || statement.as<sql::InsertStmt>() == nullptr)
    return std::optional<BodyResult>();
  // Declining gives an empty result and leaves storage untouched, so the statement can still be
  // run through execute.
  std::optional<std::uint64_t> done = VIDU_TRY(run_fast(txn, catalog, parameters));
  if (!done) return std::optional<BodyResult>();
  return std::optional<BodyResult>(BodyResult::count(*done));
}

// Returns null when the name is neither a table nor a view, or when preparing fails; the error
// itself is dropped here. For a view or materialized view the plan has neither `prepared` nor
// `fast`, and execute then calls execute_insert without a prepared part.
std::shared_ptr<const CompiledInsert> compile_insert_plan(const catalog::Catalog& catalog,
                                                          const sql::InsertStmt& stmt) {
  const std::string name = catalog::fold_name(stmt.table);
  auto plan = std::make_shared<CompiledInsert>();
  plan->target = name;
  const sql::TableSchema* found = catalog::find_table(catalog, name);
  // A materialized view is recognised even if a table of the same name was found, while a plain
  // view counts only if there is no such table.
  if (catalog::find_matview(catalog, name) != nullptr || (found == nullptr && catalog::find_view(catalog, name))) {
    return plan;
  }
  if (found == nullptr) return nullptr;
  // The plan works on its own copy of the schema. owned_table keeps that copy alive for as long as
  // the prepared part that refers to it.
  auto table = std::make_shared<const sql::TableSchema>(*found);
  auto prepared = prepare_insert(catalog, *table, stmt);
  if (!prepared.ok()) return nullptr;
  PreparedInsert prep = std::move(prepared).value();
  prep.owned_table = table;
  const sql::TableSchema& t = *table;
  if (prep.needs_scope) {
    prep.scope = std::make_shared<const eval::ColumnScope>(eval::build_column_scope(t.columns));
    // IndexExpressions borrows both the schema's indexes and the scope. Both live behind shared
    // pointers, so they stay at the same address when `prep` is moved into the plan.
    prep.index_exprs = std::make_shared<const IndexExpressions>(t, *prep.scope);
  }

  // A one-row VALUES template of literals and parameters.
  std::optional<std::vector<Binding>> bound;
  bool values_subquery = false;
  if (const auto* rows = stmt.source.values()) {
    // Rows of a multi-row VALUES are scanned too, though they cannot be bound below: the answer is
    // stored in `prep` for the executor as well.
    for (const auto& r : *rows)
      for (const sql::Expr& e : r) values_subquery = values_subquery || sql::contains_subquery(e);
    if (rows->size() == 1 && (*rows)[0].size() == prep.positions.size()) {
      bound.emplace(t.columns.size());
      for (std::size_t i = 0; i < prep.positions.size() && bound; ++i) {
        const sql::Expr& e = (*rows)[0][i];
        const sql::ColumnDef& c = t.columns[prep.positions[i]];
        Binding b;
        if (const auto* p = e.as<sql::ex::Parameter>()) {
          // Parameters are numbered from 1 here, so index 0 has no place in the span and the
          // subtraction below would wrap around.
          if (p->index == 0) {
            bound.reset();
            break;
          }
          b.kind = Binding::Kind::Param;
          // Capping stops a huge number from wrapping to a small one: parameter 65537 would become
          // index 0 in 16 bits, but is stored as 65535, which compile_fast_program declines.
          b.param = static_cast<std::uint16_t>(std::min<std::uint64_t>(p->index - 1, 0xFFFF));
        } else if (const auto* lit = e.as<sql::ex::Literal>()) {
          // The statement breaks a NOT NULL rule, but that has to surface when it runs, so it is
          // left to the executor. A failed coercion below is treated the same way.
          if (lit->value.is_null() && !c.nullable) {
            bound.reset();
            break;
          }
          // Coercing the literal once here gives the template the column's own type, so the
          // constant costs nothing per execution.
          auto coerced = lit->value.is_null() ? Result<Value, SqlError>(Value())
                                              : sql::coerce_checked(lit->value, c.data_type, t.strict);
          if (!coerced.ok()) {
            bound.reset();
            break;
          }
          b.kind = Binding::Kind::Constant;
          b.constant = std::move(coerced).value();
        } else {
          bound.reset();
          break;
        }
        (*bound)[prep.positions[i]] = std::move(b);
      }
    }
  }
  prep.values_checked = true;
  prep.values_subquery = values_subquery;
  bool has_default = false;
  for (const sql::ColumnDef& c : t.columns) has_default = has_default || c.default_expr.has_value();
  bool covered = false;
  if (bound && !has_default) {
    // A column counts as covered if the statement names it, it is generated, or it is VIRTUAL. One
    // omitted column rules out the fast path, since the template would have no source for it.
    std::vector<std::uint8_t> seen(t.columns.size(), 0);
    for (std::uint16_t p : prep.positions) seen[p] = 1;
    for (const GeneratedItem& g : prep.generated) seen[g.position] = 1;
    for (const sql::ColumnDef& c : t.columns)
      if (c.generated_kind == sql::GeneratedColumnKind::Virtual) seen[c.position] = 1;
    covered = std::all_of(seen.begin(), seen.end(), [](std::uint8_t f) { return f != 0; });
  }
  const auto triggers = triggers_of_table(catalog, t.name);
  bool generated_linear = true;
  bool virtual_before = false;
  for (const GeneratedItem& g : prep.generated) {
    generated_linear = generated_linear && g.form.kind != sql::GeneratedForm::Kind::General;
    virtual_before = virtual_before || t.columns[g.position].generated_kind == sql::GeneratedColumnKind::Virtual;
  }
  // Looks through the foreign keys of the whole catalog, this table's own included. The cost falls
  // on compilation, not on each execution.
  bool referenced = false;
  for (const auto& [other_name, other] : catalog.tables)
    for (const sql::ForeignKeySchema& fk : other.foreign_keys)
      referenced = referenced || catalog::names_equal(fk.foreign_table, t.name);
  // The conditions rule out work that run_fast does not do, such as checks, INSERT triggers and
  // RETURNING. UPDATE triggers and references from other tables matter here only for DO UPDATE,
  // which can change an existing row. single_integer_key is what allows compile_fast_program to
  // read primary_key[0] alone.
  const bool fast_ok = !values_subquery && !virtual_before && prep.after_virtual.empty() && !has_default &&
                       !prep.has_checks && !stmt.returning && bound && covered && prep.single_integer_key &&
                       !has_any_trigger(triggers, sql::TriggerEvent::Kind::Insert) &&
                       !has_ann_index(t) &&
                       !(prep.conflict && prep.conflict->do_update &&
                         (has_any_trigger(triggers, sql::TriggerEvent::Kind::Update) || referenced)) &&
                       generated_linear;
  // The result may still be empty, which leaves the plan in prepared mode. This must run before
  // `prep` is moved away below.
  if (fast_ok) plan->fast = compile_fast_program(catalog, t, prep, *bound);
  // Narrower than having a fast program: a conflict clause, an index or a foreign key in either
  // direction keeps the plan under the statement context.
  plan->skips_context = plan->fast.has_value() && !prep.conflict && t.indexes.empty() && t.foreign_keys.empty() &&
                        !referenced;
  plan->prepared = std::move(prep);
  return plan;
}

}  // namespace viduvurar::exec::insert
