/*
 * Maps column names to positions in a row and keeps the trigger rows of the current thread. A
 * scope is filled by add_column, which lowercases each name and records it under its whole name,
 * its bare name and its qualifier's run of positions; the resolve functions then read those
 * records and change nothing. All names of a layout must be added before the first lookup whose
 * result is kept. The trigger part is separate: TriggerRowsScope swaps rows in and out of a
 * thread-local slot, and readers get copies.
 */
#include "sql/eval/column_scope.hpp"

#include <xxhash.h>

#include "common/panic.hpp"

namespace viduvurar::eval {

using sql::SqlError;
using sql::Value;

std::size_t ColumnScope::Hash::operator()(std::string_view s) const noexcept {
  return static_cast<std::size_t>(XXH3_64bits(s.data(), s.size()));
}

// The bare list is left out because it takes its capacity from the full list when the first dotted
// name arrives.
void ColumnScope::reserve(std::size_t columns) {
  collations_.reserve(columns);
  full_flat_.reserve(columns);
}

// Records a key, or marks it ambiguous if it is there already. The list holds every distinct key
// at any size, and the map joins in once 16 are stored.
void ColumnScope::note(Map& map, Flat& flat, std::string_view key, std::uint32_t position) {
  // The map is built only once the list outgrows the linear search.
  if (flat.size() < kFlatLimit) {
    for (auto& [name, entry] : flat) {
      if (name == key) {
        entry.ambiguous = true;
        return;
      }
    }
    flat.emplace_back(std::string(key), NameEntry{position, false});
    return;
  }
  // With 16 names stored the whole list, flags included, goes into the map before the new key is
  // looked up there. If that key is a duplicate the list stays at 16 and the next call copies
  // again, which is harmless because emplace leaves existing entries alone.
  if (flat.size() == kFlatLimit) {
    map.reserve(flat.size() * 2);
    for (const auto& [name, entry] : flat) map.emplace(name, entry);
  }
  auto it = map.find(key);
  if (it == map.end()) {
    map.emplace(std::string(key), NameEntry{position, false});
    flat.emplace_back(std::string(key), NameEntry{position, false});
  } else {
    // Both copies need the flag, since find_in reads the list up to 16 names and the map beyond.
    it->second.ambiguous = true;
    for (auto& [name, entry] : flat)
      if (name == key) entry.ambiguous = true;
  }
}

// The pointer leads into the scope's own storage, so a later add_column can invalidate it.
const ColumnScope::NameEntry* ColumnScope::find_in(const Map& map, const Flat& flat, std::string_view key) noexcept {
  // The limit itself belongs to the list: with exactly 16 names the map may still be empty, while
  // from 17 on it holds all of them.
  if (flat.size() <= kFlatLimit) {
    for (const auto& [name, entry] : flat)
      if (name.size() == key.size() && name == key) return &entry;
    return nullptr;
  }
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

const ColumnScope::QualifierSpan* ColumnScope::find_span(std::string_view qualifier) const noexcept {
  for (const auto& span : spans_)
    if (span.qualifier == qualifier) return &span;
  return nullptr;
}

// The span starts out empty; if a column of this qualifier is added later, note_span begins the
// run at that column.
void ColumnScope::add_qualifier(std::string_view qualifier) {
  const std::string lower = to_ascii_lowercase(qualifier);
  if (find_span(lower)) return;
  spans_.push_back(QualifierSpan{lower, 0, 0, true, false});
}

// Extends the run only when the position follows its last one. For t.a, t.b, u.c, t.d at 0 to 3, t
// spans 0 to 1, and then position 3 is not 2, so t becomes ambiguous.
void ColumnScope::note_span(std::string_view qualifier, std::uint32_t position) {
  // Columns arrive in layout order, so a source's run grows at its end; the
  // latest qualifier is the one that usually grows.
  QualifierSpan* span = nullptr;
  if (!spans_.empty() && spans_.back().qualifier == qualifier) {
    span = &spans_.back();
  } else {
    for (auto& s : spans_)
      if (s.qualifier == qualifier) span = &s;
  }
  if (!span) {
    spans_.push_back(QualifierSpan{std::string(qualifier), position, position, false, false});
  } else if (span->empty) {
    // known with no columns, then given some: the run starts here
    *span = QualifierSpan{std::string(qualifier), position, position, false, span->ambiguous};
  } else if (!span->ambiguous && span->last + 1 == position) {
    span->last = position;
  } else {
    span->ambiguous = true;
  }
}

void ColumnScope::add_column(std::string_view name, sql::Collation collation) {
  // The new position is the number of columns so far, so the collation may be appended only after
  // the position is taken.
  const auto position = static_cast<std::uint32_t>(collations_.size());
  const std::string lower = to_ascii_lowercase(name);
  const std::size_t dot = lower.rfind('.');
  if (dot != std::string::npos && bare_is_full_) {
    // The first dotted name: the bare names so far are the full names.
    bare_flat_.reserve(full_flat_.capacity());
    // The copy must come before the new name is noted, or the dotted name itself would land among
    // the bare names. Ambiguity flags are copied along.
    bare_flat_ = full_flat_;
    bare_names_ = full_names_;
    bare_is_full_ = false;
  }
  note(full_names_, full_flat_, lower, position);
  if (!bare_is_full_) {
    const std::string_view bare =
        dot == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(dot + 1);
    // The bare part starts after the last dot but the qualifier ends at the first: "s.t.a" is
    // noted as "a" here and under "s" below. x.ts and y.ts make "ts" ambiguous while both whole
    // names stay usable.
    note(bare_names_, bare_flat_, bare, position);
  }
  // The span of positions of each qualifier ("t" of "t.a", up to the first
  // dot): see note_span.
  if (const std::size_t first = lower.find('.'); first != std::string::npos)
    note_span(std::string_view(lower).substr(0, first), position);
  collations_.push_back(collation);
  if (collation == sql::Collation::NoCase || collation == sql::Collation::Rtrim) has_nonbinary_ = true;
}

const ColumnScope::NameEntry* ColumnScope::find_full(std::string_view key) const noexcept {
  return find_in(full_names_, full_flat_, key);
}

const ColumnScope::NameEntry* ColumnScope::find_bare(std::string_view key) const noexcept {
  return bare_is_full_ ? find_in(full_names_, full_flat_, key) : find_in(bare_names_, bare_flat_, key);
}

ColumnScope build_column_scope(std::span<const sql::ColumnDef> columns) {
  ColumnScope scope;
  scope.reserve(columns.size());
  for (const auto& c : columns) scope.add_column(c.name, c.collation);
  return scope;
}

const ColumnScope& empty_column_scope() noexcept {
  static const ColumnScope scope;
  return scope;
}

// Changes only the bytes A to Z ('A' is 65 and becomes 97), so multi-byte UTF-8 sequences pass
// through unaltered.
std::string to_ascii_lowercase(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

Result<std::uint32_t, SqlError> resolve_column(const ColumnScope& scope, std::string_view name) {
  const ColumnScope::NameEntry* e = scope.find_full(name);
  // Tried only when no whole name matches; an ambiguous whole name is reported, not retried as a
  // bare one.
  if (!e) e = scope.find_bare(name);
  if (!e) return Err{SqlError::column_not_found(std::string(name))};
  if (e->ambiguous) return Err{SqlError::ambiguous_column(std::string(name))};
  return e->position;
}

namespace {

// Whether `qualifier` names a source of the layout that the column at
// `position` is not a column of.
bool outside_source(const ColumnScope& scope, std::string_view qualifier, std::uint32_t position) {
  const std::string lower = to_ascii_lowercase(qualifier);
  const ColumnScope::QualifierSpan* span = scope.find_span(lower);
  // An unknown or split qualifier gives no range to test against, so it rules nothing out.
  if (!span || span->ambiguous) return false;
  return span->empty || position < span->first || position > span->last;
}

}  // namespace

Result<std::uint32_t, SqlError> resolve_qualified_column(const ColumnScope& scope, std::string_view qualifier,
                                                         std::string_view name) {
  std::string full;
  full.reserve(qualifier.size() + 1 + name.size());
  full.append(qualifier).append(".").append(name);
  if (!scope.full_names_empty()) {
    if (const auto* e = scope.find_full(full)) {
      if (e->ambiguous) return Err{SqlError::ambiguous_column(std::move(full))};
      return e->position;
    }
  }
  // A column stored without a dot belongs to no span, so no source check is made for it.
  if (const auto* e = scope.find_full(name)) {
    if (e->ambiguous) return Err{SqlError::ambiguous_column(std::move(full))};
    return e->position;
  }
  // The bare name serves a qualifier the layout does not know (a single
  // table's scope, whose names carry none) and a column of the qualifier's
  // own source, never another source's column of that name: "y.ts" must not
  // read x.ts when y has no ts.
  if (const auto* e = scope.find_bare(name); e && !e->ambiguous && !outside_source(scope, qualifier, e->position))
    return e->position;
  // An ambiguous bare name ends here too: "z.ts" over x.ts and y.ts, with z unknown, is reported
  // as not found.
  return Err{SqlError::column_not_found(std::move(full))};
}

namespace {

struct TriggerSlot {
  std::optional<TriggerRows> rows;
  bool borrowed = false;
};

TriggerSlot& trigger_slot() noexcept {
  thread_local TriggerSlot slot;
  return slot;
}

}  // namespace

std::optional<TriggerRows> current_trigger_rows() {
  TriggerSlot& slot = trigger_slot();
  VIDU_ASSERT(!slot.borrowed, "trigger rows read while the trigger executor replaces them");
  return slot.rows;
}

bool trigger_rows_installed() noexcept { return trigger_slot().rows.has_value(); }

// Scopes must end in reverse order on the thread that created them, because each one restores what
// it displaced into the slot of the thread running its destructor.
TriggerRowsScope::TriggerRowsScope(TriggerRows rows) {
  TriggerSlot& slot = trigger_slot();
  VIDU_ASSERT(!slot.borrowed, "trigger rows replaced re-entrantly");
  slot.borrowed = true;
  saved_ = std::exchange(slot.rows, std::optional<TriggerRows>(std::move(rows)));
  slot.borrowed = false;
}

TriggerRowsScope::~TriggerRowsScope() {
  TriggerSlot& slot = trigger_slot();
  slot.borrowed = true;
  // The rows being replaced are destroyed by this assignment, so the slot stays marked as borrowed
  // until it is done.
  slot.rows = std::move(saved_);
  slot.borrowed = false;
}

Value row_value_at(std::span<const Value> row, std::size_t position) {
  VIDU_ASSERT(position < row.size(), "resolved column position outside its row");
  return row[position];
}

// Empties the caller's vector as well, so nothing can read the moved-from value by its position
// afterwards.
Value take_row_value(std::vector<Value>&& row, std::size_t position) {
  VIDU_ASSERT(position < row.size(), "resolved column position outside its row");
  Value v = std::move(row[position]);
  row.clear();
  return v;
}

}  // namespace viduvurar::eval
