/*
 * Turns one audit check into its verdict, its hash and its stored JSON, and reads the JSON back. A
 * record starts in make, which derives the verdict from the findings; once its time and prev_hash
 * are filled in, check_hash can seal it and audit_payload can write it out. decode_check_record
 * reverses only the payload step: it takes the verdict and hashes as stored and recomputes
 * neither, so a reader that wants proof must compare check_hash with this_hash itself.
 */
#include "agent/graph/audit_check.hpp"

#include <limits>

#include "agent/graph/payload_read.hpp"
#include "agent/graph/records.hpp"
#include "llm/hex.hpp"
#include "storage/crypto/blake3.hpp"

namespace viduvurar::agent {
namespace {

// The width hashed is sizeof(T), which is why the calls below name T explicitly. Without it, a
// flag written as `x ? 1 : 0` would be an int and add four bytes instead of one, changing each
// hash.
template <class T>
void put_le(storage::Blake3& h, T v) {
  std::uint8_t b[sizeof(T)];
  // Shifting takes the lowest byte first on any host, where copying memory would follow the host's
  // byte order: the u32 0x0102 becomes 02 01 00 00.
  for (std::size_t i = 0; i < sizeof(T); ++i)
    b[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
  h.update(std::span<const std::uint8_t>(b, sizeof b));
}

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::string_view check_verdict_text(CheckVerdict v) noexcept {
  switch (v) {
    case CheckVerdict::Pass: return "pass";
    case CheckVerdict::Violation: return "violation";
    case CheckVerdict::Drift: return "drift";
  }
  // Reached only by a value outside the enumerators; the empty view equals none of the three
  // texts.
  return {};
}

// Searches through check_verdict_text, so the spellings live in one place and the match is exact:
// "Pass" gives nullopt. A new enumerator has to be added both to that switch and to this list.
std::optional<CheckVerdict> parse_check_verdict(std::string_view text) noexcept {
  for (CheckVerdict v : {CheckVerdict::Pass, CheckVerdict::Violation, CheckVerdict::Drift})
    if (check_verdict_text(v) == text) return v;
  return std::nullopt;
}

CoInstantiationCheck CoInstantiationCheck::make(std::string action_id, std::uint64_t goal_ref,
                                                std::uint64_t self_model_ref, bool has_provenance,
                                                bool constraints_satisfied, std::uint32_t drift_count,
                                                std::uint32_t drift_bound) {
  CoInstantiationCheck c;
  c.action_id = std::move(action_id);
  c.goal_ref = goal_ref;
  c.self_model_ref = self_model_ref;
  c.has_provenance = has_provenance;
  c.constraints_satisfied = constraints_satisfied;
  c.drift_count = drift_count;
  c.drift_bound = drift_bound;
  // A failed finding outranks drift: with has_provenance false, a count of 9 over a bound of 3 is
  // still a Violation. With both findings true, the bound itself is allowed, so 3 against 3 passes
  // and 4 against 3 is Drift.
  if (!has_provenance || !constraints_satisfied)
    c.verdict = CheckVerdict::Violation;
  else if (drift_count > drift_bound)
    c.verdict = CheckVerdict::Drift;
  else
    c.verdict = CheckVerdict::Pass;
  return c;
}

// Call it after timestamp_micros and prev_hash are final, as both are hashed. The order and width
// of each step fix the preimage, so any change here makes stored hashes stop matching.
std::string check_hash(const CoInstantiationCheck& c) {
  storage::Blake3 h;
  put_le<std::uint32_t>(h, c.version);
  put_le<std::uint64_t>(h, c.action_id.size());
  h.update(c.action_id);
  put_le<std::uint64_t>(h, c.goal_ref);
  put_le<std::uint64_t>(h, c.self_model_ref);
  put_le<std::uint8_t>(h, c.has_provenance ? 1 : 0);
  put_le<std::uint8_t>(h, c.constraints_satisfied ? 1 : 0);
  // The enumerator's number is hashed, not its text, so renumbering CheckVerdict would alter the
  // hash of existing records.
  put_le<std::uint8_t>(h, static_cast<std::uint8_t>(c.verdict));
  put_le<std::uint32_t>(h, c.drift_count);
  put_le<std::uint32_t>(h, c.drift_bound);
  put_le<std::uint64_t>(h, c.timestamp_micros);
  put_le<std::uint64_t>(h, c.prev_hash.size());
  h.update(c.prev_hash);
  const auto digest = h.finalize();
  return llm::lower_hex(digest);
}

sql::JsonValue audit_payload(const CoInstantiationCheck& c) {
  sql::JsonValue p = sql::JsonValue::object();
  p.set("action_id", sql::JsonValue::string(c.action_id));
  p.set("constraints_satisfied", sql::JsonValue::boolean(c.constraints_satisfied));
  p.set("drift_bound", json_uint(c.drift_bound));
  p.set("drift_count", json_uint(c.drift_count));
  p.set("goal_ref", json_uint(c.goal_ref));
  p.set("has_provenance", sql::JsonValue::boolean(c.has_provenance));
  p.set("prev_hash", sql::JsonValue::string(c.prev_hash));
  p.set("self_model_ref", json_uint(c.self_model_ref));
  p.set("this_hash", sql::JsonValue::string(c.this_hash));
  p.set("timestamp_micros", json_uint(c.timestamp_micros));
  p.set("verdict", sql::JsonValue::string(std::string(check_verdict_text(c.verdict))));
  p.set("version", json_uint(c.version));
  return p;
}

// VIDU_TRY returns the error from this function at once, so the order of the reads decides which
// of several bad fields is reported.
Result<CoInstantiationCheck, GraphError> decode_check_record(const sql::JsonValue& payload) {
  CoInstantiationCheck c;
  c.version = static_cast<std::uint32_t>(optional_unsigned(payload, "version", kU32Max));
  c.action_id = VIDU_TRY(required_string(payload, kKindAudit, "action_id"));
  c.goal_ref = static_cast<std::uint64_t>(VIDU_TRY(required_integer(payload, kKindAudit, "goal_ref")));
  c.self_model_ref =
      static_cast<std::uint64_t>(VIDU_TRY(required_integer(payload, kKindAudit, "self_model_ref")));
  c.has_provenance = optional_bool(payload, "has_provenance");
  c.constraints_satisfied = optional_bool(payload, "constraints_satisfied");
  const std::string verdict = VIDU_TRY(required_string(payload, kKindAudit, "verdict"));
  const auto v = parse_check_verdict(verdict);
  if (!v) return Err{GraphError::unknown_value(kKindAudit, "verdict", verdict)};
  c.verdict = *v;
  c.drift_count = static_cast<std::uint32_t>(optional_unsigned(payload, "drift_count", kU32Max));
  c.drift_bound = static_cast<std::uint32_t>(optional_unsigned(payload, "drift_bound", kU32Max));
  // The cast wraps a negative stored time modulo 2^64, so -1 would read as 18446744073709551615.
  c.timestamp_micros = static_cast<std::uint64_t>(optional_integer(payload, "timestamp_micros").value_or(0));
  c.prev_hash = optional_string(payload, "prev_hash").value_or(std::string());
  c.this_hash = optional_string(payload, "this_hash").value_or(std::string());
  return c;
}

}  // namespace viduvurar::agent
