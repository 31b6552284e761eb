// What the memory tools' implementations share: the base class (no resource
// links unless a tool says otherwise), the conversions of decoder and
// memory-store failures into the tools' error, and result numbers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/result.hpp"
#include "mcp/memory/decode.hpp"
#include "mcp/memory/tool_error.hpp"
#include "mcp/tool/tool.hpp"
#include "memory/engine.hpp"

namespace viduvurar::mcp {

class MemoryTool : public McpTool {
 public:
  std::vector<ContentItem> resource_links(const ToolContext&, const JsonValue&) const override { return {}; }
};

template <class T>
Result<T, McpToolError> as_argument(Result<T, std::string> r) {
  if (!r) return Err{argument_error(std::move(r).error())};
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

template <class T>
Result<T, McpToolError> from_store(Result<T, memory::MemError> r) {
  if (!r) return Err{store_error(r.error())};
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

// A decoder's or check's failure as an argument error; a store's failure
// converted by its kind.
#define ARG_TRY(...) VIDU_TRY(::viduvurar::mcp::as_argument(__VA_ARGS__))
#define STORE_TRY(...) VIDU_TRY(::viduvurar::mcp::from_store(__VA_ARGS__))

inline JsonValue int_number(std::int64_t v) { return JsonValue::number(std::to_string(v)); }
inline JsonValue uint_number(std::uint64_t v) { return JsonValue::number(std::to_string(v)); }

}  // namespace viduvurar::mcp
