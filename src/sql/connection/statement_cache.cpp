#include "sql/connection/statement_cache.hpp"

#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "sql/connection/shared_parses.hpp"
#include "sql/connection/statement_class.hpp"
#include "sql/translate/parse_pipeline.hpp"

namespace viduvurar::connection {

CachedStatement* StatementCache::find(const CacheKey& key) {
  auto it = index_.find(Indexed{key.text, key.hash});
  if (it == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return &it->second->second;
}

void StatementCache::insert(const CacheKey& key, CachedStatement entry) {
  const std::string_view sql = key.text;
  if (auto it = index_.find(Indexed{sql, key.hash}); it != index_.end()) {
    it->second->second = std::move(entry);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (order_.size() >= kCapacity) {
    // The least recently used entry's list and index nodes (and its text's
    // buffer) take the new text.
    const Order::iterator last = std::prev(order_.end());
    auto node = index_.extract(index_.find(Indexed{last->first, std::hash<std::string_view>{}(last->first)}));
    last->first.assign(sql.data(), sql.size());
    last->second = std::move(entry);
    order_.splice(order_.begin(), order_, last);
    node.key() = Indexed{last->first, key.hash};
    node.mapped() = last;
    index_.insert(std::move(node));
    return;
  }
  order_.emplace_front(std::string(sql), std::move(entry));
  index_.emplace(Indexed{order_.front().first, key.hash}, order_.begin());
}

std::vector<std::string> StatementCache::texts() const {
  std::vector<std::string> out;
  out.reserve(order_.size());
  for (const auto& [text, entry] : order_) out.push_back(text);
  return out;
}

bool statement_kind_is_cached(const sql::Statement& s) {
  return !(s.is<sql::CreateTableStmt>() || s.is<sql::DropTableStmt>() || s.is<sql::CreateIndexStmt>() ||
           s.is<sql::DropIndexStmt>() || s.is<sql::CreateViewStmt>() || s.is<sql::DropViewStmt>() ||
           s.is<sql::AlterTableStmt>());
}

namespace {

// One text parsed afresh, with its parameter count.
Result<ParsedStatement, sql::SqlError> parse_text(std::string_view text) {
  auto statement = std::make_shared<const sql::Statement>(VIDU_TRY(sql::parse_single_statement(text, false)));
  const std::uint64_t count = statement_param_count(*statement);
  return ParsedStatement{std::move(statement), count};
}

}  // namespace

Result<ParsedStatement, sql::SqlError> statement_cache_get(StatementCache& cache, const catalog::Catalog& catalog,
                                                           std::string_view sql) {
  const CacheKey key(sql);
  const CachedStatement* hit = cache.find(key);
  if (hit == nullptr) return statement_cache_parse(cache, catalog, key);
  if (hit->generation == catalog.generation) return ParsedStatement{hit->statement, hit->param_count};
  // An entry of an older generation is parsed again, here and not from the
  // process's shared parses.
  ParsedStatement parsed = VIDU_TRY(parse_text(key.text));
  cache.insert(key, CachedStatement{parsed.statement, catalog.generation, parsed.param_count, 2, nullptr, 0, false});
  return parsed;
}

Result<ParsedStatement, sql::SqlError> statement_cache_parse(StatementCache& cache, const catalog::Catalog& catalog,
                                                             const CacheKey& key) {
  // Another connection of the process has likely parsed the text already.
  ParsedStatement parsed = VIDU_TRY(shared_parse(key));
  if (statement_kind_is_cached(*parsed.statement))
    cache.insert(key, CachedStatement{parsed.statement, catalog.generation, parsed.param_count, 2, nullptr, 0, false});
  return parsed;
}

// ---- the process-wide parses (shared_parses.hpp) ----------------------------
namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct SharedParses {
  std::mutex mu;
  std::unordered_map<std::string, ParsedStatement, TextHash, std::equal_to<>> parses;
};

SharedParses& shared_parses() {
  // Never destroyed, so that connections ended during the process's exit
  // still find it.
  static SharedParses* parses = new SharedParses();
  return *parses;
}

}  // namespace

Result<ParsedStatement, sql::SqlError> shared_parse(const CacheKey& key) {
  const bool keepable = key.text.size() <= kSharedParseText;
  SharedParses& shared = shared_parses();
  if (keepable) {
    std::lock_guard lock(shared.mu);
    if (auto it = shared.parses.find(key.text); it != shared.parses.end()) return it->second;
  }
  // Parsed outside the lock: two threads missing one text at once both parse
  // it, and the second keeps the first's (equal) parse.
  ParsedStatement parsed = VIDU_TRY(parse_text(key.text));
  if (keepable && statement_kind_is_cached(*parsed.statement)) {
    std::lock_guard lock(shared.mu);
    if (shared.parses.size() >= kSharedParses && !shared.parses.contains(key.text)) {
      shared.parses.erase(shared.parses.begin());
    }
    shared.parses.try_emplace(std::string(key.text), parsed);
  }
  return parsed;
}

bool shared_parse_holds(std::string_view text) {
  SharedParses& shared = shared_parses();
  std::lock_guard lock(shared.mu);
  return shared.parses.find(text) != shared.parses.end();
}

}  // namespace viduvurar::connection
