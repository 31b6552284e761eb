#include <gtest/gtest.h>

#include <vector>

#include "storage/buffer/allocator.hpp"

namespace viduvurar::storage {
namespace {

std::vector<PageId> drain(FreeList& list) {
  std::vector<PageId> out;
  while (auto id = list.pop()) out.push_back(*id);
  return out;
}

TEST(FreeList, PopOrderOfChunks) {
  FreeList list = FreeList::from_ids({7, 8, 9});
  list.push_ids({3, 4});
  EXPECT_EQ(list.peek(), PageId{3});
  EXPECT_EQ(list.total(), 5u);
  FreeList copy = list;  // shares every chunk
  EXPECT_EQ(drain(list), (std::vector<PageId>{3, 4, 7, 8, 9}));
  EXPECT_EQ(list.pop(), std::nullopt);
  EXPECT_EQ(list.peek(), std::nullopt);
  EXPECT_EQ(drain(copy), (std::vector<PageId>{3, 4, 7, 8, 9}));

  FreeList ones;
  ones.push_one(5);
  ones.push_one(6);
  EXPECT_EQ(drain(ones), (std::vector<PageId>{6, 5}));
}

TEST(FreeList, LongChainsDropWithoutRecursion) {
  FreeList list;
  for (PageId i = 0; i < 200000; ++i) list.push_one(i + 1);
  FreeList shared = list;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(list.pop());
  list = FreeList();
  EXPECT_EQ(shared.total(), 200000u);
  EXPECT_EQ(shared.peek(), PageId{200000});
}

TEST(PageAllocator, FreeListFirstThenHighWaterMark) {
  PageAllocator a(FreeList::from_ids({7, 8, 9}), 20);
  a.free_list().push_ids({3, 4});
  std::vector<PageId> got;
  for (int i = 0; i < 7; ++i) got.push_back(*a.allocate());
  EXPECT_EQ(got, (std::vector<PageId>{3, 4, 7, 8, 9, 20, 21}));
  EXPECT_EQ(a.allocated(), got);
  a.free_page(3);
  EXPECT_EQ(*a.allocate(), 22u);  // an id freed in this transaction is never handed out again
}

TEST(PageAllocator, PageZeroIsKeptOutOfOverflowChains) {
  PageAllocator fresh;
  EXPECT_EQ(*fresh.allocate_nonzero(), 1u);
  EXPECT_EQ(*fresh.allocate(), 0u);
  EXPECT_EQ(*fresh.allocate(), 2u);

  PageAllocator mixed(FreeList::from_ids({0, 12}), 30);
  EXPECT_EQ(*mixed.allocate_nonzero(), 12u);
  EXPECT_EQ(mixed.free_list().total(), 1u);
  EXPECT_EQ(*mixed.allocate(), 0u);
  EXPECT_EQ(*mixed.allocate(), 30u);
}

TEST(PageAllocator, IdSpaceExhaustion) {
  PageAllocator a(FreeList(), 0xFFFFFFFEu);
  EXPECT_EQ(*a.allocate(), 0xFFFFFFFEu);
  auto next = a.allocate();
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().message(), "database page ID space is exhausted");
  EXPECT_EQ(a.next_page_id(), 0xFFFFFFFFu);
  EXPECT_EQ(a.allocated().size(), 1u);
  EXPECT_FALSE(a.allocate_nonzero().ok());
}

}  // namespace
}  // namespace viduvurar::storage
