/*
 * Turns lists of atom ids into bound SQL statements and merges their results. query_ids sorts the
 * ids, cuts them into chunks, has with_id_parameters write the placeholders and binds the fixed
 * parameters ahead of the ids; region_atoms_among is built on it. execute_each_id numbers the
 * other way round, with the id as $1, and leaves the transaction to its caller. No state is kept
 * between calls.
 */
#include "memory/id_lookups.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

#include <fmt/format.h>

#include "memory/atom_rows.hpp"

namespace viduvurar::memory {

namespace {

// Index 0 is a null placeholder that execute_each_id overwrites per id, which shifts params {a, b}
// to $2 and $3.
std::vector<sql::Value> with_id_slot(std::span<const sql::Value> params) {
  std::vector<sql::Value> bound;
  bound.reserve(params.size() + 1);
  bound.push_back(sql::Value::null());
  bound.insert(bound.end(), params.begin(), params.end());
  return bound;
}

}  // namespace

std::string with_id_parameters(std::string_view statement, std::size_t first, std::size_t count) {
  std::string list;
  // Seven characters fit an entry such as "$4096, "; longer numbers just make the string grow.
  list.reserve(count * 7);
  for (std::size_t i = 0; i < count; ++i) {
    if (i) list += ", ";
    fmt::format_to(std::back_inserter(list), "${}", first + i);
  }
  // The statement is itself the format string, so a literal brace in it must be doubled. With
  // first 3 and count 2, "{}" becomes "$3, $4".
  return fmt::format(fmt::runtime(statement), list);
}

Result<std::vector<std::vector<sql::Value>>, MemError> query_ids(Connection& c, std::string_view statement,
                                                                 std::span<const std::int64_t> ids,
                                                                 std::span<const sql::Value> params) {
  const std::vector<std::int64_t> sorted = sorted_unique_ids(ids);
  std::vector<std::vector<sql::Value>> rows;
  if (sorted.empty()) return rows;
  std::vector<sql::Value> bound(params.begin(), params.end());
  std::string text;
  std::size_t text_count = 0;
  const auto run = [&]() -> Result<std::vector<std::vector<sql::Value>>, MemError> {
    for (std::size_t start = 0; start < sorted.size(); start += kIdsPerStatement) {
      const std::size_t count = std::min(kIdsPerStatement, sorted.size() - start);
      // The text is rebuilt when the chunk size changes. 10000 ids run as 4096, 4096 and 1808, so
      // it is built twice; the initial 0 matches no chunk and forces the first build.
      if (count != text_count) {
        text = with_id_parameters(statement, params.size() + 1, count);
        text_count = count;
      }
      // Drops the previous chunk's ids and keeps the fixed parameters.
      bound.resize(params.size());
      for (std::size_t i = 0; i < count; ++i) bound.push_back(sql::Value::integer(sorted[start + i]));
      QueryResult chunk = VIDU_TRY(query(c, text, bound));
      for (std::vector<sql::Value>& row : chunk.rows) rows.push_back(std::move(row));
    }
    return std::move(rows);
  };
  if (sorted.size() <= kIdsPerStatement || c.in_transaction()) return run();
  VIDU_TRY(execute(c, "BEGIN READ ONLY"));
  auto out = run();
  if (out.ok()) {
    if (auto done = commit(c); !done.ok()) out = Err{std::move(done).error()};
  }
  // Reached by a failed chunk or a failed commit; both leave a transaction opened here to be
  // closed.
  if (!out.ok()) rollback_quietly(c);
  return out;
}

// Ids run in the order given and a repeated id runs twice. A failure stops the loop, and undoing
// the earlier statements is up to the caller's rollback.
Result<std::uint64_t, MemError> execute_each_id(Connection& c, std::string_view statement,
                                                std::span<const std::int64_t> ids,
                                                std::span<const sql::Value> params) {
  std::vector<sql::Value> bound = with_id_slot(params);
  std::uint64_t affected = 0;
  for (std::int64_t id : ids) {
    bound[0] = sql::Value::integer(id);
    affected += VIDU_TRY(execute(c, statement, bound));
  }
  return affected;
}

// "3, 1,3 " gives {1, 3}. "1,", "1,,2", "1 2", "12x" and a number too large for 64 bits give none.
std::optional<std::vector<std::int64_t>> parse_id_list(std::string_view text) {
  std::vector<std::int64_t> ids;
  std::size_t at = 0;
  const auto skip_blanks = [&] {
    while (at < text.size() && text[at] == ' ') ++at;
  };
  skip_blanks();
  if (at == text.size()) return std::nullopt;
  while (at < text.size()) {
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), id);
    if (ec != std::errc{}) return std::nullopt;
    ids.push_back(id);
    at = static_cast<std::size_t>(end - text.data());
    skip_blanks();
    if (at == text.size()) break;
    if (text[at] != ',') return std::nullopt;
    ++at;
    skip_blanks();
    if (at == text.size()) return std::nullopt;
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Result<std::vector<std::int64_t>, MemError> region_atoms_among(Connection& c, std::string_view table,
                                                               std::int64_t region_id,
                                                               std::span<const std::int64_t> ids) {
  const sql::Value params[] = {sql::Value::integer(region_id)};
  const std::vector<std::vector<sql::Value>> rows =
      VIDU_TRY(query_ids(c, fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id IN ({{}})", table), ids, params));
  std::vector<std::int64_t> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(VIDU_TRY(expect_integer(row.at(0))));
  return sorted_unique_ids(out);
}

}  // namespace viduvurar::memory
