// InterruptContext: what long conversions (JSON, JSONB, text search, casts and
// renderings of big values) are given so that a cancelled statement stops
// them: the statement's cancellation token, if any, and a step counter shared
// by every loop running under the same evaluation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"

namespace viduvurar::sql {

struct InterruptContext {
  const CancelToken* token = nullptr;
  std::uint64_t steps = 0;

  bool cancelled() const noexcept { return token && token->is_cancelled(); }
  // A direct poll: the interrupted error when the flag is set.
  Result<void, SqlError> poll() const {
    if (cancelled()) return Err{SqlError::interrupted()};
    return {};
  }
  // A counted poll: reads the flag on every 256th step.
  Result<void, SqlError> poll_counted() {
    if (!token) return {};
    if (++steps % 256 == 0) return poll();
    return {};
  }
};

// The two polls for an optional context (none: nothing polls).
inline Result<void, SqlError> poll_step(InterruptContext* ctx) {
  if (ctx) return ctx->poll_counted();
  return {};
}
inline Result<void, SqlError> poll_flag(const InterruptContext* ctx) {
  if (ctx) return ctx->poll();
  return {};
}

inline constexpr std::size_t kInterruptChunk = 8192;

// Copies text into a new string in pieces of at most 8,192 bytes, polling
// before each piece.
Result<std::string, SqlError> chunked_copy(std::string_view text, const InterruptContext* ctx);

}  // namespace viduvurar::sql
