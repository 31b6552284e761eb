/*
 * Copies text in pieces so that cancelling a statement can stop a long copy, or at once without a
 * token.
 */
#include "sql/interrupt.hpp"

namespace viduvurar::sql {

Result<std::string, SqlError> chunked_copy(std::string_view text, const InterruptContext* ctx) {
  if (!ctx || !ctx->token) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); at += kInterruptChunk) {
    VIDU_TRY(ctx->poll());
    // substr shortens the last piece: 20,000 bytes go as 8,192, 8,192 and 3,616.
    out.append(text.substr(at, kInterruptChunk));
  }
  return out;
}

}  // namespace viduvurar::sql
