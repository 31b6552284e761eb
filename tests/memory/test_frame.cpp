// The operation frame and the database state it uses: the two byte locks,
// backup and compaction under the memory-operation lock, the sealed-content
// counter around key erasure, and the existence test of the key stores.
#include <gtest/gtest.h>

#include <thread>

#include "memory_support.hpp"
#include "storage/crypto/random.hpp"

namespace viduvurar::memory {
namespace {

using testing::MemoryFixture;

// Checks the locks and the erasure counter from outside, through held(), sealed_epoch() and
// returned results. The first two tests lean on scope order: a guard lives in an inner block, and
// the lines after it see what its destructor left. The writer test counts how many of four threads
// stand inside the lock at once. The last two call the key stores directly and compare the state
// around each call.
TEST(MemoryFrame, GuardReleasesTheLockBeforeTheDeferred) {
  MemoryFixture f(false);
  struct Probe {
    storage::Database* db;
    bool* lock_was_free;
    ~Probe() { *lock_was_free = !db->memory_operation_lock().held(); }
  };
  bool lock_was_free = false;
  {
    OperationGuard guard(f.db);
    EXPECT_TRUE(f.db->memory_operation_lock().held());
    // The temporary Probe also dies at the end of this statement, with the lock still held, and
    // writes false. The guard's shared copy is destroyed later and writes last, so true can only
    // come from the guard's own teardown.
    guard.defer(std::make_shared<Probe>(Probe{f.db.get(), &lock_was_free}));
  }
  EXPECT_TRUE(lock_was_free);
  EXPECT_FALSE(f.db->memory_operation_lock().held());
}

TEST(MemoryFrame, BackupWaitsForTheOperationLock) {
  MemoryFixture f(false);
  std::atomic<bool> done{false};
  std::thread backup;
  {
    OperationGuard guard(f.db);
    backup = std::thread([&] {
      EXPECT_TRUE(f.db->backup(f.dir / "copy.vdb").ok());
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load());
  }
  // The join has to follow the block: inside it the guard would still hold the lock that backup
  // waits for, and neither would move.
  backup.join();
  EXPECT_TRUE(done.load());
  EXPECT_FALSE(f.db->memory_operation_lock().held());
  {
    OperationGuard guard(f.db);
    // Compaction takes the operation lock itself, so the guard gives it up early while still in
    // scope.
    guard.release();
    EXPECT_TRUE(f.db->compact(f.dir / "compact.vdb").ok());
  }
}

TEST(MemoryFrame, WriteLockSerialisesWriters) {
  MemoryFixture f(false);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        MemoryWriteGuard lock(*f.db);
        // With writers kept apart this is 1 in each of the 800 passes; an overlap would make it 2
        // or more.
        const int now = ++inside;
        most = std::max(most.load(), now);
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_FALSE(f.db->memory_write_lock().held());
}

TEST(MemoryFrame, SealedEpochAroundKeyErasure) {
  MemoryFixture f;
  const storage::SlotGeneration a = testing_support::take(f.db->write_atom_key(5, storage::WrappedKey{}));
  const storage::SlotGeneration b = testing_support::take(f.db->write_atom_key(6, storage::WrappedKey{}));
  const std::uint64_t before = f.db->sealed_epoch().load();
  storage::PendingListenerResults pending;
  const storage::AtomBatchItem items[] = {{5, a.slot, a.generation}};
  ASSERT_TRUE(f.db->tombstone_atom_slots(pending, items).ok());
  // Each successful erasing call moves the epoch by two, hence +2 here and +4 after the second.
  EXPECT_EQ(f.db->sealed_epoch().load(), before + 2);
  ASSERT_TRUE(f.db->forget_atom_key(pending, b.slot, 6, b.generation).ok());
  EXPECT_EQ(f.db->sealed_epoch().load(), before + 4);
  // A refusal before any write changes nothing.
  auto use = f.db->acquire_atom_uses({5});
  EXPECT_FALSE(f.db->tombstone_atom_slots(pending, items).ok());
  EXPECT_EQ(f.db->sealed_epoch().load(), before + 4);
}

TEST(MemoryFrame, KeyStoreExistence) {
  MemoryFixture f;
  EXPECT_FALSE(testing_support::take(f.db->region_store_exists()));
  EXPECT_FALSE(testing_support::take(f.db->atom_store_exists()));
  ASSERT_TRUE(f.db->create_region_key(1, storage::WrappedKey{}).ok());
  EXPECT_TRUE(testing_support::take(f.db->region_store_exists()));
  std::filesystem::remove(f.region_store());
  // The link names its own file, so following it never ends. That must surface as an I/O error,
  // not as "store absent". The remove comes first because a link cannot be created over an
  // existing file.
  std::filesystem::create_symlink(f.region_store().filename(), f.region_store());
  auto looped = f.db->region_store_exists();
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error().kind(), storage::StorageError::Kind::Io);
}

}  // namespace
}  // namespace viduvurar::memory
