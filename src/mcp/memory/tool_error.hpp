// How the memory tools fail. An argument error is a Rejected McpToolError
// whose message is the decoder's or the check's text. A memory-store error
// becomes an McpToolError with the store's text, of the kind:
//
//   Rejected  region forgotten, not found, not attached; link cycle; atom not
//             live (and mutable); idempotency conflict; dimension, metric or
//             model mismatch; read or work limit exceeded; the storage errors
//             "the operation was cancelled", "memory region {} is in use by
//             another operation", "memory atom {} is in use by an external
//             callback" (also when they reach the store through SQL)
//   Internal  every other storage error, SQL errors, embedding failures, I/O
//             errors and plain-message errors
//
// A tool whose memory-store operation this build does not have yet fails
// Internal with "unsupported: memory store operation {}".
#pragma once

#include <string>
#include <string_view>

#include "mcp/tool/tool.hpp"
#include "memory/error.hpp"

namespace viduvurar::mcp {

McpToolError store_error(const memory::MemError& error);
inline McpToolError argument_error(std::string message) { return McpToolError::rejected(std::move(message)); }

}  // namespace viduvurar::mcp
