// The frame of sealed recall work: the memory-operation lock held for the
// whole work, a fresh connection, the handle re-validated; the work gets the
// connection and the lock's guard (which collects what must be released
// after the lock). A RegionNotFound outcome detaches the stale handle. The
// connection ends before the lock is released.
#pragma once

#include <type_traits>

#include "common/panic.hpp"
#include "memory/engine.hpp"

namespace viduvurar::memory {

template <class Work>
auto with_live_sealed_read(MemoryEngine& engine, std::string_view name, const AttachedRegion& handle, Work&& work)
    -> std::invoke_result_t<Work&, Connection&, OperationGuard&> {
  using R = std::invoke_result_t<Work&, Connection&, OperationGuard&>;
  VIDU_ASSERT(handle.encrypted(), "with_live_sealed_read on plaintext region");
  OperationGuard guard(engine.database());
  ConnectionPtr c;
  R result = [&]() -> R {
    c = VIDU_TRY(open_connection(engine.database()));
    VIDU_TRY(engine.validate_region(*c, handle, name, false));
    return work(*c, guard);
  }();
  c.reset();
  if (!result.ok()) engine.detach_if_vanished(name, handle.region_id, result.error(), guard);
  guard.release();
  return result;
}

}  // namespace viduvurar::memory
