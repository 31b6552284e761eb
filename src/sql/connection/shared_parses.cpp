#include "sql/connection/shared_parses.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "sql/connection/statement_class.hpp"
#include "sql/translate/parse_pipeline.hpp"

namespace viduvurar::connection {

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
  auto statement = std::make_shared<const sql::Statement>(VIDU_TRY(sql::parse_single_statement(key.text, false)));
  ParsedStatement parsed{std::move(statement), 0};
  parsed.param_count = statement_param_count(*parsed.statement);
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
