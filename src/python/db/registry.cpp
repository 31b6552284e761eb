/*
 * Hands out one shared engine Database per resolvable data file. A connect resolves the path,
 * looks for a live entry, runs the sharing tests and reuses that database, or else opens or
 * creates the file and registers it; both ways end in find_or_make, which picks the calling
 * thread's ThreadConnection. The map of entries is shared by the process and guarded by its mutex,
 * while the map of connections is per thread and needs no lock. The memory engine functions use
 * the same entries so that handles over one file agree on one engine.
 */
#include "python/db/registry.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "storage/crypto/blake3.hpp"
#include "storage/crypto/random.hpp"
#include "storage/db/open.hpp"

namespace viduvurar::python {
namespace {

namespace fs = std::filesystem;
using Digest = std::array<std::uint8_t, 32>;

// What identifies a file whatever name reaches it.
struct FileId {
  // Both numbers are needed, since an inode number is unique only within its device.
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// stat follows symbolic links, so a link yields the identity of its target. Empty when the file
// cannot be examined.
std::optional<FileId> file_id(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// Two pairs of fields belong together: `marker` with `thread`, which say whose connection is in
// use, and the two digests, where the passphrase digest is proof only while the key file still
// hashes to the recorded fingerprint.
struct RegistryEntry {
  std::weak_ptr<storage::Database> database;
  std::weak_ptr<void> memory_engine;  // filled when the memory store shares an engine
  std::weak_ptr<LivenessMarker> marker;
  ThreadId thread;
  std::optional<FileId> file;  // the data file's identity when it was registered
  Digest key_file_fingerprint{};
  Digest passphrase_digest{};
};

struct Registry {
  std::mutex mutex;
  std::map<fs::path, RegistryEntry> entries;
};

Registry& registry() {
  static Registry* r = new Registry();  // process lifetime; never destroyed at exit
  return *r;
}

// Per thread: canonical path -> that thread's ThreadConnection over it.
thread_local std::map<fs::path, std::weak_ptr<ThreadConnection>> t_connections;

// Drawn once per process; only ever in memory.
const SecretArray<32>& digest_key() {
  // A function-local static is initialised once even when threads race to it. As the key differs
  // from process to process, digests made with it can be compared only within one process.
  static const SecretArray<32> key = [] {
    SecretArray<32> k;
    storage::random_bytes(k.span());
    return k;
  }();
  return key;
}

// Lets a later connect be checked against the passphrase that opened the database without the
// registry keeping the passphrase itself.
Digest passphrase_digest(const SecretBytes& passphrase) {
  return storage::Blake3::keyed(digest_key().span())
      .update(std::span<const std::uint8_t>(passphrase.data(), passphrase.size()))
      .finalize();
}

// Hashes the whole key file, so a change to its bytes gives another fingerprint. A file that
// cannot be opened is an error, which fails the connect that asked for the fingerprint.
Result<Digest, PendingError> key_file_fingerprint(const storage::Database& db) {
  std::ifstream in(db.key_file_path(), std::ios::binary);
  if (!in) {
    const int code = errno != 0 ? errno : ENOENT;
    return Err{pending_from(storage::StorageError::io(storage::IoError::from_errno(code)))};
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Err{pending_from(storage::StorageError::io(storage::IoError::from_errno(EIO)))};
  return storage::Blake3().update(std::string_view(bytes.data(), bytes.size())).finalize();
}

// Empty when the path does not resolve, a missing file included; the error_code overload reports
// this without throwing.
std::optional<fs::path> canonical_path(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// The registry key of the file `canonical` names: `canonical` itself, unless
// no entry is kept under it and a live entry holds the same file under
// another name (a hard link, or the name before a rename). A live database
// keeps its file open, so the file's identity cannot be reused meanwhile.
fs::path registry_key(const Registry& reg, const fs::path& canonical) {
  if (reg.entries.contains(canonical)) return canonical;
  const auto id = file_id(canonical);
  if (!id) return canonical;
  // If /data/a.db is registered and then renamed to /data/b.db, a connect to b.db has no entry of
  // its own, matches a.db's entry by identity and gets the key /data/a.db. `id` holds a value
  // here, so an entry registered without an identity cannot match.
  for (const auto& [key, entry] : reg.entries) {
    if (entry.file == id && !entry.database.expired()) return key;
  }
  return canonical;
}

PendingError programming(std::string message) { return raise_kind(ErrorKind::Programming, std::move(message)); }

// The caller holds the registry mutex (when `path` is given).
std::shared_ptr<ThreadConnection> find_or_make(const fs::path* path, std::shared_ptr<storage::Database> db) {
  std::shared_ptr<ThreadConnection> tc;
  if (path != nullptr) {
    auto it = t_connections.find(*path);
    if (it != t_connections.end()) {
      auto found = it->second.lock();
      // The cached connection may belong to an earlier Database opened under the same path, so it
      // is reused only when it is over this very `db`.
      if (found && found->database == db) tc = std::move(found);
    }
  }
  if (!tc) {
    tc = std::make_shared<ThreadConnection>();
    tc->database = std::move(db);
    if (path != nullptr) t_connections[*path] = tc;
  }
  // Runs for a reused connection as well as a new one, so the entry watches the marker of the
  // connection being handed out and names the thread that obtained it. With a null path nothing is
  // recorded.
  if (path != nullptr) {
    auto& entries = registry().entries;
    auto e = entries.find(*path);
    if (e != entries.end()) {
      e->second.marker = tc->marker;
      e->second.thread = std::this_thread::get_id();
    }
  }
  return tc;
}

storage::DatabaseBuilder make_builder(const ConnectRequest& req) {
  storage::DatabaseBuilder b(req.in_memory ? fs::path() : fs::path(req.path));
  b.passphrase(std::span<const std::uint8_t>(req.passphrase.data(), req.passphrase.size()));
  b.region_keys(req.region_keys);
  if (req.options) req.options->apply_to(b);
  return b;
}

// The tests of sharing an open database, in order.
Result<void, PendingError> check_share(RegistryEntry& entry, storage::Database& db, const ConnectRequest& req) {
  const Digest fingerprint = VIDU_TRY(key_file_fingerprint(db));
  const Digest digest = passphrase_digest(req.passphrase);
  const PendingError wrong = raise_kind(ErrorKind::Encryption, "wrong passphrase for " + req.path +
                                                                   ", which this process already holds open");
  // An unchanged key file means the recorded digest still describes the right passphrase, so
  // comparing digests is enough. After a change the old digest proves nothing, and the database
  // itself must verify the passphrase.
  if (fingerprint == entry.key_file_fingerprint) {
    if (digest != entry.passphrase_digest) return Err{wrong};
  } else {
    auto verified = db.verify_passphrase(std::span<const std::uint8_t>(req.passphrase.data(), req.passphrase.size()));
    if (!verified.ok()) return Err{pending_from(verified.error())};
    if (!verified.value()) return Err{wrong};
  }
  // The passphrase is proven by now, so the pair is brought up to date even if a later test
  // refuses the connect. The next connect with the same key file can then use the digest
  // comparison.
  entry.key_file_fingerprint = fingerprint;
  entry.passphrase_digest = digest;
  // While thread A keeps its connection, thread B is refused. Once A's last reference goes, the
  // marker expires and B may share the database, even if another owner still keeps it alive.
  if (!entry.marker.expired() && entry.thread != std::this_thread::get_id()) {
    return Err{programming(req.path +
                           " is open on another thread of this process. A connection belongs to the thread "
                           "that opened it, so open it once and dispatch work to that thread, or pass a "
                           "Memory or MemoryMaintenance capability, which any thread may use.")};
  }
  // Only an explicit true is refused; an unset `create` and an explicit false both accept the open
  // database.
  if (req.create == true) {
    return Err{programming(req.path +
                           " is already open in this process, so `create=True` cannot be honoured. Use a "
                           "different path, or connect without `create`.")};
  }
  if (req.region_keys != db.region_keys_enabled()) {
    return Err{programming(req.path + " is already open in this process with region_keys=" +
                           (db.region_keys_enabled() ? "true" : "false"))};
  }
  if (req.options) {
    return Err{programming(req.path +
                           " is already open in this process, so `options` cannot be applied. Pass them on "
                           "the first connect.")};
  }
  return {};
}

// A failed stat counts as absent, and since stat follows links, a symbolic link with no target
// does too.
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<Connected, PendingError> connect_database(ConnectRequest req) {
  Registry& reg = registry();
  // Held through the whole open, so of two threads connecting to one new file the second waits and
  // then finds the first one's entry instead of opening the file again.
  std::lock_guard lock(reg.mutex);
  const ThreadId me = std::this_thread::get_id();

  // An in-memory database is not registered and gets a null path, so each such connect makes a
  // separate database and connection.
  if (req.in_memory) {
    auto db = storage::create_in_memory(make_builder(req));
    if (!db.ok()) return Err{pending_from(db.error())};
    return Connected{me, find_or_make(nullptr, std::move(db).value())};
  }

  // A file that does not exist yet fails to resolve and goes straight to the create-or-open step
  // below.
  if (auto canonical = canonical_path(req.path)) {
    const fs::path path = registry_key(reg, *canonical);
    auto it = reg.entries.find(path);
    if (it != reg.entries.end()) {
      // Locking the weak reference gives an owner that keeps the database alive through the tests
      // and into find_or_make.
      if (auto db = it->second.database.lock()) {
        VIDU_TRY(check_share(it->second, *db, req));
        // Passes the registry key and not the name just given, so handles opened through two names
        // of one file on this thread meet in the same ThreadConnection.
        return Connected{me, find_or_make(&path, std::move(db))};
      }
      reg.entries.erase(it);
    }
  }

  // An unset `create` means create when nothing is at the path and open otherwise.
  const bool create = req.create.has_value() ? *req.create : !path_exists(req.path);
  auto opened = create ? storage::create_database(make_builder(req)) : storage::open_database(make_builder(req));
  if (!opened.ok()) return Err{pending_from(opened.error())};
  std::shared_ptr<storage::Database> db = std::move(opened).value();

  const auto path = canonical_path(db->path());
  // Without a resolvable path there is no key to register under, so the database still works but
  // later connects cannot find it to share.
  if (!path) return Connected{me, find_or_make(nullptr, std::move(db))};
  // Expired entries are dropped at each registration, which keeps the maps from growing with every
  // file once opened. The second sweep reaches only the calling thread's own map.
  std::erase_if(reg.entries, [](const auto& kv) { return kv.second.database.expired(); });
  std::erase_if(t_connections, [](const auto& kv) { return kv.second.expired(); });
  RegistryEntry entry;
  entry.database = db;
  entry.thread = me;
  entry.file = file_id(*path);
  // A failure here returns before the entry is stored, so the map never holds an entry without its
  // fingerprint.
  entry.key_file_fingerprint = VIDU_TRY(key_file_fingerprint(*db));
  entry.passphrase_digest = passphrase_digest(req.passphrase);
  reg.entries[*path] = std::move(entry);
  // Must follow the insertion, because find_or_make fills in the marker of the entry it finds
  // under this path.
  return Connected{me, find_or_make(&*path, std::move(db))};
}

namespace {

// The entry of the database's file, or nullptr; the caller holds the mutex.
RegistryEntry* entry_of(Registry& reg, const fs::path& canonical) {
  auto it = reg.entries.find(registry_key(reg, canonical));
  return it == reg.entries.end() ? nullptr : &it->second;
}

}  // namespace

std::shared_ptr<void> registered_memory_engine(const storage::Database& database) {
  if (database.path().empty()) return nullptr;
  const auto canonical = canonical_path(database.path());
  if (!canonical) return nullptr;
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  RegistryEntry* entry = entry_of(reg, *canonical);
  return entry != nullptr ? entry->memory_engine.lock() : nullptr;
}

// Two handles may both find no engine and each build one. The first to record wins, and the second
// gets that engine back, so callers must go on with the returned pointer and not with the one they
// passed in.
std::shared_ptr<void> record_memory_engine(const storage::Database& database, std::shared_ptr<void> engine) {
  if (database.path().empty()) return engine;
  const auto canonical = canonical_path(database.path());
  if (!canonical) return engine;
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  RegistryEntry* entry = entry_of(reg, *canonical);
  if (entry == nullptr) return engine;
  if (auto live = entry->memory_engine.lock()) return live;
  // The caller holds `database`, so this is never the last reference.
  if (entry->database.lock().get() == &database) entry->memory_engine = engine;
  return engine;
}

}  // namespace viduvurar::python
