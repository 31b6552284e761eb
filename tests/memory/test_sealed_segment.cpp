// The persisted sealed segment of an encrypted region: written by
// persist_sealed_ann_index, loaded by the next recall that finds the cache
// empty, refused (and removed) whenever any of its checks fails.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "memory/erasure.hpp"
#include "memory/mock_models.hpp"
#include "memory/recall.hpp"
#include "memory/sealed_recall.hpp"
#include "memory/sealed_segment.hpp"
#include "memory/writes.hpp"
#include "memory_support.hpp"
#include "storage/crypto/key_wrap.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/crypto/sealed_blob.hpp"

namespace viduvurar::memory {
namespace {

using testing::error_text;
using testing::mem_take;
using Rows = std::vector<std::vector<std::string>>;
using Bytes = std::vector<std::uint8_t>;

RecallQuery text_query(std::string text, std::uint64_t k) {
  RecallQuery q(k);
  q.text = std::move(text);
  q.weights = FusionWeights{1, 0, 0, 0};
  return q;
}

Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

struct SegmentTest : ::testing::Test {
  testing::MemoryFixture f;
  std::shared_ptr<MemoryEngine> engine;
  std::shared_ptr<MockEmbedder> mock = std::make_shared<MockEmbedder>(8);
  std::int64_t region = 0;
  std::vector<std::int64_t> ids;

  void SetUp() override {
    engine = f.engine();
    region = mem_take(engine->create_encrypted_region("sec", mock));
    for (const char* text : {"the cat", "the cat cat", "dog"}) ids.push_back(add(text));
  }

  std::int64_t add(std::string text, std::string kind = "fact", std::string region_name = "sec") {
    return mem_take(engine->remember(region_name, NewAtom::make(std::move(kind), std::move(text))));
  }
  AttachedRegion handle() { return mem_take(engine->attached_region("sec")); }
  Result<SegmentManifest, MemError> persist() {
    const AttachedRegion h = handle();
    return persist_sealed_ann_index(*engine, "sec", h, current_token(*f.db));
  }
  std::vector<std::int64_t> recall_ids(std::string text = "cat", std::uint64_t k = 3) {
    std::vector<std::int64_t> out;
    for (const AtomHit& h : mem_take(engine->recall("sec", text_query(std::move(text), k)))) out.push_back(h.id);
    return out;
  }
  std::optional<SealedAnnSource> status() { return mem_take(engine->ann_cache_status("sec")); }
  // Empties the region's cache, so the next recall loads or rebuilds.
  void drop_cache() { handle().sealed_ann_cache->take(); }
  void reopen() {
    engine.reset();
    f.reopen();
    engine = f.engine();
    MEM_OK(engine->attach_existing_region("sec", mock, nullptr, false));
  }

  std::string table() const { return annseg_name(region, "memory_atoms_d8_cosine_enc"); }
  std::optional<AnnsegRecord> record() {
    auto c = testing_support::take(connection::Connection::open(f.db));
    return mem_take(read_annseg_meta(*c, region));
  }
  std::optional<Bytes> row(std::uint32_t key) {
    storage::ReadTxn snapshot = f.db->begin_read();
    const auto k = segment_chunk_key(key);
    auto got = snapshot.get(table(), k);
    if (!got.ok()) return std::nullopt;
    return *got;
  }
  bool table_exists() {
    auto names = testing_support::take(f.db->named_table_names());
    return std::find(names.begin(), names.end(), table()) != names.end();
  }
  // Replaces the segment table's rows (key -> value; a missing value deletes).
  void edit_rows(const std::vector<std::pair<std::uint32_t, std::optional<Bytes>>>& edits, bool fresh = false) {
    auto txn = testing_support::take(f.db->begin_write());
    if (fresh) {
      testing_support::take(txn.drop_table(table()));
      testing_support::take(txn.create_table(table()));
    }
    for (const auto& [key, value] : edits) {
      const auto k = segment_chunk_key(key);
      if (value) {
        testing_support::take(txn.insert(table(), k, *value));
      } else {
        testing_support::take(txn.delete_key(table(), k));
      }
    }
    testing_support::take(txn.commit());
  }
  Bytes sealed_form() {
    const Bytes count = *row(0);
    Bytes out;
    const std::uint32_t chunks = count[0] + (static_cast<std::uint32_t>(count[1]) << 8);
    for (std::uint32_t i = 1; i <= chunks; ++i) {
      const Bytes chunk = *row(i);
      out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
  }
  // The segment's key pair, from its slot.
  storage::ContentKeys segment_keys() {
    const AnnsegRecord r = *record();
    const std::uint32_t slots[] = {r.slot};
    const storage::SlotRecord slot = testing_support::take(f.db->read_atom_slots(slots)).at(0);
    const SecretKey32 key =
        testing_support::take(storage::unwrap_key32(*handle().content_key->atom_wrap_key, slot.wrapped_key));
    return storage::derive_rck_subkeys(key);
  }
  Bytes body() {
    return testing_support::take(
        storage::open_sealed(segment_keys(), static_cast<std::uint64_t>(record()->segment_id), sealed_form()));
  }
  // Seals `plaintext` as the segment (same key and id), in one chunk.
  void reseal(const Bytes& plaintext) {
    const Bytes sealed = storage::seal(segment_keys(), static_cast<std::uint64_t>(record()->segment_id), plaintext);
    edit_rows({{0, le32(1)}, {1, sealed}}, true);
  }
  // The refusal the next load gives (the entry is then built from the scan).
  std::string refusal_of_next_load() {
    drop_cache();
    EXPECT_FALSE(recall_ids().empty());
    const std::optional<SealedAnnSource> s = status();
    if (!s || s->kind != SealedAnnSource::Kind::Built || !s->refusal) return "<no refusal>";
    return *s->refusal;
  }
  Rows meta_rows() { return f.rows("SELECT key FROM memory_meta WHERE key LIKE 'annseg_%' ORDER BY key"); }
};

TEST_F(SegmentTest, PersistThenLoadAfterReopen) {
  const std::vector<std::int64_t> before = recall_ids();
  ASSERT_EQ(before.size(), 3u);
  const SegmentManifest m = mem_take(persist());
  EXPECT_EQ(m.n, 3u);
  EXPECT_EQ(m.dimension, 8);
  EXPECT_EQ(m.metric, 2);
  EXPECT_EQ(m.chunk_count, 1u);
  const std::string r = std::to_string(region);
  EXPECT_EQ(meta_rows(), (Rows{{"Text(\"annseg_gen:" + r + "\")"}, {"Text(\"annseg_id:" + r + "\")"},
                               {"Text(\"annseg_slot:" + r + "\")"}}));
  EXPECT_EQ(*row(0), le32(1));
  // The segment id came from the atom sequence: the next atom's id is above it.
  const std::int64_t segment_id = record()->segment_id;
  EXPECT_GT(segment_id, ids.back());

  reopen();
  EXPECT_FALSE(status());
  EXPECT_EQ(recall_ids(), before);
  const std::optional<SealedAnnSource> loaded = status();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->kind, SealedAnnSource::Kind::Loaded);
  EXPECT_EQ(loaded->segment_b3, m.segment_b3);
  // A loaded entry materialises atoms from its metadata like a built one.
  const auto hits = mem_take(engine->recall("sec", text_query("dog", 1)));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, ids[2]);
  EXPECT_EQ(hits[0].text, "dog");

  // Chunk boundaries are the reader's concern only: two chunks load alike.
  const Bytes sealed = sealed_form();
  edit_rows({{0, le32(2)}, {1, Bytes(sealed.begin(), sealed.begin() + 100)}, {2, Bytes(sealed.begin() + 100, sealed.end())}},
            true);
  drop_cache();
  EXPECT_EQ(recall_ids(), before);
  EXPECT_EQ(status()->kind, SealedAnnSource::Kind::Loaded);

  // A remember into the region re-stamps the loaded entry; one into another
  // encrypted region of the shape makes it stale.
  ASSERT_GT(mem_take(engine->create_encrypted_region("sec2", mock)), 0);
  add("bird");
  EXPECT_EQ(status()->kind, SealedAnnSource::Kind::Loaded);
  add("fish", "fact", "sec2");
  EXPECT_FALSE(status());
}

TEST_F(SegmentTest, BodyLayoutAndDictionary) {
  add("evidence one", "evidence");
  add("a note", "note");
  add("a fact again", "fact");
  const SegmentManifest m = mem_take(persist());
  EXPECT_EQ(m.n, 6u);
  const Bytes plain = body();
  EXPECT_TRUE(std::equal(m.content_fingerprint.begin(), m.content_fingerprint.end(), plain.begin()));
  const vector::Digest config =
      vector::ann_config_fingerprint(vector::AnnIndex::fixed_build_params(viduvurar::Metric::Cosine));
  EXPECT_TRUE(std::equal(config.begin(), config.end(), plain.begin() + 32));
  // fact 0, evidence 1, note 2, stored in that order after the count.
  Bytes dictionary = le32(3);
  for (const auto& [text, code] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"fact", 0}, {"evidence", 1}, {"note", 2}}) {
    const Bytes length = le32(static_cast<std::uint32_t>(text.size()));
    dictionary.insert(dictionary.end(), length.begin(), length.end());
    dictionary.insert(dictionary.end(), text.begin(), text.end());
    const Bytes c = le32(code);
    dictionary.insert(dictionary.end(), c.begin(), c.end());
  }
  EXPECT_EQ(Bytes(plain.begin() + 64, plain.begin() + 64 + dictionary.size()), dictionary);
  auto inner = parse_sealed_segment_inner(plain, nullptr);
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(inner->index.point_count, 6u);
  EXPECT_TRUE(inner->index.vectors.empty());  // the vectors come back from the rows
  EXPECT_EQ(inner->kinds.at("note"), 2u);
  // The manifest digest is the stored sealed form's.
  vector::CancelContext ctx;
  auto digest = vector::blake3_digest_cancellable(sealed_form(), ctx);
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(*digest, m.segment_b3);
}

TEST_F(SegmentTest, PersistingAgainReplacesTheSegment) {
  const SegmentManifest first = mem_take(persist());
  const AnnsegRecord old = *record();
  const SegmentManifest second = mem_take(persist());
  EXPECT_NE(first.segment_b3, second.segment_b3);  // fresh key, IV and id
  EXPECT_EQ(first.content_fingerprint, second.content_fingerprint);
  const AnnsegRecord now = *record();
  EXPECT_GT(now.segment_id, old.segment_id);
  // The old key is gone (its slot may hold the new key by now).
  const std::uint32_t slots[] = {old.slot};
  const storage::SlotRecord slot = testing_support::take(f.db->read_atom_slots(slots)).at(0);
  EXPECT_FALSE(slot.state == storage::SlotState::Live && slot.owner == static_cast<std::uint64_t>(old.segment_id));
  EXPECT_EQ(meta_rows().size(), 3u);
  drop_cache();
  recall_ids();
  EXPECT_EQ(status()->segment_b3, second.segment_b3);
}

TEST_F(SegmentTest, NothingToPersist) {
  ASSERT_GT(mem_take(engine->create_encrypted_region("empty", mock)), 0);
  const AttachedRegion empty = mem_take(engine->attached_region("empty"));
  EXPECT_EQ(error_text(persist_sealed_ann_index(*engine, "empty", empty, nullptr)),
            "nothing to persist: the sealed region has no live atoms");
  // Every key tombstoned: nothing to persist, and the region's segment stays.
  mem_take(persist());
  const AnnsegRecord kept = *record();
  {
    OperationGuard guard(f.db);
    auto c = testing_support::take(connection::Connection::open(f.db));
    std::vector<storage::AtomBatchItem> items;
    for (const AtomKeyRef& k :
         mem_take(read_atom_key_rows(*c, region, "memory_atoms_d8_cosine_enc", join_ids(ids, ",")))) {
      items.push_back({k.atom_id, k.slot, k.generation});
    }
    testing_support::take(f.db->tombstone_atom_slots(guard.pending(), items));
  }
  EXPECT_EQ(error_text(persist()), "nothing to persist: the sealed region has no live atoms");
  EXPECT_EQ(record()->segment_id, kept.segment_id);
  EXPECT_TRUE(table_exists());
}

TEST_F(SegmentTest, CancelledPersistKeepsThePreviousSegment) {
  mem_take(persist());
  const AnnsegRecord kept = *record();
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  const AttachedRegion h = handle();
  EXPECT_EQ(error_text(persist_sealed_ann_index(*engine, "sec", h, token)), "the operation was cancelled");
  EXPECT_EQ(record()->segment_id, kept.segment_id);
  drop_cache();
  recall_ids();
  EXPECT_EQ(status()->kind, SealedAnnSource::Kind::Loaded);
}

// A key record that cannot be written: the new key is tombstoned and its
// table removed; the previous segment was already retired, so none is left.
TEST_F(SegmentTest, FailedRecordLeavesNoSegment) {
  mem_take(persist());
  f.sql("CREATE TRIGGER no_segment_id BEFORE INSERT ON memory_meta FOR EACH ROW WHEN (NEW.key LIKE 'annseg_id%') "
        "BEGIN SELECT CAST('no segment id' AS INTEGER); END");
  EXPECT_EQ(error_text(persist()), "invalid value: cannot cast 'no segment id' to INTEGER");
  EXPECT_TRUE(meta_rows().empty());
  EXPECT_FALSE(table_exists());
  // Every Live key belongs to an atom: neither segment key survived.
  for (const storage::LiveAtomSlot& s : testing_support::take(f.db->live_atom_slots())) {
    EXPECT_NE(std::find(ids.begin(), ids.end(), static_cast<std::int64_t>(s.owner)), ids.end()) << s.owner;
  }
  drop_cache();
  recall_ids();
  EXPECT_EQ(status()->refusal, std::nullopt);
}

// Each damage yields its refusal; the segment is then removed (table, record
// and key) and the entry built from the scan.
TEST_F(SegmentTest, EveryDamageIsRefusedAndRemoved) {
  struct Case {
    const char* what;
    std::function<void(SegmentTest&)> damage;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"count row missing", [](SegmentTest& t) { t.edit_rows({{0, std::nullopt}}); }, "chunk count row missing"},
      {"count 0", [](SegmentTest& t) { t.edit_rows({{0, le32(0)}}); }, "chunk count implausible"},
      {"count 65537", [](SegmentTest& t) { t.edit_rows({{0, le32(65537)}}); }, "chunk count implausible"},
      {"count of 3 bytes", [](SegmentTest& t) { t.edit_rows({{0, Bytes{1, 0, 0}}}); }, "chunk count malformed"},
      {"chunk 2 absent", [](SegmentTest& t) { t.edit_rows({{0, le32(2)}}); }, "chunk missing"},
      {"config fingerprint",
       [](SegmentTest& t) {
         Bytes b = t.body();
         b[40] ^= 1;
         t.reseal(b);
       },
       "zoziz config changed since the segment was built"},
      {"kind code out of order",
       [](SegmentTest& t) {
         Bytes b = t.body();
         b[76] = 1;  // "fact"'s code
         t.reseal(b);
       },
       "inner parse/decode failed"},
      {"no kinds",
       [](SegmentTest& t) {
         Bytes b = t.body();
         b[64] = 0;
         t.reseal(b);
       },
       "inner parse/decode failed"},
      {"index bytes",
       [](SegmentTest& t) {
         Bytes b = t.body();
         b[64 + 4 + 12 + 9] ^= 0x40;  // inside the graph section's payload
         t.reseal(b);
       },
       "inner segment decode failed: segment section graph failed its BLAKE3 check (corrupt)"},
      {"an atom added", [](SegmentTest& t) { t.add("bird"); }, "stale: unknown=true fp_match=false filled=3/3"},
      {"a row deleted by SQL",
       [](SegmentTest& t) { t.f.sql(fmt::format("DELETE FROM memory_atoms_d8_cosine_enc WHERE id = {}", t.ids[1])); },
       "stale: unknown=false fp_match=false filled=3/4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mem_take(persist());
    const AnnsegRecord r = *record();
    c.damage(*this);
    EXPECT_EQ(refusal_of_next_load(), c.refusal);
    EXPECT_FALSE(table_exists());
    EXPECT_TRUE(meta_rows().empty());
    const std::uint32_t slots[] = {r.slot};
    EXPECT_EQ(testing_support::take(f.db->read_atom_slots(slots)).at(0).state, storage::SlotState::Tombstone);
    // The built entry serves on; persisting again works.
    EXPECT_EQ(status()->kind, SealedAnnSource::Kind::Built);
  }
}

TEST_F(SegmentTest, TombstonedKeySlot) {
  mem_take(persist());
  const AnnsegRecord r = *record();
  {
    OperationGuard guard(f.db);
    testing_support::take(
        f.db->forget_atom_key(guard.pending(), r.slot, static_cast<std::uint64_t>(r.segment_id), r.generation));
  }
  const std::uint32_t slots[] = {r.slot};
  const storage::SlotRecord slot = testing_support::take(f.db->read_atom_slots(slots)).at(0);
  EXPECT_EQ(refusal_of_next_load(),
            fmt::format("slot mismatch: state=Tombstone owner={} (want {}) gen={} (want {})", slot.owner,
                        r.segment_id, slot.generation, r.generation));
  EXPECT_TRUE(meta_rows().empty());
  EXPECT_FALSE(table_exists());
}

TEST_F(SegmentTest, CorruptChunkPrintsOnce) {
  mem_take(persist());
  Bytes sealed = *row(1);
  sealed[sealed.size() / 2] ^= 0x01;
  edit_rows({{1, sealed}});
  ::testing::internal::CaptureStderr();
  const std::string refusal = refusal_of_next_load();
  drop_cache();
  recall_ids();  // no segment any more: rebuilt silently
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(refusal, "authenticated decryption failed");
  EXPECT_EQ(printed, fmt::format("rorezov-ava: sealed ANN segment for region {} failed authenticated decryption "
                                 "(corrupt); rebuilding from scan\n",
                                 region));
  EXPECT_EQ(status()->refusal, std::nullopt);
}

TEST_F(SegmentTest, CancelledLoadIsNoRefusal) {
  mem_take(persist());
  edit_rows({{0, le32(0)}});  // would be refused
  drop_cache();
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  const AttachedRegion h = handle();
  auto c = testing_support::take(connection::Connection::open(f.db));
  const AtomTableStamp stamp = mem_take(read_atom_table_stamp(*f.db, h.table(), nullptr));
  auto loaded = load_sealed_segment(h, *c, *f.db, f.db->sealed_epoch().load(), stamp, token);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), "the operation was cancelled");
  EXPECT_EQ(meta_rows().size(), 3u);  // nothing removed
  EXPECT_TRUE(table_exists());
  auto untouched = load_sealed_segment(h, *c, *f.db, f.db->sealed_epoch().load(), stamp, nullptr);
  ASSERT_TRUE(untouched.ok());
  EXPECT_EQ(untouched->kind, SegmentLoadOutcome::Kind::Refused);
  EXPECT_EQ(untouched->refusal, "chunk count implausible");
}

// Trips `token` from a second thread while a recall holds the region's
// sealed-cache slot under its write lock (the cache takes it to load a
// persisted segment, to build its entry, and to empty it when a key is
// erased): in the first such spell, a moment after it began, in which
// `ready` holds.
class SlotWatcher {
 public:
  SlotWatcher(SealedAnnCache& cache, CancelTokenRef token, std::function<bool()> ready = [] { return true; })
      : thread_([this, &cache, token = std::move(token), ready = std::move(ready)] {
          for (;;) {
            if (!wait(cache, true)) return;
            if (ready()) {
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
              token->cancel();
              return;
            }
            if (!wait(cache, false)) return;
          }
        }) {}
  SlotWatcher(const SlotWatcher&) = delete;
  SlotWatcher& operator=(const SlotWatcher&) = delete;
  ~SlotWatcher() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Waits until the write lock is held (else free); false once stopped.
  bool wait(SealedAnnCache& cache, bool held) {
    while (!stop_) {
      const bool free = cache.mu.try_lock_shared();
      if (free) cache.mu.unlock_shared();
      if (free != held) return true;
      std::this_thread::yield();
    }
    return false;
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The cancellation error: the memory store's own, or the SQL engine's when
// one of its statements saw the token.
template <class R>
::testing::AssertionResult cancelled(const R& r) {
  if (r.ok()) return ::testing::AssertionFailure() << "it succeeded";
  const std::string text = r.error().message();
  if (text == "the operation was cancelled" || text == "storage error: the operation was cancelled") {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << text;
}

// Segment table rows: the count, then `chunks` chunks of 64 noise bytes,
// those from `missing` on left out.
std::vector<std::pair<std::uint32_t, std::optional<Bytes>>> noise_chunks(std::uint32_t chunks,
                                                                         std::uint32_t missing) {
  std::vector<std::pair<std::uint32_t, std::optional<Bytes>>> rows{{0, le32(chunks)}};
  for (std::uint32_t i = 1; i < std::min(chunks + 1, missing); ++i) {
    rows.emplace_back(i, Bytes(64, static_cast<std::uint8_t>(i)));
  }
  return rows;
}

// A token tripped while the segment's chunks are read ends the recall with
// the cancellation error, not a refusal: the segment stays as it is, the
// slot stays empty, no access is recorded; the next recall reads the chunks
// to their end and refuses them.
TEST_F(SegmentTest, CancelledWhileTheChunksAreRead) {
  mem_take(persist());
  edit_rows(noise_chunks(kSegmentChunkLimit, kSegmentChunkLimit + 1), true);
  drop_cache();
  const AttachedRegion h = handle();
  const RegionAccesses accesses = engine->recall_state().region_accesses(region);
  auto token = std::make_shared<CancelToken>();
  f.db->set_cancel_token(token);
  {
    SlotWatcher watcher(*h.sealed_ann_cache, token);
    // The token may be met by the memory store's own check or inside a
    // statement, whose error wraps the storage layer's: both are the
    // cancellation.
    auto cancelled = engine->recall("sec", text_query("cat", 3));
    ASSERT_FALSE(cancelled.ok());
    EXPECT_TRUE(cancelled.error().is_interrupted()) << cancelled.error().message();
  }
  f.db->set_cancel_token(nullptr);
  EXPECT_EQ(meta_rows().size(), 3u);
  EXPECT_EQ(*row(0), le32(kSegmentChunkLimit));
  EXPECT_EQ(row(kSegmentChunkLimit)->size(), 64u);
  EXPECT_FALSE(h.sealed_ann_cache->entry);
  EXPECT_EQ(engine->recall_state().region_accesses(region), accesses);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(recall_ids().size(), 3u);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status()->refusal, "authenticated decryption failed");
  EXPECT_FALSE(record());
}

// A token tripped while the entry is built from the scan (after a refused
// segment was removed) fails the recall and leaves the slot holding the
// stale entry it held; the next recall builds a fresh one.
TEST_F(SegmentTest, CancelledWhileTheEntryIsBuilt) {
  std::vector<NewAtom> batch;
  for (int i = 0; i < 2000; ++i) batch.push_back(NewAtom::make("fact", fmt::format("filler {} cat", i)));
  mem_take(engine->remember_batch("sec", std::move(batch)));
  recall_ids();
  const AttachedRegion h = handle();
  const SealedAnnEntry* built = h.sealed_ann_cache->entry.get();
  ASSERT_TRUE(built);
  mem_take(persist());
  // Refused at chunk 30,001, after a long read.
  edit_rows(noise_chunks(kSegmentChunkLimit, 30'001), true);
  ASSERT_GT(mem_take(engine->create_encrypted_region("sec2", mock)), 0);
  add("fish", "fact", "sec2");  // same shape table: the entry is stale now
  EXPECT_FALSE(status());
  const RegionAccesses accesses = engine->recall_state().region_accesses(region);

  auto token = std::make_shared<CancelToken>();
  f.db->set_cancel_token(token);
  {
    // The segment is loaded (and refused), then removed, then the entry built.
    SlotWatcher watcher(*h.sealed_ann_cache, token, [&] { return meta_rows().empty(); });
    EXPECT_TRUE(cancelled(engine->recall("sec", text_query("cat", 3))));
  }
  f.db->set_cancel_token(nullptr);
  EXPECT_EQ(h.sealed_ann_cache->entry.get(), built);
  EXPECT_FALSE(status());
  EXPECT_FALSE(record());  // the refused segment went before the build began
  EXPECT_EQ(meta_rows().size(), 0u);
  EXPECT_EQ(engine->recall_state().region_accesses(region), accesses);

  EXPECT_EQ(recall_ids().size(), 3u);
  const std::optional<SealedAnnSource> rebuilt = status();
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->kind, SealedAnnSource::Kind::Built);
  EXPECT_EQ(rebuilt->refusal, std::nullopt);
  EXPECT_NE(h.sealed_ann_cache->entry.get(), built);
}

TEST(SegmentLayout, ChunkCountsAndKeys) {
  EXPECT_EQ(segment_chunk_count(1), 1u);
  EXPECT_EQ(segment_chunk_count(1048576), 1u);
  EXPECT_EQ(segment_chunk_count(1048577), 2u);
  EXPECT_EQ(segment_chunk_count(3 * 1048576), 3u);
  EXPECT_EQ(segment_chunk_key(0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(segment_chunk_key(258), (std::array<std::uint8_t, 4>{0, 0, 1, 2}));
}

// Malformed bodies: every refusal is a value of the right kind.
TEST(SegmentLayout, InnerParseRefusals) {
  KindDictionary kinds{{"fact", 0}, {"note", 1}};
  SegmentBodyParts parts;
  parts.kinds = &kinds;
  const Bytes tail = {1, 2, 3};
  parts.encoded_index = tail;
  const auto body = mem_take(assemble_segment_body(parts, nullptr));
  ASSERT_EQ(body.size(), 68u + 2 * 8 + 4 + 4 + 3);
  using K = SegmentInnerError::Kind;
  const auto kind_of = [](std::span<const std::uint8_t> bytes, const CancelTokenRef& token = nullptr) {
    auto parsed = parse_sealed_segment_inner(bytes, token);
    return parsed.ok() ? std::optional<K>() : std::optional<K>(parsed.error().kind);
  };
  EXPECT_EQ(kind_of(std::span(body).first(67)), K::Malformed);
  EXPECT_EQ(kind_of(body), K::Decode);  // the three bytes are no index
  Bytes repeated(body.begin(), body.end());
  repeated[84] = 'f';  // "note" -> "fote"
  EXPECT_EQ(kind_of(repeated), K::Decode);
  std::copy_n("fact", 4, repeated.begin() + 84);
  EXPECT_EQ(kind_of(repeated), K::Malformed);  // the same text twice
  Bytes bad_utf8(body.begin(), body.end());
  bad_utf8[64 + 8] = 0xFF;
  EXPECT_EQ(kind_of(bad_utf8), K::Malformed);
  Bytes too_many(body.begin(), body.end());
  too_many[64] = 200;
  EXPECT_EQ(kind_of(too_many), K::Malformed);
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  EXPECT_EQ(kind_of(body, token), K::Cancelled);
}

}  // namespace
}  // namespace viduvurar::memory
