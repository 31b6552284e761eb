// The program format of the tree operations target (fuzz_tree_ops.cpp),
// shared with the seed generator. A program is one setup byte (sync mode =
// byte % 3, page cache = 16 + (byte >> 2) % 48 pages) and then steps: an
// operation byte (its value modulo kTreeOpCount; several values map to the
// common operations) and the operation's argument bytes, in this order:
//
//   Insert, InsertOrGet  table, index, value size class [, u16 size]
//   Delete, Get          table, index
//   RangeDelete          table, index from, index to, pattern selector
//                        (even: every key) [, pattern bits]
//   SortedBatch          table, count, step, swap selector, size class,
//                        index [, two swap positions]
//   ReplaceBatch         table, count, step, index, one value size per pair
//   Rewrite              table, index, limit, skip, flip mask
//   Savepoint, Commit, Rollback, Reopen   (none)
//   RollbackTo           savepoint position
//   DropOrClear          table, selector (even: drop, odd: clear)
//
// A table byte picks one of three tables; an index byte is added to a
// window that moves with each commit. A value size class byte c picks
// (c % 8): 0 a boundary size ((c >> 3) % 8 of 0, 1, the inline limit and
// one more, and the one- and two-page overflow limits and one more), 1 an
// overflow size from a u16, 2 up to 1,899 bytes from a u16, else c >> 2.
#pragma once

#include <cstdint>

namespace viduvurar::fuzz {

inline constexpr std::uint8_t kTreeOpCount = 20;

enum class TreeOp : std::uint8_t {
  Insert = 0,  // also 1, 2, 3
  Delete = 4,  // also 5
  InsertOrGet = 6,
  Get = 7,
  RangeDelete = 8,
  SortedBatch = 9,  // also 10
  ReplaceBatch = 11,
  Rewrite = 12,
  Savepoint = 13,
  RollbackTo = 14,
  Commit = 15,  // also 16
  Rollback = 17,
  Reopen = 18,
  DropOrClear = 19,
};

inline constexpr TreeOp kTreeOpOf[kTreeOpCount] = {
    TreeOp::Insert,      TreeOp::Insert,       TreeOp::Insert,   TreeOp::Insert,      TreeOp::Delete,
    TreeOp::Delete,      TreeOp::InsertOrGet,  TreeOp::Get,      TreeOp::RangeDelete, TreeOp::SortedBatch,
    TreeOp::SortedBatch, TreeOp::ReplaceBatch, TreeOp::Rewrite,  TreeOp::Savepoint,   TreeOp::RollbackTo,
    TreeOp::Commit,      TreeOp::Commit,       TreeOp::Rollback, TreeOp::Reopen,      TreeOp::DropOrClear,
};

}  // namespace viduvurar::fuzz
