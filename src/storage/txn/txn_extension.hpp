// TxnExtension: state that a layer above the storage engine keeps for the
// life of one write transaction, held in the transaction's one extension
// slot. The storage engine knows nothing of its content: it owns it, moves
// it with the transaction, destroys it when the transaction goes, and tells
// it of savepoints.
//
// Invariants:
// - Every savepoint takes the extension's `mark()` (the zero mark when the
//   slot is empty) and hands it to `rollback_to` when the transaction rolls
//   back to that savepoint; the extension then forgets what it gained since.
// - The zero mark means the state the extension had when attached, so a
//   savepoint taken before the slot was filled rolls an extension attached
//   later back to that state.
// - Marks are handed back only in the order the savepoint rules allow: a
//   rollback never goes to a savepoint newer than the last rollback.
#pragma once

#include <array>
#include <cstddef>

namespace viduvurar::storage {

// What a savepoint keeps of the extension: counters whose meaning is the
// extension's (e.g. the lengths of its queues); all zero is its state when
// attached.
struct TxnExtensionMark {
  std::array<std::size_t, 2> counts{};
};

class TxnExtension {
 public:
  virtual ~TxnExtension() = default;
  // The mark of the state now.
  virtual TxnExtensionMark mark() const noexcept = 0;
  // Back to the state of `mark`.
  virtual void rollback_to(const TxnExtensionMark& mark) noexcept = 0;
};

}  // namespace viduvurar::storage
