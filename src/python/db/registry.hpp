// The open-database registry and thread connections behind `connect`.
//
// - One data file is open at most once per process: the registry maps the
//   canonical path of each file database (absolute, symbolic links resolved)
//   to weak references to its engine Database and to the liveness marker of
//   the ThreadConnection most recently made or reused for it, the thread that
//   obtained that connection, the BLAKE3 fingerprint of its key file and the
//   keyed digest of the passphrase that opened it. The registry never keeps a
//   database alive; entries whose database is gone are swept. A name of an
//   open file that is not its registered path (a hard link, or the name it
//   was renamed to) finds the file's entry by device and inode, so it shares
//   the open database instead of meeting this process's own file lock.
// - All handles of one thread over one file share one ThreadConnection (the
//   thread-local connection map), and with it one transaction state.
// - A database is used through the handles of one thread at a time: while a
//   ThreadConnection of the entry's thread is alive, another thread's connect
//   is refused.
//
// Lock order: the registry mutex is the outermost lock and is never waited
// for with the interpreter lock held; connect_database runs entirely with it
// released. A ThreadConnection's mutex is held around each SQL call.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "python/binding/errors.hpp"
#include "storage/db/builder.hpp"
#include "storage/db/database.hpp"

namespace viduvurar::python {

using ThreadId = std::thread::id;

// Owned by one ThreadConnection alone; the registry watches it through a weak reference.
struct LivenessMarker {};

// What the handles of one thread over one database share.
struct ThreadConnection {
  std::shared_ptr<storage::Database> database;
  std::shared_ptr<LivenessMarker> marker = std::make_shared<LivenessMarker>();
  // Held around each SQL call of a Database method.
  std::mutex mutex;
  // The SQL connection over `database`, opened by the thread's first SQL
  // call (python/db/sql_connection); empty until then.
  std::shared_ptr<void> sql_connection;
};

struct ConnectRequest {
  std::string path;  // as the caller gave it; empty, or ":memory:", for in-memory
  bool in_memory = false;
  SecretBytes passphrase;
  std::optional<bool> create;
  bool region_keys = false;
  std::optional<storage::DatabaseOptions> options;
};

struct Connected {
  ThreadId thread;
  std::shared_ptr<ThreadConnection> connection;
};

// Opens, creates or shares the database of `request` and finds or makes the
// calling thread's ThreadConnection for it. Must run without the
// interpreter lock (it waits for the registry mutex and derives keys).
Result<Connected, PendingError> connect_database(ConnectRequest request);

// The memory engine shared by every handle of a file database: the
// registry entry of the database's canonical path keeps a weak reference to
// it (never keeping it alive). Both take the registry mutex, so both run
// without the interpreter lock. An in-memory database, or a file whose path
// no longer resolves, has no entry: nothing is found and nothing recorded.
std::shared_ptr<void> registered_memory_engine(const storage::Database& database);
// Records `engine` for the database unless a live engine is recorded
// already; returns the engine recorded afterwards (that one, or `engine`).
// Only an entry whose database is `database` is changed.
std::shared_ptr<void> record_memory_engine(const storage::Database& database, std::shared_ptr<void> engine);

}  // namespace viduvurar::python
