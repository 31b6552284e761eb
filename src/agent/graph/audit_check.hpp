// CoInstantiationCheck: one record of the audit chain, its stored payload
// and its hash.
//
// Each check is stored as an immutable "audit" atom (text: the action id;
// confidence 1.0 when the verdict is pass, else 0.0) whose payload is the
// key-ordered object
//
//   {"action_id":str,"constraints_satisfied":bool,"drift_bound":int,"drift_count":int,
//    "goal_ref":int,"has_provenance":bool,"prev_hash":str,"self_model_ref":int,
//    "this_hash":str,"timestamp_micros":int,"verdict":"pass"|"violation"|"drift","version":int}
//
// The records of a region form a chain in ascending atom id: each record's
// prev_hash is the this_hash of the record before it ("" for the first).
// this_hash is the plain BLAKE3 of this preimage (integers little-endian, no
// separators), as 64 lower-case hexadecimal digits:
//
//   #   bytes        content
//   1   4            version (u32)
//   2   8            byte length of action_id (u64)
//   3   that length  action_id, UTF-8
//   4   8            goal_ref (u64)
//   5   8            self_model_ref (u64)
//   6   1            has_provenance: 1 or 0
//   7   1            constraints_satisfied: 1 or 0
//   8   1            verdict: 0 pass, 1 violation, 2 drift
//   9   4            drift_count (u32)
//   10  4            drift_bound (u32)
//   11  8            timestamp_micros (u64)
//   12  8            byte length of prev_hash (u64)
//   13  that length  prev_hash, its hexadecimal text as bytes
//
// this_hash itself is not hashed. A first record's items 12 and 13 are eight
// zero bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/graph/error.hpp"
#include "common/result.hpp"
#include "sql/json/document.hpp"

namespace viduvurar::agent {

enum class CheckVerdict : std::uint8_t { Pass = 0, Violation = 1, Drift = 2 };

std::string_view check_verdict_text(CheckVerdict v) noexcept;
std::optional<CheckVerdict> parse_check_verdict(std::string_view text) noexcept;

struct CoInstantiationCheck {
  std::uint32_t version = 1;
  std::string action_id;
  std::uint64_t goal_ref = 0;
  std::uint64_t self_model_ref = 0;
  bool has_provenance = false;
  bool constraints_satisfied = false;
  CheckVerdict verdict = CheckVerdict::Pass;
  std::uint32_t drift_count = 0;
  std::uint32_t drift_bound = 0;
  std::uint64_t timestamp_micros = 0;
  std::string prev_hash;
  std::string this_hash;

  // Version 1, time 0, empty hashes, and the derived verdict: violation when
  // either finding is false, else drift when drift_count > drift_bound, else
  // pass.
  static CoInstantiationCheck make(std::string action_id, std::uint64_t goal_ref,
                                   std::uint64_t self_model_ref, bool has_provenance,
                                   bool constraints_satisfied, std::uint32_t drift_count,
                                   std::uint32_t drift_bound);

  bool operator==(const CoInstantiationCheck&) const = default;
};

// this_hash of the record from its other fields.
std::string check_hash(const CoInstantiationCheck& check);

sql::JsonValue audit_payload(const CoInstantiationCheck& check);

// Reads an audit payload, in this order, stopping at the first failure:
// version (unsigned, kept to 32 bits, else 0); action_id (required string);
// goal_ref, self_model_ref (required signed 64-bit integers); both flags
// (true only for JSON true); verdict (required, exactly one of the three
// texts); drift_count, drift_bound (unsigned, 32 bits, else 0);
// timestamp_micros (signed 64-bit, else 0); prev_hash, this_hash (strings,
// else ""). Errors are Malformed of kind "audit".
Result<CoInstantiationCheck, GraphError> decode_check_record(const sql::JsonValue& payload);

}  // namespace viduvurar::agent
