// ReadView: the reads of either transaction kind through one interface, so
// that a reader (a query executor, an index walk) is written once and runs
// on a read snapshot or inside the open write transaction alike. A view is
// a borrowed handle (one pointer and a flag): copy it freely; it never
// outlives the transaction it was made from.
//
// Semantics are the underlying transaction's: on a snapshot the reads see
// its commit; inside the write transaction they see the transaction's own
// uncommitted changes too. Every read tests the token as the transaction
// does (a write transaction's reads also refuse once it is poisoned). The
// scans take the same visitors (ScanStep, Result<ScanStep, E>, nothing or
// Result<void, E>) and the same polling choice: PerEntry reads the token
// before every entry, PerLeaf once per leaf.
//
//   get / get_each      point reads of one or many keys of a named table
//   for_each_from       a cursor scan from a start key, in key order
//   for_each_back       the same backwards from a BackwardStart
//   walk_entries        every entry in key order, in bounded memory: a
//                       snapshot walks depth first without growing its page
//                       map; a write transaction walks with its cursor,
//                       which holds only the pages under the cursor
//   table_entry_count   the table's entry count (entry_count: 0 when it
//                       cannot be read)
//
// What only one kind can do stays behind snapshot() / writer(): the
// chunked parallel scan of a snapshot's leaves, the write transaction's
// own bookkeeping. A reader asks for it and takes another route when the
// view is of the other kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_ahead.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::storage {

class ReadView {
 public:
  ReadView(ReadTxn& snapshot) noexcept : snapshot_(&snapshot) {}  // NOLINT(google-explicit-constructor)
  ReadView(WriteTxn& txn) noexcept : writer_(&txn) {}             // NOLINT(google-explicit-constructor)

  // The transaction under the view: exactly one of them is non-null.
  ReadTxn* snapshot() const noexcept { return snapshot_; }
  WriteTxn* writer() const noexcept { return writer_; }
  bool is_snapshot() const noexcept { return snapshot_ != nullptr; }

  const CancelTokenRef& cancel() const noexcept { return snapshot_ ? snapshot_->cancel() : writer_->cancel(); }
  const ReadBudgetRef& budget() const noexcept { return snapshot_ ? snapshot_->budget() : writer_->budget(); }

  // The value under a key, or none (absent or a tombstone).
  Result<std::optional<std::vector<std::uint8_t>>, StorageError> get(std::string_view name, ByteView key) const {
    if (snapshot_) return snapshot_->get(name, key);
    return writer_->get(name, key);
  }

  // For each i below `count`, the live entry under key_at(i) handed to
  // visit(key, value) (the value valid during the call; an overflow value
  // read into `buffer`); Stop ends the lookups. The token is read before
  // every key. The visitor must not write through the transaction.
  template <class E = StorageError, class KeyAt, class Visitor>
  Result<void, E> get_each(std::string_view name, std::size_t count, KeyAt&& key_at,
                           std::vector<std::uint8_t>& buffer, Visitor&& visit) const {
    if (snapshot_) return snapshot_->get_each<E>(name, count, std::forward<KeyAt>(key_at), buffer, visit);
    return writer_get_each<E>(name, count, key_at, buffer, visit);
  }
  // get_each for ascending keys with a side-effect-free `peek_key`: a
  // snapshot loads leaves in batches (ReadTxn::get_each_ahead), and so does
  // a write transaction for two keys or more where batches pay
  // (get_keys_ahead, the peeked keys copied first: a view peek_key gives
  // may not outlive the next call); else it looks the keys up one by one as
  // get_each does.
  template <class E = StorageError, class KeyAt, class PeekKey, class Visitor>
  Result<void, E> get_each_ahead(std::string_view name, std::size_t count, KeyAt&& key_at, PeekKey&& peek_key,
                                 std::vector<std::uint8_t>& buffer, Visitor&& visit) const {
    if (snapshot_) {
      return snapshot_->get_each_ahead<E>(name, count, std::forward<KeyAt>(key_at), std::forward<PeekKey>(peek_key),
                                          buffer, visit);
    }
    if (count < 2 || !batch_loads_pay()) return writer_get_each<E>(name, count, key_at, buffer, visit);
    std::vector<std::uint8_t> flat;
    std::vector<std::size_t> ends(count);
    for (std::size_t j = 0; j < count; ++j) {
      const ByteView k = peek_key(j);
      flat.insert(flat.end(), k.begin(), k.end());
      ends[j] = flat.size();
    }
    std::vector<ByteView> peeked(count);
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t at = j == 0 ? 0 : ends[j - 1];
      peeked[j] = ByteView(flat).subspan(at, ends[j] - at);
    }
    return get_keys_ahead<E>(*writer_, name, count, key_at, peeked, buffer, visit);
  }

  template <class E = StorageError, ScanPoll Poll = ScanPoll::PerEntry, class Visitor>
  Result<void, E> for_each_from(std::string_view name, ByteView start, Visitor&& visitor) const {
    if (snapshot_) return snapshot_->for_each_from<E, Poll>(name, start, std::forward<Visitor>(visitor));
    return writer_->for_each_from<E, Poll>(name, start, std::forward<Visitor>(visitor));
  }

  template <class E = StorageError, ScanPoll Poll = ScanPoll::PerEntry, class Visitor>
  Result<void, E> for_each_back(std::string_view name, const BackwardStart& start, Visitor&& visitor) const {
    if (snapshot_) return snapshot_->for_each_back<E, Poll>(name, start, std::forward<Visitor>(visitor));
    return writer_->for_each_back<E, Poll>(name, start, std::forward<Visitor>(visitor));
  }

  template <class E = StorageError, class Visitor>
  Result<void, E> walk_entries(std::string_view name, Visitor&& visitor) const {
    if (snapshot_) return snapshot_->walk_entries<E>(name, std::forward<Visitor>(visitor));
    return writer_->for_each_from<E>(name, ByteView(), std::forward<Visitor>(visitor));
  }

  // The table's entry count, tombstones included.
  Result<std::uint64_t, StorageError> table_entry_count(std::string_view name) const {
    if (snapshot_) {
      if (is_cancelled(snapshot_->cancel())) return Err{StorageError::interrupted()};
      return VIDU_TRY(snapshot_->open_table(name)).entry_count;
    }
    return writer_->table_entry_count(name);
  }

  // The same as a guide for choices: 0 when the table cannot
  // be opened or the view's token is tripped (a count only guides choices;
  // the read that follows reports the error).
  std::uint64_t entry_count(std::string_view name) const {
    if (snapshot_) {
      if (is_cancelled(snapshot_->cancel())) return 0;
      auto e = snapshot_->open_table(name);
      return e.ok() ? e->entry_count : 0;
    }
    auto n = writer_->table_entry_count(name);
    return n.ok() ? *n : 0;
  }

  // The root of a named table and the transaction id stamped in it; none
  // when the table does not exist.
  Result<std::optional<std::pair<PageId, std::uint64_t>>, StorageError> table_root(std::string_view name) const {
    if (snapshot_) return snapshot_->table_root(name);
    return writer_->table_root(name);
  }

 private:
  template <class E, class KeyAt, class Visitor>
  Result<void, E> writer_get_each(std::string_view name, std::size_t count, KeyAt& key_at,
                                  std::vector<std::uint8_t>& buffer, Visitor& visit) const {
    const PageId root = VIDU_TRY(writer_->lookup_root(name));
    for (std::size_t i = 0; i < count; ++i) {
      const ByteView key = key_at(i);
      if (!VIDU_TRY(writer_->lookup_into(root, key, buffer))) continue;
      if (VIDU_TRY(visit_scan_entry<E>(visit, key, ByteView(buffer))) == ScanStep::Stop) break;
    }
    return {};
  }
  ReadTxn* snapshot_ = nullptr;
  WriteTxn* writer_ = nullptr;
};

}  // namespace viduvurar::storage
