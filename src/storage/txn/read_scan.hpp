// Scans of a read snapshot that the select stages run with their own
// visitors, polling the token once per leaf (ReadTxn::for_each_from with
// ScanPoll::PerLeaf); this one needs no visitor of theirs:
//
//   select_scan_prefix_keys  the rest of every key that starts with `prefix`,
//                            in key order; the scan stops at the first key
//                            past the prefix. Tombstones are counted, not
//                            shown; values are read (and charged) but not kept.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "storage/txn/read_txn.hpp"

namespace viduvurar::storage {

Result<std::vector<std::vector<std::uint8_t>>, StorageError> select_scan_prefix_keys(ReadTxn& txn,
                                                                                     std::string_view name,
                                                                                     ByteView prefix);

}  // namespace viduvurar::storage
