/*
 * Opens or creates an encrypted paged file and hands out read and write transactions over its last
 * commit. Opening picks one of the two commit slots in the header, tidies up after an interrupted
 * commit and publishes the chosen slot as the committed state; creation writes an empty tree and
 * its first commit before doing the same. Readers share that state under state_mu_ and are counted
 * by snapshot, while a writer must first win an atomic gate and reserve a transaction id. Pages
 * come through the buffer pool, which the walk over the table directory also uses. That walk feeds
 * both the table listing and an index of colliding table names, built on first need under
 * collision_mu_ and published by an atomic flag.
 */
#include "storage/txn/manager.hpp"

#include <limits>

#include "storage/crypto/page_cipher.hpp"
#include "storage/io/file_header.hpp"
#include "storage/txn/merkle.hpp"
#include "storage/txn/pending_free.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::storage {

namespace {

std::atomic<std::uint64_t> g_manager_ids{1};

// A compare-exchange loop rather than a plain fetch_add, so that the limit is checked before the
// counter moves and it cannot wrap round to ids already given out. A failed exchange reloads `id`,
// and the assertion then runs again on the new value.
std::uint64_t next_manager_id() {
  std::uint64_t id = g_manager_ids.load(std::memory_order_relaxed);
  for (;;) {
    VIDU_ASSERT(id != std::numeric_limits<std::uint64_t>::max(), "transaction-manager id space exhausted");
    if (g_manager_ids.compare_exchange_weak(id, id + 1, std::memory_order_relaxed)) return id;
  }
}

// The highest transaction id, 2^63 - 1. Since open_file refuses a slot above it and reserve_txn_id
// stops beyond it, adding one to an accepted id cannot overflow 64 bits.
constexpr std::uint64_t kMaxTxnId = (std::uint64_t{1} << 63) - 1;

}  // namespace

// The pool is built from *io_, dek_ and page_mac_, and the sealer from the last two, so the class
// must declare those members before pool_ and sealer_: members are initialised in declaration
// order, whatever order is written here. The keys are cloned, so the caller's copies may go away.
TxnManager::TxnManager(std::unique_ptr<PageIo> io, const SecretKey32& dek, const SecretKey32& mac_key,
                       std::uint32_t mac_domain, std::uint64_t cache_size, SyncMode sync_mode)
    : dek_(dek.clone()),
      mac_key_(mac_key.clone()),
      page_mac_(hmac_sha256_start_u32(mac_key, mac_domain)),
      slot_mac_(slot_mac_state(mac_key.span())),
      mac_domain_(mac_domain),
      io_(std::move(io)),
      manager_id_(next_manager_id()),
      pool_(static_cast<std::size_t>(cache_size), *io_, PageKeys{dek_, page_mac_, &page_aes_}),
      sealer_(dek_, page_mac_),
      sync_mode_(sync_mode) {}

TxnManager::~TxnManager() { zeroize_keys(); }

// Wipes the two MAC states along with the keys, because a state started from the key is enough to
// compute tags without it. Nothing that encrypts, decrypts or seals through this manager can run
// afterwards.
void TxnManager::zeroize_keys() noexcept {
  page_aes_.clear();
  dek_.clear();
  mac_key_.clear();
  page_mac_.wipe();
  slot_mac_.wipe();
}

Result<std::shared_ptr<TxnManager>, StorageError> TxnManager::open_file(
    std::unique_ptr<PageIo> io, const SecretKey32& dek, const SecretKey32& mac_key, std::uint32_t mac_domain,
    std::uint64_t cache_size, SyncMode sync_mode, bool key_file_requires_authenticated) {
  EncodedHeader bytes{};
  VIDU_TRY(io->read_at(0, bytes));
  const FileHeader header = VIDU_TRY(parse_header(bytes));
  const MacKeyView key = mac_key.span();
  const unsigned a = header.active_slot();
  // Either source is enough to demand authenticated slots: the header's own policy or the key
  // file. Both slots are then judged by the same rule.
  const bool require = header.requires_v1_slots() || key_file_requires_authenticated;
  VIDU_TRY(check_slot_downgrade(header, key_file_requires_authenticated));

  const CommitSlot& slot_a = header.slots[a];
  const CommitSlot& slot_b = header.slots[1 - a];
  const bool a_valid = slot_is_valid(slot_a, require, key);
  const bool b_valid = slot_is_valid(slot_b, require, key);
  // The active slot wins whenever it is valid, even if the other one has a higher transaction id;
  // `newer` merely remembers that case. With the active slot at 7 and a valid other slot at 8, 7
  // is chosen and 8 counts as a commit that was never made active.
  unsigned chosen_index;
  bool newer = false;
  if (a_valid) {
    chosen_index = a;
    newer = b_valid && slot_b.txn_id > slot_a.txn_id;
  } else if (b_valid) {
    chosen_index = 1 - a;
  } else {
    return Err{StorageError::database_corrupted()};
  }
  const CommitSlot& chosen = header.slots[chosen_index];
  if (chosen.txn_id > kMaxTxnId) return Err{StorageError::database_corrupted()};
  // A mark of 0 means no pages exist, so there is nothing to check root against. Otherwise page
  // ids must lie below the mark: with a mark of 1, page 0 is the sole valid root.
  if (chosen.high_water_mark != 0) {
    if (chosen.root >= chosen.high_water_mark) return Err{StorageError::page_out_of_bounds(chosen.root)};
    if (chosen.pending_free_head != kNoPage && chosen.pending_free_head >= chosen.high_water_mark) {
      return Err{StorageError::page_out_of_bounds(chosen.pending_free_head)};
    }
  }

  // An interrupted commit: its slot was written but never made active, or
  // torn by the interruption. Either way the chosen slot is copied over it,
  // so that no half-written slot is left for a later check to take for a
  // damaged or tampered one.
  if (header.commit_in_flight()) {
    // In both cases the chosen slot is the active one, so the write to slot 1 - a cannot hit the
    // slot being kept. A valid but older other slot is left as it is.
    if (newer || (chosen_index == a && !b_valid)) {
      const EncodedSlot encoded = encode_slot(chosen);
      VIDU_TRY(io->write_at(commit_slot_offset(1 - a), encoded));
    }
    // The flags byte becomes the bare slot index, which also ends the in-flight state. It is
    // written after the slot copy, so if that copy fails the function returns with the flags
    // untouched and the next open tries again.
    const std::uint8_t flags = static_cast<std::uint8_t>(chosen_index);
    VIDU_TRY(io->write_at(kHeaderFlagsOffset, std::span(&flags, 1)));
    VIDU_TRY(io->sync());
  }

  // This and the length query must come before the manager is built, since `io` is moved into it.
  const bool latched = VIDU_TRY(latch_v1_policy(*io, key));
  const std::uint64_t file_len = VIDU_TRY(io->len());

  std::shared_ptr<TxnManager> m(
      new TxnManager(std::move(io), dek, mac_key, mac_domain, cache_size, sync_mode));
  m->require_authenticated_.store(key_file_requires_authenticated || latched);
  // Ids go on from the chosen slot, not from the highest one seen: after choosing 7 over an
  // abandoned 8, the next writer gets 8 again.
  m->next_txn_id_.store(chosen.txn_id + 1);
  m->state_.committed = std::make_shared<const CommitSlot>(chosen);
  m->state_.shared_tables = std::make_shared<SharedTableCache>();
  m->state_.active_slot = chosen_index;
  m->state_.header_flags = static_cast<std::uint8_t>(chosen_index);
  m->state_.file_len = file_len;
  return m;
}

// Writes go in dependency order: a header with two identical empty slots, then page 0, then slot 0
// naming that page, then the sync. The manager is built only once all of them have succeeded; an
// error on the way returns at once and leaves what was already written in the file.
Result<std::shared_ptr<TxnManager>, StorageError> TxnManager::create_file(
    std::unique_ptr<PageIo> io, const SecretKey32& dek, const SecretKey32& mac_key, std::uint32_t mac_domain,
    std::uint64_t file_id, const KeyCheck& key_check, std::uint64_t cache_size, SyncMode sync_mode) {
  const MacKeyView key = mac_key.span();
  // Transaction 0 stands for a file without pages: both marks are zero and the directory and
  // pending-free heads are kNoPage. The slot is sealed after its last field is set, as the seal
  // has to match the final contents.
  CommitSlot empty;
  empty.txn_id = 0;
  empty.root = 0;
  empty.tree_depth = 0;
  empty.merkle_scheme = 1;
  empty.entry_count = 0;
  empty.directory_root = kNoPage;
  empty.total_pages = 0;
  empty.high_water_mark = 0;
  empty.pending_free_head = kNoPage;
  empty.mac_domain = 1;
  empty.key_check = key_check;
  seal_slot(empty, key);

  FileHeader header;
  header.file_id = file_id;
  header.header_flags = 0;
  header.slot_policy = kSlotPolicyRequireV1;
  header.slots = {empty, empty};
  VIDU_TRY(io->write_at(0, encode_header(header)));

  // Page 0: the empty root leaf of the default tree, carrying its own digest.
  SharedPage root = new_page();
  Page::init_into(root->span(), 0, PageType::Leaf, 1);
  // The digest is computed from the initialised page and then copied into it, and the checksum is
  // stored last, when the page has its final bytes. Encryption follows, so the frame carries both.
  const MerkleDigest digest = leaf_digest_standalone(root->span());
  std::copy(digest.begin(), digest.end(), root->span().begin() + kPageMerkleOffset);
  Page::store_checksum(root->span());

  const std::uint64_t len = VIDU_TRY(io->len());
  if (len < kFileHeaderSize + kPageFrameSize) VIDU_TRY(io->set_len(len | kNewFilePageSpace));
  std::array<std::uint8_t, kPageFrameSize> frame{};
  encrypt_page_with_keys(dek, mac_key, 0, mac_domain, root->span(), frame);
  VIDU_TRY(io->write_page(page_frame_offset(0), frame));

  // Starting from `empty` carries over the key check, the Merkle scheme and the absent directory.
  // The slot has to be sealed again because the fields below differ.
  CommitSlot first = empty;
  first.txn_id = 1;
  first.tree_depth = 1;
  first.total_pages = 1;
  first.high_water_mark = 1;
  first.mac_domain = mac_domain;
  first.merkle_root = digest;
  seal_slot(first, key);
  const EncodedSlot encoded_first = encode_slot(first);
  // Taken back from the encoded bytes, so that the slot published in memory has the same checksum
  // as the one on disk.
  first.checksum = load_le64(encoded_first.data() + kSlotChecksumOffset);
  VIDU_TRY(io->write_at(commit_slot_offset(0), encoded_first));
  VIDU_TRY(io->sync());
  const std::uint64_t file_len = VIDU_TRY(io->len());

  std::shared_ptr<TxnManager> m(
      new TxnManager(std::move(io), dek, mac_key, mac_domain, cache_size, sync_mode));
  m->require_authenticated_.store(true);
  m->next_txn_id_.store(2);
  m->state_.committed = std::make_shared<const CommitSlot>(std::move(first));
  m->state_.shared_tables = std::make_shared<SharedTableCache>();
  m->state_.active_slot = 0;
  m->state_.header_flags = 0;
  m->state_.file_len = file_len;
  return m;
}

// ---------------------------------------------------------------------------
// Transactions
// ---------------------------------------------------------------------------

ReadTxn TxnManager::begin_read() {
  // The transaction holds a shared reference, so the manager outlives its readers.
  std::shared_ptr<TxnManager> self = shared_from_this();
  std::lock_guard lock(state_mu_);
  std::shared_ptr<const CommitSlot> snapshot = state_.committed;
  const std::uint64_t t = snapshot->txn_id;
  // Counted under the same lock that read the snapshot, so nobody holding state_mu_ can see this
  // snapshot in use without its reader. Two readers of transaction 9 give {9: 2}; release_reader
  // takes it to 1, then removes the entry.
  ++state_.readers[t];
  std::vector<ReadCounterWeak> counters;
  // Kept as weak references, so a long-lived transaction does not keep a finished counter alive.
  for (const ReadCounterRef& c : scoped_read_counters(manager_id_)) counters.emplace_back(c);
  return ReadTxn(std::move(self), std::move(snapshot), state_.shared_tables, generation(),
                 std::move(counters));
}

// Entries are erased at zero, so the map's keys are exactly the snapshots still being read. An
// unknown id is ignored rather than counted below zero.
void TxnManager::release_reader(std::uint64_t snapshot_txn) {
  std::lock_guard lock(state_mu_);
  auto it = state_.readers.find(snapshot_txn);
  if (it == state_.readers.end()) return;
  if (--it->second == 0) state_.readers.erase(it);
}

std::map<std::uint64_t, std::uint64_t> TxnManager::readers() const {
  std::lock_guard lock(state_mu_);
  return state_.readers;
}

// Never waits: a second writer gets false at once, which start_writer turns into an error.
bool TxnManager::try_take_writer_gate() noexcept {
  bool expected = false;
  return writer_active_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

// Hands out ids up to and including kMaxTxnId, then fails without moving the counter. An id is not
// returned to the counter if its transaction comes to nothing, so committed ids may have gaps.
Result<std::uint64_t, StorageError> TxnManager::reserve_txn_id() {
  std::uint64_t id = next_txn_id_.load(std::memory_order_acquire);
  for (;;) {
    if (id > kMaxTxnId) return Err{StorageError::txn_id_exhausted()};
    if (next_txn_id_.compare_exchange_weak(id, id + 1, std::memory_order_acq_rel)) return id;
  }
}

// Has three outcomes: an error, an empty optional when the expected generation no longer matches,
// or a filled start. The gate stays taken only in the last case; any new early return after it is
// won must release it, or no writer could start again.
Result<std::optional<TxnManager::WriterStart>, StorageError> TxnManager::start_writer(bool conditional,
                                                                                      std::uint64_t expected) {
  if (!try_take_writer_gate()) return Err{StorageError::write_transaction_active()};
  if (durability_unknown()) {
    release_writer_gate();
    return Err{StorageError::reopen_required()};
  }
  // Compared with the gate already held, so another writer cannot get in between this check and
  // the start of the transaction.
  if (conditional && generation() != expected) {
    release_writer_gate();
    return std::optional<WriterStart>();
  }
  // Reserved after the other checks, so a refused writer uses up no id.
  auto id = reserve_txn_id();
  if (!id.ok()) {
    release_writer_gate();
    return Err{std::move(id).error()};
  }
  std::optional<WriterStart> start(std::in_place);
  start->txn_id = *id;
  std::optional<PageMap> spare;
  {
    std::lock_guard lock(state_mu_);
    start->committed = state_.committed;
    start->shared_tables = state_.shared_tables;
    start->free_list = state_.free_list;
    spare = std::move(state_.spare_pages);
    // Moving from an optional leaves it engaged, so without the reset the next writer would take
    // the moved-from map for a spare one.
    state_.spare_pages.reset();
  }
  if (spare) {
    start->pages = std::move(*spare);
    // A recycled map may still hold an earlier transaction's pages, which this one must not see.
    start->pages.clear();
  } else {
    start->pages.reserve(28);
  }
  return start;
}

Result<std::optional<WriteTxn>, StorageError> TxnManager::begin_write_impl(bool conditional,
                                                                           std::uint64_t expected) {
  std::optional<WriterStart> start = VIDU_TRY(start_writer(conditional, expected));
  if (!start) return std::optional<WriteTxn>();
  return std::optional<WriteTxn>(WriteTxn(shared_from_this(), std::move(start->committed),
                                          std::move(start->shared_tables), std::move(start->free_list),
                                          std::move(start->pages), start->txn_id));
}

Result<std::unique_ptr<WriteTxn>, StorageError> TxnManager::begin_write_boxed() {
  std::optional<WriterStart> start = VIDU_TRY(start_writer(false, 0));
  // start_writer returns an empty optional only for a conditional start, and this one is not.
  VIDU_ASSERT(start.has_value(), "an unconditional writer has no generation mismatch");
  return std::unique_ptr<WriteTxn>(new WriteTxn(shared_from_this(), std::move(start->committed),
                                                std::move(start->shared_tables), std::move(start->free_list),
                                                std::move(start->pages), start->txn_id));
}

Result<WriteTxn, StorageError> TxnManager::begin_write() {
  std::optional<WriteTxn> txn = VIDU_TRY(begin_write_impl(false, 0));
  VIDU_ASSERT(txn.has_value(), "an unconditional writer has no generation mismatch");
  return std::move(*txn);
}

Result<std::optional<WriteTxn>, StorageError> TxnManager::begin_write_if(std::uint64_t expected_generation) {
  return begin_write_impl(true, expected_generation);
}

// ---------------------------------------------------------------------------
// Committed state and pages
// ---------------------------------------------------------------------------

CommitSlot TxnManager::committed_state() const {
  std::lock_guard lock(state_mu_);
  return *state_.committed;
}

// Shares the immutable slot instead of copying it; a caller keeps seeing that commit even after a
// newer one replaces it.
std::shared_ptr<const CommitSlot> TxnManager::committed_slot() const {
  std::lock_guard lock(state_mu_);
  return state_.committed;
}

unsigned TxnManager::active_slot() const {
  std::lock_guard lock(state_mu_);
  return state_.active_slot;
}

std::uint8_t TxnManager::header_flags() const {
  std::lock_guard lock(state_mu_);
  return state_.header_flags;
}

Result<SharedPage, StorageError> TxnManager::fetch_page(PageId page) {
  if (SharedPage hit = pool_.get(page)) return hit;
  return load_page_from_file(page);
}

// Goes to the pool's fetch without looking for a cached page first, then enters the result. A
// failed fetch returns before the insert, so nothing is cached for it.
Result<SharedPage, StorageError> TxnManager::load_page_from_file(PageId page) {
  SharedPage loaded = VIDU_TRY(pool_.fetch(page));
  pool_.insert(page, loaded);
  return loaded;
}

Result<bool, StorageError> TxnManager::latch_slot_policy() {
  // The flag is only ever raised here; a false result leaves an earlier requirement standing.
  const bool set = VIDU_TRY(latch_v1_policy(*io_, mac_key_.span()));
  if (set) require_authenticated_.store(true);
  return set;
}

Result<void, StorageError> TxnManager::confirm_authenticated_slots() {
  // Both slots are read again from the file, the inactive one too, and each must be V1 and valid.
  // The requirement is set after the loop, so one bad slot leaves it unchanged.
  for (unsigned position : {0u, 1u}) {
    EncodedSlot bytes{};
    VIDU_TRY(io_->read_at(commit_slot_offset(position), bytes));
    const CommitSlot slot = decode_slot(bytes);
    if (slot.slot_format != SlotFormat::V1 || !slot_is_valid(slot, true, mac_key_.span())) {
      return Err{StorageError::database_corrupted()};
    }
  }
  require_authenticated_.store(true);
  return {};
}

// ---------------------------------------------------------------------------
// Named tables of the last commit
// ---------------------------------------------------------------------------

namespace {

// Walks the committed directory from `root`; calls leaf_cell(key, cell) for
// every cell of every leaf (tombstones included).
template <class OnCell>
Result<void, StorageError> walk_directory(TxnManager& m, const CommitSlot& state,
                                          const CancelTokenRef& cancel, OnCell&& on_cell) {
  // Depth first with an explicit stack, so a deep or damaged tree cannot exhaust the call stack.
  std::vector<PageId> stack{state.directory_root};
  PageSet visited;
  while (!stack.empty()) {
    const PageId p = stack.back();
    stack.pop_back();
    if (is_cancelled(cancel)) return Err{StorageError::interrupted()};
    // page_set_insert reports a page already seen. In a tree each page has one parent, so a second
    // visit means damage, and stopping here also keeps a cycle from looping forever.
    if (page_set_insert(visited, p)) return Err{StorageError::database_corrupted()};
    // Checked before the fetch, so a damaged child link never causes a read beyond the snapshot's
    // pages.
    if (p >= state.high_water_mark) return Err{StorageError::page_out_of_bounds(p)};
    const SharedPage page = VIDU_TRY(m.fetch_page(p));
    const ConstPageSpan b = page->span();
    if (!page_identity_ok(b, p, state.txn_id)) return Err{StorageError::database_corrupted()};
    const std::uint16_t type = Page::page_type(b);
    if (type == static_cast<std::uint16_t>(PageType::Branch)) {
      push_children(stack, b);
    } else if (type == static_cast<std::uint16_t>(PageType::Leaf)) {
      for (std::size_t i = 0; i < Page::cell_count(b); ++i) {
        if (is_cancelled(cancel)) return Err{StorageError::interrupted()};
        // `page` stays held during the call; a callback that wants to keep key or value bytes
        // should copy them.
        VIDU_TRY(on_cell(leaf_cell_at(b, i)));
      }
    } else {
      return Err{StorageError::invalid_page_type(type, p)};
    }
  }
  return {};
}

}  // namespace

// Collects into a local index, so a cancelled or failed walk leaves the members as they were and a
// later call starts afresh. The flag is stored last, with release order, because readers look at
// the index without the lock once they see it set.
Result<void, StorageError> TxnManager::build_collision_index(const CancelTokenRef& cancel) {
  const CommitSlot state = committed_state();
  CollisionIndex pairs;
  if (state.directory_root != kNoPage) {
    std::unordered_map<std::uint32_t, std::string> first;
    VIDU_TRY(walk_directory(*this, state, cancel, [&](const LeafCell& cell) -> Result<void, StorageError> {
      if (cell.value_type != ValueType::Tombstone) record_directory_name(as_text(cell.key), first, pairs);
      return {};
    }));
  }
  collision_index_ = std::move(pairs);
  collision_built_.store(true, std::memory_order_release);
  return {};
}

Result<void, StorageError> TxnManager::find_name_collision(std::string_view name,
                                                           const CancelTokenRef& cancel) {
  if (is_cancelled(cancel)) return Err{StorageError::interrupted()};
  if (!collision_built_.load(std::memory_order_acquire)) {
    std::lock_guard lock(collision_mu_);
    if (is_cancelled(cancel)) return Err{StorageError::interrupted()};
    // Checked again under the lock, since another thread may have built the index while this one
    // waited.
    if (!collision_built_.load(std::memory_order_acquire)) VIDU_TRY(build_collision_index(cancel));
  }
  if (collision_index_.empty()) return {};
  const std::uint32_t h = named_table_hash(name);
  auto it = collision_index_.find(h);
  if (it == collision_index_.end()) return {};
  const auto& [a, b] = it->second;
  // Reports the other name of the colliding pair: for a pair (x, y), asking about y names x, and
  // asking about x or any third name with that hash names the other or the first entry
  // respectively.
  const std::string& existing = name == a ? b : a;
  return Err{StorageError::named_table_hash_collision(display_name(name), display_name(existing), h)};
}

Result<std::vector<NamedTableInfo>, StorageError> TxnManager::list_named_tables() {
  // If the index is not built yet, the listing builds it during its own walk and spares a second
  // one. The lock then stays held until the function returns; `building` is false if another
  // thread finished first.
  std::unique_lock<std::mutex> lock;
  bool building = false;
  if (!collision_built_.load(std::memory_order_acquire)) {
    lock = std::unique_lock(collision_mu_);
    building = !collision_built_.load(std::memory_order_acquire);
  }
  ReadTxn snapshot = begin_read();
  const CommitSlot& state = snapshot.snapshot();
  std::vector<NamedTableInfo> out;
  std::unordered_map<std::uint32_t, std::string> first;
  CollisionIndex pairs;
  if (state.directory_root != kNoPage) {
    VIDU_TRY(walk_directory(*this, state, nullptr, [&](const LeafCell& cell) -> Result<void, StorageError> {
      if (cell.value_type == ValueType::Tombstone) return {};
      if (building) record_directory_name(as_text(cell.key), first, pairs);
      // A live directory cell must hold an inline record of exactly kTableRecordSize bytes. The
      // check comes before decode, which gets a bare pointer and no length.
      if (cell.value_type != ValueType::Inline || cell.value.size() != kTableRecordSize) {
        return Err{StorageError::database_corrupted()};
      }
      const TableRecord r = TableRecord::decode(cell.value.data());
      out.push_back(
          NamedTableInfo{std::string(as_text(cell.key)), r.entry_count, r.root, r.depth, r.reserved});
      return {};
    }));
  }
  // Reached only after a complete walk, so a partial index is never published. With no directory
  // at all, an empty index is published, which is correct for that snapshot.
  if (building) {
    collision_index_ = std::move(pairs);
    collision_built_.store(true, std::memory_order_release);
  }
  return out;
}

}  // namespace viduvurar::storage
