// The row writes that run a caller's step while the key's position is held:
// the upsert (insert-or-update of one key) and the point update of an
// existing key. Both probe the key once (append fast path or one
// descent), read the current value into the caller's buffer, let the
// caller's builder compute the new value, and store it at the located cell
// (freeing a replaced overflow chain). The builder never touches the
// transaction. Errors of the probe and the builder leave `poison` as it
// was; a failure while staging applies the poison rule.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "storage/txn/write_txn.hpp"

namespace viduvurar::storage {

template <class E, class Builder>
Result<UpsertOutcome, E> WriteTxn::upsert(std::string_view name, ByteView key, ByteView proposed,
                                          std::vector<std::uint8_t>& current, std::vector<std::uint8_t>& out,
                                          Builder&& build) {
  RowProbe probe = VIDU_TRY(probe_row(name, key, proposed.size()));
  if (!probe.found) {
    if (proposed.size() > kMaxValueSize)
      return Err{E(StorageError::value_too_large(proposed.size(), kMaxValueSize))};
    VIDU_TRY(stage_value(name, key, proposed, std::move(probe.location)));
    VIDU_TRY(success_epilogue());
    return UpsertOutcome::Inserted;
  }
  VIDU_TRY(read_current(*probe.found, current));
  out.clear();
  const bool changed = VIDU_TRY(build(ByteView(current), out));
  if (!changed) {
    VIDU_TRY(finish_mutation(false));
    return UpsertOutcome::Unchanged;
  }
  if (out.size() > kMaxValueSize) return Err{E(StorageError::value_too_large(out.size(), kMaxValueSize))};
  VIDU_TRY(stage_value(name, key, ByteView(out), std::move(probe.location)));
  VIDU_TRY(success_epilogue());
  return UpsertOutcome::Updated;
}

template <class E, class Builder>
Result<bool, E> WriteTxn::update_put_by_key(std::string_view name, ByteView key, std::vector<std::uint8_t>& current,
                                            std::vector<std::uint8_t>& out, Builder&& build) {
  RowProbe probe = VIDU_TRY(probe_row(name, key, 0));
  if (!probe.found) {
    VIDU_TRY(entry_check());
    return false;
  }
  VIDU_TRY(read_current(*probe.found, current));
  VIDU_TRY(entry_check());
  out.clear();
  VIDU_TRY(build(ByteView(current), out));
  if (out.size() > kMaxValueSize) return Err{E(StorageError::value_too_large(out.size(), kMaxValueSize))};
  VIDU_TRY(entry_check());
  VIDU_TRY(stage_value(name, key, ByteView(out), std::move(probe.location)));
  VIDU_TRY(success_epilogue());
  return true;
}

}  // namespace viduvurar::storage
