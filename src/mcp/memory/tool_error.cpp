/*
 * Sorts memory-store errors into rejected and internal tool errors, keeping the store's message in
 * both cases. The error's kind decides, and for storage and SQL errors the underlying storage
 * error is examined too.
 */
#include "mcp/memory/tool_error.hpp"

namespace viduvurar::mcp {
namespace {

using memory::MemError;
using StorageKind = storage::StorageError::Kind;

bool rejected_storage(const storage::StorageError& e) {
  return e.is(StorageKind::Interrupted) || e.is(StorageKind::RegionInUse) || e.is(StorageKind::AtomInUse);
}

bool is_rejected(const MemError& e) {
  // There is no default case, so compilers that warn about unhandled enumerators can point out a
  // new kind. Until it is listed, it falls through to internal.
  switch (e.kind()) {
    case MemError::Kind::RegionForgotten:
    case MemError::Kind::RegionNotFound:
    case MemError::Kind::RegionNotAttached:
    case MemError::Kind::LinkCycle:
    case MemError::Kind::AtomNotLive:
    case MemError::Kind::AtomNotLiveMutable:
    case MemError::Kind::IdempotencyConflict:
    case MemError::Kind::DimMismatch:
    case MemError::Kind::MetricMismatch:
    case MemError::Kind::ModelMismatch:
    case MemError::Kind::ReadLimitExceeded:
    case MemError::Kind::WorkLimitExceeded: return true;
    // A Storage error is expected to carry its storage error, whereas an Sql error may have none
    // and then counts as internal.
    case MemError::Kind::Storage: return rejected_storage(*e.storage_error());
    case MemError::Kind::Sql: {
      const storage::StorageError* s = e.storage_error();
      return s && rejected_storage(*s);
    }
    case MemError::Kind::Embedding:
    case MemError::Kind::Io:
    case MemError::Kind::Message: return false;
  }
  return false;
}

}  // namespace

McpToolError store_error(const MemError& error) {
  return is_rejected(error) ? McpToolError::rejected(error.message()) : McpToolError::internal(error.message());
}

}  // namespace viduvurar::mcp
