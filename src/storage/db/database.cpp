/*
 * Starts transactions under the right cancellation token, counts the uses that protect regions and
 * atoms from erasure, and calls the listeners when keys are destroyed. Scoped tokens live on a
 * per-thread stack, and current_cancel_token looks there before it takes the database-wide token
 * under its mutex. Use guards raise a count when acquired and lower it in their destructors,
 * holding the Database alive in between. Listeners are kept as weak references and are called
 * through strong copies after the list's mutex is released.
 */
#include "storage/db/database.hpp"

#include <algorithm>

#include "storage/db/cancel_scope.hpp"

namespace viduvurar::storage {

// ---------------------------------------------------------------------------
// The scoped cancellation stack
// ---------------------------------------------------------------------------

namespace {

// Each thread has its own instance, so no mutex is needed. `borrowed` catches re-entry on the same
// thread while `entries` is being read or changed.
struct ScopedStack {
  std::vector<std::pair<const Database*, CancelTokenRef>> entries;
  bool borrowed = false;
};

thread_local ScopedStack t_scoped;

// Marks the calling thread's stack borrowed for the life of the guard.
class StackBorrow {
 public:
  StackBorrow() {
    VIDU_ASSERT(!t_scoped.borrowed, "scoped cancellation stack is already borrowed");
    t_scoped.borrowed = true;
  }
  StackBorrow(const StackBorrow&) = delete;
  StackBorrow& operator=(const StackBorrow&) = delete;
  ~StackBorrow() { t_scoped.borrowed = false; }
};

}  // namespace

void push_scoped_cancel_token(const Database& database, CancelTokenRef token) {
  StackBorrow borrow;
  t_scoped.entries.emplace_back(&database, std::move(token));
}

void pop_scoped_cancel_token(const Database& database) {
  const Database* removed = nullptr;
  {
    StackBorrow borrow;
    VIDU_ASSERT(!t_scoped.entries.empty(), "scoped cancellation stack remains balanced");
    // The address is copied out because pop_back destroys the entry. The nesting check waits until
    // the borrow has ended, when the entry is already gone.
    removed = t_scoped.entries.back().first;
    t_scoped.entries.pop_back();
  }
  VIDU_ASSERT(removed == &database, "scoped cancellation stack remains properly nested");
}

CancelTokenRef scoped_cancel_token(const Database& database) {
  StackBorrow borrow;
  // Searches from the newest entry back. With (A, t1), (B, t2), (A, t3) pushed in that order, A
  // gets t3 and B gets t2. A null token pushed for a database ends the search too, and looks to
  // the caller like no entry.
  for (auto it = t_scoped.entries.rbegin(); it != t_scoped.entries.rend(); ++it) {
    if (it->first == &database) return it->second;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Lifetime and transactions
// ---------------------------------------------------------------------------

Database::~Database() {
  (void)audit_.append(AuditEvent::DatabaseClosed);
  manager_.reset();
  path_.clear();
  key_file_path_.clear();
  key_file_.data_mac_key.clear();
  audit_.close();
  registry_.reset();
  region_keys_.reset();
  region_store_.reset();
  atom_store_.reset();
  // No guard can still need these counts: each one that has a use to release holds a shared_ptr to
  // this Database, which keeps the destructor from running.
  region_uses_.clear();
  atom_uses_.clear();
  region_listeners_.clear();
  atom_listeners_.clear();
  token_.reset();
}

ReadTxn Database::begin_read() {
  ReadTxn txn = manager_->begin_read();
  // The token is chosen once, here; a later push, pop or set_cancel_token does not replace the one
  // this transaction carries.
  txn.set_cancel(current_cancel_token());
  return txn;
}

Result<WriteTxn, StorageError> Database::begin_write() {
  WriteTxn txn = VIDU_TRY(manager_->begin_write());
  txn.set_cancel(current_cancel_token());
  return txn;
}

Result<std::unique_ptr<WriteTxn>, StorageError> Database::begin_write_boxed() {
  std::unique_ptr<WriteTxn> txn = VIDU_TRY(manager_->begin_write_boxed());
  txn->set_cancel(current_cancel_token());
  return txn;
}

CancelTokenRef Database::current_cancel_token() const {
  // A null result, whether from no scope or from a scope with a null token, falls through to the
  // database-wide token.
  if (CancelTokenRef scoped = scoped_cancel_token(*this)) return scoped;
  std::lock_guard lock(token_mu_);
  return token_;
}

void Database::set_cancel_token(CancelTokenRef token) {
  // Declared outside the locked block so that the old reference is dropped after token_mu_ is
  // released; if it was the last one, the token's destruction does not run under the mutex.
  CancelTokenRef previous;
  {
    std::lock_guard lock(token_mu_);
    previous = std::exchange(token_, std::move(token));
  }
}

Result<std::vector<std::string>, StorageError> Database::named_table_names() {
  const std::vector<NamedTableInfo> tables = VIDU_TRY(manager_->list_named_tables());
  std::vector<std::string> names;
  names.reserve(tables.size());
  for (const NamedTableInfo& t : tables) names.push_back(t.name);
  return names;
}

Result<IntegrityReport, StorageError> Database::integrity_check(bool quiet) {
  IntegrityReport report = VIDU_TRY(manager_->integrity_check(current_cancel_token()));
  if (quiet) return report;
  // Reached only when the check itself ran to its end, so a check that fails leaves no event. The
  // event records the number of findings, not the findings.
  auto audited = audit_.append(AuditEvent::IntegrityCheckPerformed, integrity_detail(report.error_count()));
  if (!audited.ok()) {
    return Err{StorageError::audit_failure_after_operation("integrity check", std::move(audited).error())};
  }
  return report;
}

Result<std::vector<AuditGenerationReport>, StorageError> Database::verify_audit_log() const {
  return audit_.verify_history(path_, file_id_);
}

// ---------------------------------------------------------------------------
// Use guards and listeners
// ---------------------------------------------------------------------------

namespace {

// operator[] starts a new id at 0, so the first use makes it 1. Ids are present only while their
// count is above zero, which lets the in-use tests simply ask whether the key exists.
void add_use(std::mutex& mu, std::unordered_map<std::uint64_t, std::uint64_t>& uses, std::uint64_t id) {
  std::lock_guard lock(mu);
  ++uses[id];
}

void drop_use(std::mutex& mu, std::unordered_map<std::uint64_t, std::uint64_t>& uses, std::uint64_t id) {
  std::lock_guard lock(mu);
  auto it = uses.find(id);
  // An unknown id is ignored, which keeps the unsigned count from wrapping below zero. After two
  // acquires the first release leaves 1 and the second erases the entry.
  if (it == uses.end()) return;
  if (--it->second == 0) uses.erase(it);
}

// Strong references to the listeners still alive, in registration order;
// the dead entries are pruned on the way.
template <class L>
std::vector<std::shared_ptr<L>> live_listeners(std::mutex& mu, std::vector<std::weak_ptr<L>>& list) {
  // Taking strong references under the lock lets callers run the callbacks without it: a listener
  // cannot vanish before its turn, and it may register another listener without deadlock.
  std::vector<std::shared_ptr<L>> out;
  std::lock_guard lock(mu);
  std::erase_if(list, [&](const std::weak_ptr<L>& weak) {
    std::shared_ptr<L> strong = weak.lock();
    if (!strong) return true;
    out.push_back(std::move(strong));
    return false;
  });
  return out;
}

}  // namespace

RegionUseGuard::~RegionUseGuard() {
  // Moving a guard empties its shared_ptr, so the moved-from guard skips this and the use is
  // released once.
  if (database_) database_->release_region_use(region_id_);
}

AtomUseGuard::~AtomUseGuard() {
  if (database_) database_->release_atom_uses(atom_ids_);
}

bool Database::region_in_use(std::uint64_t region_id) const {
  std::lock_guard lock(region_use_mu_);
  return region_uses_.contains(region_id);
}

// The Database must be owned by a shared_ptr, since shared_from_this throws otherwise.
RegionUseGuard Database::acquire_region_use(std::uint64_t region_id) {
  add_use(region_use_mu_, region_uses_, region_id);
  return RegionUseGuard(shared_from_this(), region_id);
}

void Database::release_region_use(std::uint64_t region_id) {
  drop_use(region_use_mu_, region_uses_, region_id);
}

AtomUseGuard Database::acquire_atom_uses(std::vector<std::uint64_t> atom_ids) {
  {
    std::lock_guard lock(atom_use_mu_);
    // The whole batch is counted under one lock, so check_atoms_not_in_use never sees half of it.
    // A repeated id counts each time: {7, 7} adds 2 to atom 7, and the release takes 2 away.
    for (std::uint64_t id : atom_ids) ++atom_uses_[id];
  }
  return AtomUseGuard(shared_from_this(), std::move(atom_ids));
}

void Database::release_atom_uses(std::span<const std::uint64_t> atom_ids) {
  // The lock is taken anew for each id, so another thread may find some of the batch released and
  // the rest still in use.
  for (std::uint64_t id : atom_ids) drop_use(atom_use_mu_, atom_uses_, id);
}

Result<void, StorageError> Database::check_atoms_not_in_use(std::span<const std::uint64_t> atom_ids) const {
  // The answer is certain only while this lock is held; a new use can be registered as soon as it
  // returns. The error names the first used id in request order.
  std::lock_guard lock(atom_use_mu_);
  for (std::uint64_t id : atom_ids) {
    if (atom_uses_.contains(id)) return Err{StorageError::atom_in_use(id)};
  }
  return {};
}

// Registration prunes the entries whose listener is gone, so that engines
// opened and dropped over a long-lived database leave no growing list.
std::vector<std::uint64_t> Database::atom_uses_snapshot() const {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(atom_use_mu_);
    ids.reserve(atom_uses_.size());
    for (const auto& [id, count] : atom_uses_) ids.push_back(id);
  }
  // The map has no useful order, so the ids are sorted, after the lock is released to keep it
  // short.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Nothing looks for duplicates: a listener registered twice is called twice. The list does not
// keep it alive.
void Database::add_region_listener(std::weak_ptr<RegionListener> listener) {
  std::lock_guard lock(region_listener_mu_);
  std::erase_if(region_listeners_, [](const std::weak_ptr<RegionListener>& w) { return w.expired(); });
  region_listeners_.push_back(std::move(listener));
}

void Database::add_atom_listener(std::weak_ptr<AtomListener> listener) {
  std::lock_guard lock(atom_listener_mu_);
  std::erase_if(atom_listeners_, [](const std::weak_ptr<AtomListener>& w) { return w.expired(); });
  atom_listeners_.push_back(std::move(listener));
}

std::size_t Database::listener_entries(bool atoms) {
  if (atoms) {
    std::lock_guard lock(atom_listener_mu_);
    return atom_listeners_.size();
  }
  std::lock_guard lock(region_listener_mu_);
  return region_listeners_.size();
}

std::vector<ListenerResult> Database::notify_region_listeners(std::uint64_t region_id) {
  std::vector<ListenerResult> out;
  for (auto& listener : live_listeners(region_listener_mu_, region_listeners_)) {
    // Results that test false are left out, so the returned vector may be shorter than the number
    // of listeners called.
    if (ListenerResult r = listener->region_forgotten(region_id)) out.push_back(std::move(r));
    // Drops the strong reference right after the call. If the owner let go meanwhile, the listener
    // is destroyed here, before the next one is called and with the list's mutex free.
    listener.reset();
  }
  return out;
}

std::vector<ListenerResult> Database::notify_atom_listeners(std::span<const std::uint64_t> atom_ids) {
  std::vector<ListenerResult> out;
  for (auto& listener : live_listeners(atom_listener_mu_, atom_listeners_)) {
    // Each listener gets the full id list, and one listener's results do not stop the next. Two
    // results from the first and one from the second give three, in registration order.
    std::vector<ListenerResult> got = listener->atoms_erased(atom_ids);
    std::move(got.begin(), got.end(), std::back_inserter(out));
    listener.reset();
  }
  return out;
}

}  // namespace viduvurar::storage
