/*
 * Copies entries out of a table so that the caller can write through the transaction once the scan
 * has returned. One form takes the whole table over the preloaded page map, the other takes a
 * bounded batch through the cursor scan.
 */
#include "storage/txn/write_scan.hpp"

#include <algorithm>

namespace viduvurar::storage {
namespace {

EntryCopy copy_entry(ByteView key, ByteView value) {
  return {std::vector<std::uint8_t>(key.begin(), key.end()),
          std::vector<std::uint8_t>(value.begin(), value.end())};
}

}  // namespace

Result<std::vector<EntryCopy>, StorageError> update_read_current(WriteTxn& txn, std::string_view name) {
  std::vector<EntryCopy> entries;
  VIDU_TRY(txn.for_each_preloaded(
      name, [&](ByteView key, ByteView value) { entries.push_back(copy_entry(key, value)); }));
  return entries;
}

Result<std::vector<EntryCopy>, StorageError> collect_entry_batch(
    WriteTxn& txn, std::string_view name, const std::optional<std::vector<std::uint8_t>>& resume,
    std::size_t limit) {
  std::vector<EntryCopy> batch;
  if (limit == 0) return batch;
  batch.reserve(std::min(limit, kScanBatchSize));
  const ByteView start = resume ? ByteView(*resume) : ByteView();
  VIDU_TRY(txn.for_each_from(name, start, [&](ByteView key, ByteView value) {
    // The scan starts at `resume` itself, which the previous pass already returned. If that key
    // has been deleted since, nothing matches and the first entry seen is new.
    if (resume && std::equal(key.begin(), key.end(), resume->begin(), resume->end()))
      return ScanStep::Continue;
    batch.push_back(copy_entry(key, value));
    return batch.size() >= limit ? ScanStep::Stop : ScanStep::Continue;
  }));
  return batch;
}

}  // namespace viduvurar::storage
