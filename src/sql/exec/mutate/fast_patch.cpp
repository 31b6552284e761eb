/*
 * Applies a simple numeric UPDATE directly to the bytes of stored records. The plan step compiles
 * the filter into terms and the SET list into items, both naming their columns by slot in one
 * sorted list of needed positions; bind then supplies the parameter values. For each row, decide
 * locates the needed cells, tests the terms and computes the payloads, trying raw numbers first
 * and the evaluator's routines second. The cell locations and payloads describe only the latest
 * record, so write has to follow a Patched decide on the same bytes, before decide sees another
 * row.
 */
#include "sql/exec/mutate/fast_patch.hpp"

#include <algorithm>
#include <bit>

#include "common/bytes.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/eval/binary_ops.hpp"
#include "sql/exec/write/record_cells.hpp"
#include "sql/exec/mutate/record_plans.hpp"
#include "sql/exec/scan/scan_keys.hpp"

namespace viduvurar::exec {

namespace {

bool numeric_tag(sql::ValueTag t) { return t == sql::ValueTag::Integer || t == sql::ValueTag::Real; }

bool arithmetic(sql::BinOp op) {
  return op == sql::BinOp::Add || op == sql::BinOp::Sub || op == sql::BinOp::Mul;
}

}  // namespace

// An unsupported shape ends planning at once, so a returned plan covers the whole WHERE and the
// whole SET list. It still declines every row until bind succeeds, because bound_ starts false.
std::optional<FastPatch> FastPatch::plan(const sql::TableSchema& table, const eval::ColumnScope& scope,
                                         std::span<const FastPatchTarget> targets, const sql::Expr* where) {
  FastPatch fp;
  fp.physical_columns_ = table.physical_columns.size();
  fp.strict_ = table.strict;
  const bool integer_key = table.primary_key.size() == 1 &&
                           table.columns[table.primary_key[0]].data_type.tag == sql::ValueTag::Integer;
  // This looks at the whole table, not just the columns the statement names: one STORED generated
  // column anywhere rules the plan out.
  for (const sql::ColumnDef& c : table.columns)
    if (c.generated_kind == sql::GeneratedColumnKind::Stored) return std::nullopt;

  auto column = [&](const sql::Expr& e) -> std::optional<Source> {
    const auto* c = e.as<sql::ex::Column>();
    if (c == nullptr) return std::nullopt;
    auto at = eval::resolve_column(scope, c->name);
    if (!at.ok() || *at >= table.columns.size()) return std::nullopt;
    const auto logical = static_cast<std::uint16_t>(*at);
    const sql::ColumnDef& def = table.columns[logical];
    if (def.generated_kind != sql::GeneratedColumnKind::None || !numeric_tag(def.data_type.tag)) return std::nullopt;
    // The single INTEGER key column is read from the row's key instead of its record. Position 0
    // is only a filler here, since the key flag is tested before any slot is used, and needs_key_
    // tells decide to decode the key.
    if (integer_key && logical == table.primary_key[0]) {
      fp.needs_key_ = true;
      return Source{0, true};
    }
    const auto physical = physical_position(table, logical);
    if (!physical) return std::nullopt;
    return Source{*physical, false};
  };
  auto operand = [](const sql::Expr& e) -> std::optional<Operand> {
    if (const auto* lit = e.as<sql::ex::Literal>()) {
      if (!numeric_tag(lit->value.tag())) return std::nullopt;
      return Operand{lit->value, 0};
    }
    if (const auto* u = e.as<sql::ex::UnaryOp>()) {
      // A negated numeric literal, folded by the evaluator's own operator.
      const auto* lit = u->expr->as<sql::ex::Literal>();
      if (u->op != sql::UnaryOpKind::Neg || lit == nullptr || !numeric_tag(lit->value.tag())) return std::nullopt;
      // Folding at plan time turns the tree for -5 into the constant -5, so each row sees a plain
      // operand. A failed fold or a result that is not numeric gives no plan.
      auto folded = eval::eval_unary_op(u->op, lit->value);
      if (!folded.ok() || !numeric_tag(folded->tag())) return std::nullopt;
      return Operand{std::move(*folded), 0};
    }
    if (const auto* p = e.as<sql::ex::Parameter>()) {
      // Parameter numbers start at 1 because 0 in an Operand marks a literal. The value stays NULL
      // until bind replaces it.
      if (p->index == 0) return std::nullopt;
      return Operand{sql::Value::null(), p->index};
    }
    return std::nullopt;
  };

  // The WHERE: an AND chain of column-versus-operand comparisons.
  std::vector<const sql::Expr*> pending;
  // The vector is a stack. For (a AND b) AND c the outer node pushes c and then a AND b, which is
  // popped next and pushes b and then a, so the terms come out as a, b, c.
  if (where != nullptr) pending.push_back(where);
  while (!pending.empty()) {
    const sql::Expr& e = *pending.back();
    pending.pop_back();
    const auto* b = e.as<sql::ex::BinaryOp>();
    if (b == nullptr) return std::nullopt;
    if (b->op == sql::BinOp::And) {
      // Kept in source order: the right side waits under the left.
      pending.push_back(b->right.get());
      pending.push_back(b->left.get());
      continue;
    }
    if (!eval::is_comparison(b->op)) return std::nullopt;
    Term t;
    t.op = b->op;
    if (auto c = column(*b->left)) {
      // With a column on the left the right side has to be an operand, so comparing two columns
      // gives no plan.
      auto o = operand(*b->right);
      if (!o) return std::nullopt;
      t.column = *c;
      t.operand = std::move(*o);
    } else if (auto c2 = column(*b->right)) {
      auto o = operand(*b->left);
      if (!o) return std::nullopt;
      t.column = *c2;
      t.operand = std::move(*o);
      // The operator is kept as written and only the side is recorded: 5 < a stays Lt, and
      // evaluation puts the constant on the left.
      t.column_left = false;
    } else {
      return std::nullopt;
    }
    fp.terms_.push_back(std::move(t));
  }

  // The SET list.
  for (const FastPatchTarget& target : targets) {
    const sql::ValueTag tag = target.column->data_type.tag;
    // A nullable target is refused for the whole statement, since a NULL cell occupies no payload
    // bytes that could be overwritten in place.
    if (!numeric_tag(tag) || target.column->nullable) return std::nullopt;
    // Two items on one stored position would both write the same payload, so a repeated target
    // gives no plan.
    for (const Item& other : fp.items_)
      if (other.physical == target.physical) return std::nullopt;
    Item item;
    item.target = target.column;
    item.physical = target.physical;
    item.target_tag = static_cast<std::uint8_t>(sql::key_tag_of(tag));
    item.plain_target = target.column->data_type == sql::DataType::of(tag);
    if (auto o = operand(*target.value)) {
      item.operand = std::move(*o);
    } else {
      // What is not a lone operand has to be one arithmetic node with a column on one side and an
      // operand on the other. Nested arithmetic such as a + 1 + 2 fails, because its left side is
      // neither.
      const auto* b = target.value->as<sql::ex::BinaryOp>();
      if (b == nullptr || !arithmetic(b->op)) return std::nullopt;
      item.op = b->op;
      if (auto c = column(*b->left)) {
        auto o = operand(*b->right);
        if (!o) return std::nullopt;
        item.shape = Item::Shape::ColumnOp;
        item.column = *c;
        item.operand = std::move(*o);
      } else if (auto c2 = column(*b->right)) {
        auto o = operand(*b->left);
        if (!o) return std::nullopt;
        item.shape = Item::Shape::OpColumn;
        item.column = *c2;
        item.operand = std::move(*o);
      } else {
        return std::nullopt;
      }
    }
    fp.items_.push_back(std::move(item));
  }
  // At least one item means at least one needed position, which the call to needed_.back() below
  // relies on.
  if (fp.items_.empty()) return std::nullopt;

  // Positions are gathered first and numbered afterwards, because sorting and removing duplicates
  // moves them. For SET c = a + 1 WHERE b > 0 with a, b, c stored at 0, 1, 2, the list grows as 1,
  // 2, 0 and ends as 0, 1, 2. Ascending order is needed both by the binary search in slot_of and
  // by the single pass in locate_walk.
  for (const Term& t : fp.terms_)
    if (!t.column.key) fp.needed_.push_back(t.column.physical);
  for (const Item& i : fp.items_) {
    fp.needed_.push_back(i.physical);
    if (i.shape != Item::Shape::Operand && !i.column.key) fp.needed_.push_back(i.column.physical);
  }
  std::sort(fp.needed_.begin(), fp.needed_.end());
  fp.needed_.erase(std::unique(fp.needed_.begin(), fp.needed_.end()), fp.needed_.end());
  for (Item& i : fp.items_) {
    i.slot = fp.slot_of(i.physical);
    // An item that is a bare operand has no column; its default position 0 gets a slot here that
    // is not read.
    if (!i.column.key) i.column.slot = fp.slot_of(i.column.physical);
  }
  for (Term& t : fp.terms_)
    if (!t.column.key) t.column.slot = fp.slot_of(t.column.physical);
  fp.located_.resize(fp.needed_.size());
  // The first bitmap byte answers for the whole prefix.
  fp.fixed_prefix_ = fp.needed_.back() < 8 ? fp.needed_.back() + std::size_t{1} : 0;
  // Every position up to the last needed one has to be numeric, including those the statement does
  // not touch, because one cell of another width would shift all the cells after it. A position
  // without a column also switches the fixed layout off.
  for (std::size_t p = 0; p < fp.fixed_prefix_; ++p) {
    const std::uint32_t logical =
        p < table.physical_columns.size() ? table.physical_columns[p] : sql::TableSchema::kPhysicalHole;
    if (logical >= table.columns.size() || !numeric_tag(table.columns[logical].data_type.tag)) {
      fp.fixed_prefix_ = 0;
      break;
    }
  }
  // One bit per prefix position, lowest first: a prefix of 3 gives binary 111, and a prefix of 8
  // fills the byte.
  fp.prefix_null_mask_ = static_cast<std::uint8_t>((1U << fp.fixed_prefix_) - 1U);
  fp.payloads_.resize(fp.items_.size());
  return fp;
}

// Can be called again for each execution: literals keep their planned value, while parameters are
// overwritten. After the first failure the remaining operands are left unresolved, which is
// harmless because decide checks bound_ before using them.
bool FastPatch::bind(std::span<const sql::Value> parameters) {
  auto resolve = [&](Operand& o) {
    if (o.parameter == 0) return true;
    // Parameter n is found at index n - 1, so with two values parameter 2 reads index 1 and
    // parameter 3 fails.
    if (o.parameter > parameters.size() || !numeric_tag(parameters[o.parameter - 1].tag())) return false;
    o.value = parameters[o.parameter - 1];
    return true;
  };
  bound_ = true;
  for (Term& t : terms_) bound_ = bound_ && resolve(t.operand);
  for (Item& i : items_) {
    bound_ = bound_ && resolve(i.operand);
    const sql::Value& o = i.operand.value;
    i.operand_number = o.tag() == sql::ValueTag::Integer ? Number{true, o.i64_unchecked(), 0}
                       : o.tag() == sql::ValueTag::Real  ? Number{false, 0, o.real_unchecked()}
                                                         : Number{};
  }
  // Rebuilt on each bind, since the same parameter may be INTEGER in one execution and REAL in the
  // next.
  integer_operands_.clear();
  for (const Term& t : terms_) integer_operands_.push_back(t.operand.value.tag() == sql::ValueTag::Integer);
  return bound_;
}

// Expects a position that is in needed_; for another one it would return the place where it would
// be inserted.
std::size_t FastPatch::slot_of(std::uint32_t physical) const {
  return static_cast<std::size_t>(std::lower_bound(needed_.begin(), needed_.end(), physical) - needed_.begin());
}

// Builds a Value for the evaluator's routines. It depends on locate having filled located_ for
// this very record.
bool FastPatch::read(ByteView record, const Source& s, const sql::Value& key, sql::Value& out) const {
  if (s.key) {
    out = key;
    return true;
  }
  const Located& at = located_[s.slot];
  if (at.null) {
    out = sql::Value::null();
    return true;
  }
  const std::uint8_t tag = record[at.tag_offset];
  const std::uint64_t bits = load_le64(record.data() + at.tag_offset + 1);
  if (tag == static_cast<std::uint8_t>(sql::KeyTag::Integer)) {
    out = sql::Value::integer(static_cast<std::int64_t>(bits));
    return true;
  }
  if (tag == static_cast<std::uint8_t>(sql::KeyTag::Real)) {
    out = sql::Value::real(std::bit_cast<double>(bits));
    return true;
  }
  return false;
}

// Call this only when the bound operand is an INTEGER, as the constant is read unchecked. An empty
// result means the column cell is REAL or the operator is not handled here, and general_term then
// decides.
std::optional<bool> FastPatch::integer_term(const Term& t, ByteView record, std::int64_t key) const {
  std::int64_t column = key;
  if (!t.column.key) {
    const Located& at = located_[t.column.slot];
    if (at.null) return false;  // a comparison with NULL is NULL: the row does not pass
    if (record[at.tag_offset] != static_cast<std::uint8_t>(sql::KeyTag::Integer)) return std::nullopt;
    column = static_cast<std::int64_t>(load_le64(record.data() + at.tag_offset + 1));
  }
  const std::int64_t constant = t.operand.value.i64_unchecked();
  const std::int64_t l = t.column_left ? column : constant;
  const std::int64_t r = t.column_left ? constant : column;
  switch (t.op) {
    case sql::BinOp::Eq: return l == r;
    case sql::BinOp::NotEq: return l != r;
    case sql::BinOp::Lt: return l < r;
    case sql::BinOp::LtEq: return l <= r;
    case sql::BinOp::Gt: return l > r;
    case sql::BinOp::GtEq: return l >= r;
    default: return std::nullopt;
  }
}

// A NULL cell gives no number, which sends the item on to general_value.
std::optional<FastPatch::Number> FastPatch::number(ByteView record, const Source& s, std::int64_t key) const {
  if (s.key) return Number{true, key, 0};
  const Located& at = located_[s.slot];
  if (at.null) return std::nullopt;
  const std::uint8_t tag = record[at.tag_offset];
  const std::uint64_t bits = load_le64(record.data() + at.tag_offset + 1);
  if (tag == static_cast<std::uint8_t>(sql::KeyTag::Integer)) return Number{true, static_cast<std::int64_t>(bits), 0};
  if (tag == static_cast<std::uint8_t>(sql::KeyTag::Real)) return Number{false, 0, std::bit_cast<double>(bits)};
  return std::nullopt;
}

// Gives a result only where no coercion is needed, so the payload bits can be stored as they are.
// Whatever else comes up returns nothing and is computed again by general_value.
std::optional<std::uint64_t> FastPatch::raw_value(const Item& item, ByteView record, std::int64_t key) const {
  if (!item.plain_target) return std::nullopt;
  const sql::ValueTag want = item.target->data_type.tag;
  const Number& operand = item.operand_number;
  if (item.shape == Item::Shape::Operand) {
    // A literal 5 for a REAL column stops here, because its integer bits would be wrong under a
    // REAL tag; the coercion in general_value converts it.
    if (operand.integer != (want == sql::ValueTag::Integer)) return std::nullopt;
    return operand.integer ? static_cast<std::uint64_t>(operand.i) : std::bit_cast<std::uint64_t>(operand.r);
  }
  const std::optional<Number> column = number(record, item.column, key);
  if (!column) return std::nullopt;
  // Operand order matters for subtraction: 10 - a with a = 3 takes l = 10 and r = 3 and gives 7.
  const Number& l = item.shape == Item::Shape::ColumnOp ? *column : operand;
  const Number& r = item.shape == Item::Shape::ColumnOp ? operand : *column;
  if (l.integer && r.integer) {
    if (want != sql::ValueTag::Integer) return std::nullopt;
    std::int64_t out = 0;
    bool overflow = false;
    switch (item.op) {
      case sql::BinOp::Add: overflow = __builtin_add_overflow(l.i, r.i, &out); break;
      case sql::BinOp::Sub: overflow = __builtin_sub_overflow(l.i, r.i, &out); break;
      case sql::BinOp::Mul: overflow = __builtin_mul_overflow(l.i, r.i, &out); break;
      default: return std::nullopt;
    }
    if (overflow) return std::nullopt;  // the evaluator reports it
    return static_cast<std::uint64_t>(out);
  }
  if (want != sql::ValueTag::Real) return std::nullopt;
  const double a = l.integer ? static_cast<double>(l.i) : l.r;
  const double b = r.integer ? static_cast<double>(r.i) : r.r;
  switch (item.op) {
    case sql::BinOp::Add: return std::bit_cast<std::uint64_t>(a + b);
    case sql::BinOp::Sub: return std::bit_cast<std::uint64_t>(a - b);
    case sql::BinOp::Mul: return std::bit_cast<std::uint64_t>(a * b);
    default: return std::nullopt;
  }
}

// Relies on locate having checked that the record reaches cells, so the unsigned subtraction of
// the two cannot wrap.
inline bool FastPatch::locate_fixed(ByteView record, std::size_t cells) noexcept {
  constexpr std::size_t kCell = 9;  // tag and 8-byte payload
  // No NULL among the prefix's positions (count >= fixed_prefix_, so the
  // bitmap's first byte holds them), and room for their cells.
  if (fixed_prefix_ == 0 || (record[2] & prefix_null_mask_) != 0 ||
      record.size() - cells < kCell * fixed_prefix_)
    return false;
  constexpr auto kInteger = static_cast<std::uint8_t>(sql::KeyTag::Integer);
  // The tag test below is a single unsigned comparison, so the two tags have to be adjacent:
  // INTEGER gives 0, REAL gives 1, and a smaller tag wraps round to a large value.
  static_assert(static_cast<std::uint8_t>(sql::KeyTag::Real) == kInteger + 1);
  const std::uint8_t* first = record.data() + cells;
  bool other = false;
  // Each tag INTEGER or REAL.
  for (std::size_t p = 0; p < fixed_prefix_; ++p)
    other |= static_cast<std::uint8_t>(first[kCell * p] - kInteger) > 1;
  if (other) return false;
  // With 3 positions the cells start at byte 3, so position 2 has its tag at 3 + 18 = 21 and its
  // payload in bytes 22 to 29.
  for (std::size_t slot = 0; slot < needed_.size(); ++slot)
    located_[slot] = Located{cells + kCell * needed_[slot], false};
  return true;
}

inline bool FastPatch::locate(ByteView record) noexcept {
  // Header: the current layout, compact.
  if (record.size() < 2) return false;
  const std::uint16_t raw = load_le16(record.data());
  const std::size_t count = raw & 0x7FFF;
  // The low 15 bits hold the number of positions. A record with fewer positions than the table has
  // now is declined; one with more is accepted.
  if ((raw & sql::kCompactFlag) == 0 || count < physical_columns_) return false;
  // Two header bytes are followed by one bitmap bit per position, rounded up to whole bytes: 9
  // positions need 2 bitmap bytes, so the cells start at 4.
  const std::size_t cells = 2 + (count + 7) / 8;
  if (record.size() < cells) return false;
  return locate_fixed(record, cells) || locate_walk(record, count, cells);
}

// Handles records with NULLs or cells of other widths in front of the needed ones. A NULL position
// takes no bytes, so pos advances only past cells that are present: if position 0 is NULL,
// position 1 starts at cells.
bool FastPatch::locate_walk(ByteView record, std::size_t count, std::size_t cells) noexcept {
  // One pass over the cells up to the last needed position.
  std::size_t pos = cells;
  std::size_t next = 0;
  for (std::size_t slot = 0; next < needed_.size() && slot < count; ++slot) {
    const bool null = sql::record_position_is_null(record, slot);
    const bool wanted = needed_[next] == slot;
    if (!null) {
      if (pos >= record.size()) return false;
      const std::uint8_t tag = record[pos];
      if (wanted) {
        // Only fixed 8-byte INTEGER / REAL cells are read here.
        if ((tag != static_cast<std::uint8_t>(sql::KeyTag::Integer) &&
             tag != static_cast<std::uint8_t>(sql::KeyTag::Real)) ||
            record.size() - pos < 9)
          return false;
      }
      // A fixed-width cell's end without the out-of-line walk.
      const std::size_t after = sql::is_fixed_width_tag(tag) ? pos + 1 + sql::fixed_width_of(tag)
                                                             : sql::record_cell_after(record, pos, true);
      // Both an end of 0 and an end beyond the record mean the cell cannot be walked, and the row
      // is declined.
      if (after == 0 || after > record.size()) return false;
      if (wanted) located_[next] = Located{pos, false};
      pos = after;
    } else if (wanted) {
      located_[next] = Located{0, true};
    }
    if (wanted) ++next;
  }
  // False when the record ran out of positions before the last needed one was reached.
  return next == needed_.size();
}

// Covers REAL operands and REAL cells. The column and the constant keep their written sides, and
// an evaluator error declines the row instead of being reported here.
std::optional<bool> FastPatch::general_term(const Term& t, ByteView record, std::int64_t key) const {
  const sql::Value key_value = needs_key_ ? sql::Value::integer(key) : sql::Value();
  sql::Value column;
  if (!read(record, t.column, key_value, column)) return std::nullopt;
  auto verdict = t.column_left ? eval::eval_binary_op(column, t.op, t.operand.value, nullptr)
                               : eval::eval_binary_op(t.operand.value, t.op, column, nullptr);
  if (!verdict.ok()) return std::nullopt;
  return filter_passes(*verdict);
}

std::optional<std::uint64_t> FastPatch::general_value(const Item& item, ByteView record,
                                                      std::int64_t key) const {
  sql::Value v;
  if (item.shape == Item::Shape::Operand) {
    v = item.operand.value;
  } else {
    const sql::Value key_value = needs_key_ ? sql::Value::integer(key) : sql::Value();
    sql::Value column;
    if (!read(record, item.column, key_value, column)) return std::nullopt;
    auto r = item.shape == Item::Shape::ColumnOp
                 ? eval::eval_binary_op(column, item.op, item.operand.value, nullptr)
                 : eval::eval_binary_op(item.operand.value, item.op, column, nullptr);
    if (!r.ok()) return std::nullopt;
    v = std::move(*r);
  }
  auto coerced = coerce_for_column(std::move(v), *item.target, strict_);
  // Coercion may succeed and still leave a value of another type, NULL for example. Its bits could
  // not go under the existing tag, so the row is declined.
  if (!coerced.ok() || coerced->tag() != item.target->data_type.tag) return std::nullopt;
  return coerced->tag() == sql::ValueTag::Integer ? static_cast<std::uint64_t>(coerced->i64_unchecked())
                                                  : std::bit_cast<std::uint64_t>(coerced->real_unchecked());
}

// Changes only this object's scratch state, not the record. A decline part way through may leave
// some payloads overwritten, so they are valid only after Patched.
FastPatch::Outcome FastPatch::decide(ByteView key, ByteView record) {
  if (!bound_ || !locate(record)) return Outcome::Declined;

  std::int64_t key_int = 0;
  if (needs_key_) {
    // The first key byte is the type tag and the integer encoding follows it, hence the subspan
    // from 1.
    if (key.empty() || key[0] != static_cast<std::uint8_t>(sql::KeyTag::Integer)) return Outcome::Declined;
    auto decoded = sql::decode_key_int(key.subspan(1));
    if (!decoded.ok()) return Outcome::Declined;
    key_int = decoded->value;
  }

  // The filter finishes before any SET value is computed, so a row that fails it cannot be
  // declined because of an overflow in its new value.
  for (std::size_t n = 0; n < terms_.size(); ++n) {
    const Term& t = terms_[n];
    std::optional<bool> holds;
    // The flag from bind guards the unchecked integer read inside integer_term.
    if (integer_operands_[n]) holds = integer_term(t, record, key_int);
    if (!holds) holds = general_term(t, record, key_int);
    if (!holds) return Outcome::Declined;
    if (!*holds) return Outcome::Filtered;
  }

  for (std::size_t n = 0; n < items_.size(); ++n) {
    const Item& item = items_[n];
    // The target cell holds a value of exactly its column's type.
    const Located& at = located_[item.slot];
    // Only the payload is replaced later, so the stored tag already has to be the right one for
    // the new value.
    if (at.null || record[at.tag_offset] != item.target_tag) return Outcome::Declined;
    std::optional<std::uint64_t> payload = raw_value(item, record, key_int);
    if (!payload) payload = general_value(item, record, key_int);
    if (!payload) return Outcome::Declined;
    payloads_[n] = *payload;
  }
  return Outcome::Patched;
}

// Uses the offsets found by decide, so the span has to hold the same record bytes, though it may
// lie at another address.
void FastPatch::write(std::span<std::uint8_t> record) const {
  // The target cells hold 8-byte payloads of their own type (checked by
  // decide): only the payloads change.
  for (std::size_t n = 0; n < items_.size(); ++n) {
    const std::size_t tag_offset = located_[items_[n].slot].tag_offset;
    VIDU_ASSERT(tag_offset + 9 <= record.size(), "a located cell lies inside the record");
    // The payload starts one byte after the tag; neither the tag nor the record's length changes.
    store_le64(record.data() + tag_offset + 1, payloads_[n]);
  }
}

// For a caller whose record bytes are already writable; Filtered and Declined leave them
// untouched.
FastPatch::Outcome FastPatch::step(ByteView key, std::span<std::uint8_t> record) {
  const Outcome out = decide(key, ByteView(record.data(), record.size()));
  if (out == Outcome::Patched) write(record);
  return out;
}

}  // namespace viduvurar::exec
