// Summarize: one page of the per-kind digest of a region's live atoms.
#include <map>

#include "memory/engine.hpp"
#include "memory/read_frame.hpp"

namespace viduvurar::memory {

namespace {

// Serves twice: as the largest number of kinds a caller may ask for and as the number of rows read
// by one statement.
constexpr std::uint64_t kSummaryPage = 4096;

// The sums are doubles although the stored values are floats, so that adding many rows loses less
// precision. The mean is narrowed back to float only when the page is built.
struct KindTotals {
  std::uint64_t count = 0;
  std::int64_t earliest = 0;
  std::int64_t latest = 0;
  double importance = 0.0;
  double confidence = 0.0;
};

// std::string compares as unsigned bytes, a prefix first.
using KindMap = std::map<std::string, KindTotals>;

// Keeps the limit + 1 smallest kinds after after_kind. Once the map is full its greatest key only
// falls, so an evicted kind is refused if it comes again and no kept kind has a partial count.
// With limit 2 and kinds arriving as d, b, c, a, the map holds b, c, d, then a pushes out d, and a
// later d is greater than c and is ignored.
Result<void, MemError> aggregate(const std::vector<sql::Value>& row, KindMap& kinds, std::uint64_t& total,
                                 const std::optional<std::string>& after_kind, std::uint64_t limit) {
  if (total == std::numeric_limits<std::uint64_t>::max()) return Err{MemError::message("summary count overflow")};
  // Counted before the after_kind filter, so total covers the rows of all kinds and not just those
  // on this page.
  ++total;
  std::string kind = VIDU_TRY(expect_text(row.at(1)));
  if (after_kind && !(kind > *after_kind)) return {};
  auto it = kinds.find(kind);
  if (it == kinds.end()) {
    if (kinds.size() == limit + 1) {
      auto greatest = std::prev(kinds.end());
      if (kind > greatest->first) return {};
      kinds.erase(greatest);
    }
    const std::int64_t created = VIDU_TRY(expect_timestamp(row.at(2)));
    // Both ends start at this row's own time. Starting at 0 would leave earliest at 0 for any
    // later timestamp.
    it = kinds.emplace(std::move(kind), KindTotals{0, created, created, 0.0, 0.0}).first;
  }
  const std::int64_t created = VIDU_TRY(expect_timestamp(row.at(2)));
  const float importance = VIDU_TRY(expect_f32(row.at(3)));
  const float confidence = VIDU_TRY(expect_f32(row.at(4)));
  KindTotals& t = it->second;
  ++t.count;
  t.earliest = std::min(t.earliest, created);
  t.latest = std::max(t.latest, created);
  t.importance += importance;
  t.confidence += confidence;
  return {};
}

}  // namespace

Result<SummaryPage, MemError> MemoryEngine::summarize(std::string_view region, std::int64_t since,
                                                      const std::optional<std::string>& after_kind,
                                                      std::uint64_t limit) {
  if (limit < 1 || limit > kSummaryPage) {
    return Err{MemError::msg("summary limit must be in 1..={}, got {}", kSummaryPage, limit)};
  }
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  const std::string name = lower_name(region);
  const AttachedRegion handle = VIDU_TRY(attached_region(name));
  // Read once, so that every statement of the loop judges expiry against the same instant.
  const std::int64_t now = now_micros();

  KindMap kinds;
  std::uint64_t total = 0;
  VIDU_TRY(read_in_frame(*this, name, handle, [&](Connection& c) -> Result<void, MemError> {
    const std::string statement = fmt::format(
        "SELECT {} FROM {} WHERE region_id = $1 AND created_at > $2 AND (expires_at IS NULL OR expires_at > $3) AND "
        "id > $4 ORDER BY id LIMIT {}",
        handle.encrypted() ? "id, kind, created_at, score, confidence, key_slot, key_gen"
                           : "id, kind, created_at, score, confidence",
        handle.table(), kSummaryPage);
    std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
    for (;;) {
      VIDU_TRY(check_cancel(token));
      const sql::Value params[] = {sql::Value::integer(handle.region_id), sql::Value::timestamp(since),
                                   sql::Value::timestamp(now), sql::Value::integer(cursor)};
      QueryResult rows = VIDU_TRY(query(c, statement, params));
      if (rows.rows.empty()) break;
      // Taken from the last row before any row is skipped, so a page made up wholly of uncounted
      // atoms still moves the cursor on.
      cursor = VIDU_TRY(expect_integer(rows.rows.back().at(0)));
      std::vector<bool> counts;
      // 0, 5 and 6 are the positions of id, key_slot and key_gen in the encrypted select list
      // above and must change with it.
      if (handle.encrypted()) counts = VIDU_TRY(load_atom_keys_maintenance(*database_, rows.rows, 0, 5, 6));
      for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        VIDU_TRY(check_cancel(token));
        if (handle.encrypted() && !counts[i]) continue;
        VIDU_TRY(aggregate(rows.rows[i], kinds, total, after_kind, limit));
      }
      if (rows.rows.size() < kSummaryPage) break;
    }
    return {};
  }));
  VIDU_TRY(check_cancel(token));

  SummaryPage page;
  page.total = total;
  // The extra kind only proves that more follow. With limit 2 and a, b, c in the map, c is
  // dropped, next_after_kind becomes b, and the next call starts again at c.
  if (kinds.size() > limit) {
    kinds.erase(std::prev(kinds.end()));
    page.next_after_kind = std::prev(kinds.end())->first;
  }
  // Every entry here has a count of at least 1, since a failure between its insertion and its
  // first count ends the whole summary. The divisions never meet a zero.
  for (auto& [kind, t] : kinds) {
    page.kinds.push_back(KindSummary{kind, t.count, t.earliest, t.latest,
                                     static_cast<float>(t.importance / static_cast<double>(t.count)),
                                     static_cast<float>(t.confidence / static_cast<double>(t.count))});
  }
  const auto charge = [&]() -> Result<void, MemError> {
    for (const KindSummary& k : page.kinds) VIDU_TRY(charge_bytes(BudgetStack::Result, k.kind.size()));
    if (page.next_after_kind) VIDU_TRY(charge_bytes(BudgetStack::Result, page.next_after_kind->size()));
    return {};
  };
  // A page that does not fit the budget is not returned, and its kind names are wiped before the
  // error goes out.
  if (auto charged = charge(); !charged.ok()) {
    for (KindSummary& k : page.kinds) wipe(k.kind);
    if (page.next_after_kind) wipe(*page.next_after_kind);
    return Err{std::move(charged).error()};
  }
  return page;
}

}  // namespace viduvurar::memory
