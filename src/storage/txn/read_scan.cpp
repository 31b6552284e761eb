/*
 * Collects key suffixes with one forward scan that seeks straight to the prefix, so the matching
 * keys come first and in one run.
 */
#include "storage/txn/read_scan.hpp"

#include <algorithm>

namespace viduvurar::storage {

Result<std::vector<std::vector<std::uint8_t>>, StorageError> select_scan_prefix_keys(ReadTxn& txn,
                                                                                     std::string_view name,
                                                                                     ByteView prefix) {
  std::vector<std::vector<std::uint8_t>> suffixes;
  VIDU_TRY((txn.for_each_from<StorageError, ScanPoll::PerLeaf>(name, prefix, [&](ByteView key, ByteView) {
    if (key.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), key.begin()))
      return ScanStep::Stop;
    // For the prefix "ab", the key "abc" gives "c" and the key "ab" itself gives an empty suffix.
    suffixes.emplace_back(key.begin() + static_cast<std::ptrdiff_t>(prefix.size()), key.end());
    return ScanStep::Continue;
  })));
  return suffixes;
}

}  // namespace viduvurar::storage
