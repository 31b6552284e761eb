// The frame of an engine read on one attached region: take the
// memory-operation lock, take a connection from the engine's read pool,
// validate the handle; then a
// plaintext region registers a use of the region and gives the lock up for
// the read, while a sealed read keeps the lock to the end. A RegionNotFound
// failure detaches the stale handle (released after the lock). The
// connection goes back to the pool before the lock is released.
#pragma once

#include <type_traits>
#include <utility>

#include "memory/engine.hpp"

namespace viduvurar::memory {

template <class Read>
auto read_in_frame(MemoryEngine& engine, std::string_view name, const AttachedRegion& handle, Read&& read)
    -> std::invoke_result_t<Read&, Connection&> {
  using R = std::invoke_result_t<Read&, Connection&>;
  OperationGuard guard(engine.database());
  ReadConnection c;
  R result = [&]() -> R {
    c = VIDU_TRY(engine.read_connection());
    VIDU_TRY(engine.validate_region(*c, handle, name, false));
    if (handle.encrypted()) return read(*c);
    const storage::RegionUseGuard use =
        engine.database()->acquire_region_use(static_cast<std::uint64_t>(handle.region_id));
    guard.release();
    return read(*c);
  }();
  if (!result.ok()) engine.detach_if_vanished(name, handle.region_id, result.error(), guard);
  c.reset();
  guard.release();
  return result;
}

}  // namespace viduvurar::memory
