// The records the stdio threads share: in-flight entries and their map, the
// pending byte budget, and the bounded channel.
#include <gtest/gtest.h>

#include <thread>

#include "mcp/server/channel.hpp"
#include "mcp/server/shared_state.hpp"

namespace viduvurar::mcp {
namespace {

// The id is kept as its text together with a kind, which is what lets the number 1 and the string
// "1" live side by side in the map.
RequestId number_id(const char* text) { return RequestId{RequestId::Kind::Number, text}; }

// The constructor's flag says whether the entry may be cancelled. Answering and cancelling both
// start from the open state, so the first to succeed settles the entry, and the token is cancelled
// only together with the state.
TEST(InFlightTest, StatesChangeOnlyFromOpen) {
  InFlightEntry answered(true);
  EXPECT_TRUE(answered.try_answer());
  EXPECT_FALSE(answered.try_cancel());
  EXPECT_FALSE(answered.token->is_cancelled());
  EXPECT_EQ(answered.load_state(), EntryState::Answered);

  InFlightEntry cancelled(true);
  EXPECT_TRUE(cancelled.try_cancel());
  EXPECT_TRUE(cancelled.token->is_cancelled());
  EXPECT_FALSE(cancelled.try_answer());
  // Cancelling twice reports false the second time, so a caller can tell who made the change.
  EXPECT_FALSE(cancelled.try_cancel());
  EXPECT_EQ(cancelled.load_state(), EntryState::Cancelled);

  // A refused cancel leaves the entry open, and it can still be answered afterwards.
  InFlightEntry initialize(false);
  EXPECT_FALSE(initialize.try_cancel());
  EXPECT_FALSE(initialize.token->is_cancelled());
  EXPECT_TRUE(initialize.try_answer());
}

TEST(InFlightTest, MapOperations) {
  InFlightMap map;
  auto a = std::make_shared<InFlightEntry>(true);
  auto init = std::make_shared<InFlightEntry>(false);
  auto done = std::make_shared<InFlightEntry>(true);
  ASSERT_TRUE(map.try_insert(number_id("1"), a));
  EXPECT_FALSE(map.try_insert(number_id("1"), std::make_shared<InFlightEntry>(true)));
  EXPECT_TRUE(map.try_insert(RequestId{RequestId::Kind::String, "1"}, init));  // "1" is not 1
  ASSERT_TRUE(map.try_insert(number_id("2"), done));
  // Answered but not yet removed, as a request is between its answer and its removal from the map.
  done->try_answer();

  // Unknown ids, "initialize" and decided entries are left alone.
  cancel_in_flight(map, number_id("9"));
  cancel_in_flight(map, RequestId{RequestId::Kind::String, "1"});
  cancel_in_flight(map, number_id("2"));
  EXPECT_FALSE(init->token->is_cancelled());
  EXPECT_FALSE(done->token->is_cancelled());
  EXPECT_FALSE(a->token->is_cancelled());

  // Of the three entries only a is both open and cancellable, so it is the one token that changes.
  cancel_all_in_flight(map);
  EXPECT_TRUE(a->token->is_cancelled());
  EXPECT_FALSE(init->token->is_cancelled());
  EXPECT_FALSE(done->token->is_cancelled());
  EXPECT_EQ(map.size(), 3u);  // cancelling removes nothing

  // Removal is by identity: a newer entry under the same id stays.
  remove_in_flight(map, number_id("1"), a);
  auto newer = std::make_shared<InFlightEntry>(true);
  ASSERT_TRUE(map.try_insert(number_id("1"), newer));
  // The map now holds newer under this id while the caller passes the old entry. Removing by id
  // alone would drop a live request when a late cleanup runs.
  remove_in_flight(map, number_id("1"), a);
  EXPECT_EQ(map.find(number_id("1")), newer);
}

TEST(InFlightTest, AnsweringAndCancellingRaceToOneWinner) {
  for (int round = 0; round < 200; ++round) {
    InFlightEntry entry(true);
    std::atomic<int> wins{0};
    // The bool result adds 0 or 1, so the sum counts the winners.
    std::thread a([&] { wins += entry.try_answer(); });
    std::thread c([&] { wins += entry.try_cancel(); });
    a.join();
    c.join();
    EXPECT_EQ(wins.load(), 1);
    // Whoever wins, token and state must agree; both threads are joined, so neither can still be
    // changing.
    EXPECT_EQ(entry.token->is_cancelled(), entry.load_state() == EntryState::Cancelled);
  }
}

// With a limit of 100, 60 is held: 41 more would make 101 and is refused, 40 makes exactly 100 and
// fits.
TEST(PendingBudgetTest, ChargesWithinTheLimitAndReleasesOnce) {
  auto budget = std::make_shared<PendingBudget>(100);
  auto a = budget->try_charge(60);
  ASSERT_TRUE(a);
  EXPECT_FALSE(budget->try_charge(41));
  auto b = budget->try_charge(40);
  ASSERT_TRUE(b);
  EXPECT_EQ(budget->used(), 100u);
  // Added to the 100 in use this would wrap round to 99 and look as if it fitted, so the check
  // must not rely on a plain sum.
  EXPECT_FALSE(budget->try_charge(UINT64_MAX));
  a->release();
  // The second release gives nothing back; otherwise 40 would not be left.
  a->release();
  EXPECT_EQ(budget->used(), 40u);
  { PendingCharge moved = std::move(*b); }
  // The moved-to charge has gone out of scope and returned its 40, and the emptied b returns
  // nothing more.
  EXPECT_EQ(budget->used(), 0u);
}

TEST(ChannelTest, OfferSendReceiveAndClosing) {
  auto [tx, rx] = make_channel<int>(2);
  int v = 1;
  EXPECT_EQ(tx.offer(v), OfferResult::Sent);
  v = 2;
  EXPECT_TRUE(tx.send(v));
  v = 3;
  EXPECT_EQ(tx.offer(v), OfferResult::Full);
  EXPECT_EQ(v, 3);  // left with the caller

  // A waiting send goes through once the receiver makes room.
  std::thread sender([&, s = tx]() mutable { EXPECT_TRUE(s.send(3)); });
  EXPECT_EQ(rx.recv(), 1);
  // One recv is enough to let the waiting send finish. The thread's own copy of the sender ends
  // with it, which leaves tx as the last one for the reset below.
  sender.join();
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);

  // The last sender gone: the receiver sees the end after what is queued.
  tx.send(4);
  tx.reset();
  EXPECT_EQ(rx.recv(), 4);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(ChannelTest, ReceiverGoneWakesAWaitingSender) {
  auto [tx, rx] = make_channel<int>(1);
  tx.send(1);
  // Starts as true, so the false expected below can only come from send.
  std::atomic<bool> result{true};
  std::thread waiting([&] { result = tx.send(2); });
  // Gives the thread time to block in send on the full channel before the receiver goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rx.reset();
  waiting.join();
  EXPECT_FALSE(result.load());
  int v = 3;
  // The channel was full when the receiver went, yet the answer is Closed, not Full.
  EXPECT_EQ(tx.offer(v), OfferResult::Closed);
}

}  // namespace
}  // namespace viduvurar::mcp
