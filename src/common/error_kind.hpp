// The exception kind that an engine error becomes at the Python boundary.
// Each layer's error type maps itself to one of these eight kinds.
#pragma once

#include <cstdint>

namespace viduvurar {

enum class ErrorKind : std::uint8_t {
  Encryption = 0,    // EncryptionError
  Integrity = 1,     // IntegrityError
  Operational = 2,   // OperationalError
  Programming = 3,   // ProgrammingError
  Data = 4,          // DataError
  NotSupported = 5,  // NotSupportedError
  Llm = 6,           // LlmError
  Agent = 7,         // AgentError
};

}  // namespace viduvurar
