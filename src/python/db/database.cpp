/*
 * Implements the Python Database class: SQL calls, the memory and ANN entry points, statistics,
 * closing, and the tables that describe the class to Python. A typical method converts its
 * arguments first, then hands a work step and a build step to `database_call`. The work step
 * produces plain C++ values, often with the interpreter lock released, and the build step turns
 * them into Python objects. SQL work also takes the ThreadConnection mutex, which it drops before
 * the build step runs. `memory` follows the same order by hand because it must read and fill a
 * slot on the handle itself, and closing empties the handle's two references.
 */
#include "python/db/database.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "python/binding/args.hpp"
#include "python/binding/build.hpp"
#include "python/binding/members.hpp"
#include "python/sql/cancel_token.hpp"
#include "python/db/database_members.hpp"
#include "python/db/sql_connection.hpp"
#include "python/memory/engine_reads.hpp"
#include "python/memory/maintenance_class.hpp"
#include "python/memory/memory_class.hpp"
#include "python/memory/results.hpp"
#include "sql/connection/ann_methods.hpp"
#include "sql/connection/bounded_query.hpp"
#include "python/sql/query_result.hpp"
#include "python/sql/sql_value.hpp"
#include "sql/error.hpp"

namespace viduvurar::python {

namespace {

// Shared by `check_handle_thread` and `enter`, so both report the same text. The caller wraps the
// returned PendingError in Err to stop before its work step.
PendingError wrong_thread() {
  return raise_kind(ErrorKind::Programming,
                    "Database operations must run on the thread that opened the handle; pass its Memory or "
                    "MemoryMaintenance capability across threads instead");
}

}  // namespace

// The thread test comes first, so a closed handle used from another thread reports the thread
// error and not the closed one. The caller gets its own shared reference, which keeps the
// ThreadConnection alive for the whole call. Both fields are read without a lock, so the caller
// must already hold a borrow on the handle.
Result<std::shared_ptr<ThreadConnection>, PendingError> check_handle_thread(PyDatabase& handle) {
  if (handle.owner != std::this_thread::get_id()) return Err{wrong_thread()};
  // An empty pointer is the handle's only closed mark; `close_handle` sets it by resetting the
  // reference.
  if (!handle.connection) return Err{raise_kind(ErrorKind::Programming, "operation on a closed Database")};
  return handle.connection;
}

namespace {

using ConnectionRef = std::shared_ptr<ThreadConnection>;

// Build step for work that succeeds without a value. It still takes the connection, because
// `database_call` passes that to every build step.
PyObject* none(const ConnectionRef&) { Py_RETURN_NONE; }

// Picks the path in `run_sql`: Query goes through `query_bounded`, while Execute goes to one of
// the connection's two execute calls.
enum class SqlCall : std::uint8_t { Execute, Query };

// The SQL methods run on the ThreadConnection's SQL connection, under its
// mutex with the interpreter lock released.
Result<connection::ExecutionResult, sql::SqlError> run_sql(ThreadConnection& tc, SqlCall call, std::string_view text,
                                                           std::span<const sql::Value> params, bool has_params) {
  // The guard covers getting the connection as well as running the statement. It ends with this
  // function, so the mutex is free again before the interpreter lock is taken back. Keep that
  // order: `in_transaction` waits for this mutex while holding the interpreter lock, and a holder
  // of the mutex waiting for that lock would deadlock with it.
  std::lock_guard lock(tc.mutex);
  connection::Connection* c = VIDU_TRY(sql_connection_of(tc));
  // Rows from a query are wrapped in an ExecutionResult so that both kinds of call can share
  // `build_result`.
  if (call == SqlCall::Query)
    return connection::ExecutionResult::query(VIDU_TRY(connection::query_bounded(*c, text, params)));
  // A text given without a parameter list may run as a literal template.
  if (!has_params) return c->execute_text(text);
  // The span is empty both when the list was omitted and when it has no entries, so `has_params`
  // has to carry the difference.
  return c->execute(text, params);
}

// Maps the outcome to one of three Python values: a row count becomes an int, a QueryResult
// becomes a result object, and anything else becomes None. The first test is on the pointer, not
// on the count, so a statement that affected 0 rows returns 0 and not None.
PyObject* build_result(const ConnectionRef&, connection::ExecutionResult r) {
  if (const auto* n = r.affected()) return PyLong_FromUnsignedLongLong(n->count);
  // `r` is held by value, so its columns and rows can be moved out instead of copied.
  if (auto* q = std::get_if<connection::QueryResult>(&r.outcome))
    return make_query_result(std::move(q->columns), std::move(q->rows));
  Py_RETURN_NONE;
}

// A script runs statement by statement; the connection hands back the
// results of the statements that completed and the error of the one that
// failed, if any.
Result<connection::Connection::ScriptOutcome, sql::SqlError> run_script(ThreadConnection& tc, std::string_view text) {
  // Held for the whole script, so no other user of this mutex can run a statement between two of
  // the script's own.
  std::lock_guard lock(tc.mutex);
  connection::Connection* c = VIDU_TRY(sql_connection_of(tc));
  // A failing statement travels inside the ScriptOutcome, beside the earlier results. Failure to
  // get the connection is instead the Result's own error, and then no list is built at all.
  return c->execute_script(text);
}

// Every completed result is converted first, in script order; then an
// error, if there was one, drops the list and is raised.
PyObject* build_script_results(const ConnectionRef& tc, connection::Connection::ScriptOutcome out) {
  // The new list has empty slots, so it must not reach Python code before the loop has filled
  // them. Dropping it half filled is allowed, since list deallocation skips empty slots.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(out.results.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < out.results.size(); ++i) {
    PyObject* item = build_result(tc, std::move(out.results[i]));
    // A failed conversion returns here, before `out.error` is looked at, so its exception is the
    // one the caller sees even if the script failed too.
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SET_ITEM takes over the reference to `item`, so there is no matching decref, and the
    // drops of the list on the error paths release the items too.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  // For a script of three statements whose second fails, `out.results` holds one entry: the list
  // is built with that entry, released here, and the second statement's error is raised.
  if (out.error) {
    Py_DECREF(list);
    return raise_error(*out.error);
  }
  return list;
}

// Common body of `execute` and `query`. Arguments are converted while the interpreter lock is held
// and before any check of the handle, so a wrongly typed argument is reported even on a closed
// handle or on the wrong thread.
PyObject* sql_statement(const Signature& sig, SqlCall call, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  // Two slots match `kSqlParams`, which both callers use. A signature with a third parameter would
  // need a larger array.
  PyObject* a[2] = {nullptr, nullptr};
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  // A view that owns nothing: it stays usable during the unlocked work because the caller of the
  // method keeps the argument objects alive until it returns.
  std::string_view sql_text;
  if (!convert_arg("sql", a[0], sql_text, extract_text_view)) return nullptr;
  std::optional<std::vector<sql::Value>> params;
  if (sig.params.size() > 1 && !extract_params_arg(a[1], params)) return nullptr;
  // Points into `params`, so that vector must stay unchanged until `database_call` returns. The
  // lambda may capture both by reference because the work runs before this function ends.
  std::span<const sql::Value> bound;
  if (params) bound = *params;
  return database_call(
      self, Gil::Release, [&](ConnectionRef& tc) { return run_sql(*tc, call, sql_text, bound, params.has_value()); }, build_result);
}

// The flag marks a required parameter, so `sql` must be given and `params` may be left out. The
// same arrays feed the parsing signatures and the method table below, which keeps the two in step.
// Their order fixes the slot each argument lands in.
constexpr Param kSqlParams[] = {{"sql", true}, {"params"}};
constexpr Param kScriptParams[] = {{"sql", true}};
constexpr Param kTokenParams[] = {{"token"}};
constexpr Param kTableColumnParams[] = {{"table", true}, {"column", true}};
constexpr Param kExitParams[] = {{"_exc_type"}, {"_exc_value"}, {"_traceback"}};

const Signature kExecuteSig{"execute", kSqlParams};
const Signature kQuerySig{"query", kSqlParams};
const Signature kScriptSig{"execute_script", kScriptParams};

PyObject* execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return sql_statement(kExecuteSig, SqlCall::Execute, self, args, nargs, kwnames);
}
PyObject* query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return sql_statement(kQuerySig, SqlCall::Query, self, args, nargs, kwnames);
}
PyObject* execute_script(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1] = {nullptr};
  if (!parse_args(kScriptSig, args, nargs, kwnames, a)) return nullptr;
  // As in `sql_statement`, the view relies on the argument object staying alive for the length of
  // the call.
  std::string_view sql_text;
  if (!convert_arg("sql", a[0], sql_text, extract_text_view)) return nullptr;
  return database_call(
      self, Gil::Release, [&](ConnectionRef& tc) { return run_script(*tc, sql_text); }, build_script_results);
}

PyObject* tables(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("tables", nargs, kwnames)) return nullptr;
  return database_call(
      self, Gil::Release,
      [](ConnectionRef& tc) -> Result<std::vector<std::string>, sql::SqlError> {
        std::lock_guard lock(tc->mutex);
        connection::Connection* c = VIDU_TRY(sql_connection_of(*tc));
        // Refreshing has to come before `table_names` is read, or the list could come from an
        // outdated catalog. An error here ends the call.
        VIDU_TRY(c->refresh_catalog_if_idle());
        std::vector<std::string> names = c->table_names();
        // Gives callers a stable order. The comparison is by bytes, so "Users" sorts before
        // "accounts".
        std::sort(names.begin(), names.end());
        return names;
      },
      [](const ConnectionRef&, std::vector<std::string> names) -> PyObject* {
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(names.size()));
        if (list == nullptr) return nullptr;
        for (std::size_t i = 0; i < names.size(); ++i) {
          // Built from pointer and length, so no terminator is needed. The bytes must be valid
          // UTF-8; otherwise this returns null with an exception set, and the names converted so
          // far are dropped with the list.
          PyObject* s = PyUnicode_FromStringAndSize(names[i].data(), static_cast<Py_ssize_t>(names[i].size()));
          if (s == nullptr) {
            Py_DECREF(list);
            return nullptr;
          }
          PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s);
        }
        return list;
      });
}

PyObject* in_transaction(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("in_transaction", nargs, kwnames)) return nullptr;
  // The interpreter lock stays held for this short read, even while waiting for the mutex. Any
  // code that holds the mutex must therefore not wait for the interpreter lock.
  return database_call(
      self, Gil::Hold,
      [](ConnectionRef& tc) {
        std::lock_guard lock(tc->mutex);
        const connection::Connection* c = opened_sql_connection(*tc);
        // A null connection means that there is nothing a transaction could be open on, so the
        // answer is False and not an error.
        return c != nullptr && c->in_transaction();
      },
      [](const ConnectionRef&, bool open) { return PyBool_FromLong(open ? 1 : 0); });
}

PyObject* set_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"set_cancel", kTokenParams};
  PyObject* token = nullptr;
  if (!parse_args(sig, args, nargs, kwnames, &token)) return nullptr;
  // Starts empty and stays so when the token is omitted or None; installing the empty reference is
  // what clears an earlier token.
  CancelTokenRef flag;
  if (token != nullptr && token != Py_None) {
    PyCancelToken* t = cancel_token_class.unwrap(token);
    // The object is not a cancel token. The note adds the argument's name to the exception already
    // raised.
    if (t == nullptr) {
      add_arg_note("token");
      return nullptr;
    }
    // The token is a Python object with its own borrow state, apart from the handle's. Only `flag`
    // leaves this block, so the token's borrow ends before the database call starts.
    BorrowScope borrow(instance_borrow<PyCancelToken>(token), Borrow::Shared);
    if (!borrow.ok()) return borrow.raise_conflict();
    flag = t->flag;
  }
  return database_call(
      self, Gil::Hold, [&](ConnectionRef& tc) { tc->database->set_cancel_token(flag); }, none);
}

// The engine the handle's memory-engine slot holds, else the live one the
// registry records for the file, else a newly opened one (then recorded).
Result<std::shared_ptr<memory::MemoryEngine>, memory::MemError> obtain_memory_engine(
    const std::shared_ptr<storage::Database>& db) {
  // The registry and the handle's slot hold the engine without its type, so the cast back is
  // unchecked. Nothing but a MemoryEngine may be stored in either.
  if (auto found = registered_memory_engine(*db))
    return std::static_pointer_cast<memory::MemoryEngine>(found);
  std::shared_ptr<memory::MemoryEngine> opened = VIDU_TRY(memory::MemoryEngine::open(db));
  // The value handed back by the registry is returned, not `opened`. The interpreter lock is
  // released here, so another thread may have recorded an engine since the lookup above, and the
  // registry has to settle which one is used.
  return std::static_pointer_cast<memory::MemoryEngine>(record_memory_engine(*db, opened));
}

// Does not use `database_call`, whose work step sees only the connection and not the handle with
// its `memory_engine` slot. The borrow and the checks are repeated here in the same order.
PyObject* memory(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("memory", nargs, kwnames)) return nullptr;
  return guarded([&]() -> PyObject* {
    // Held until the method returns, including while the engine opens without the interpreter
    // lock. A `close` from another thread in that time fails on the borrow and cannot reset the
    // slot under this call.
    BorrowScope borrow(instance_borrow<PyDatabase>(self), Borrow::Shared);
    if (!borrow.ok()) return borrow.raise_conflict();
    PyDatabase& handle = instance_value<PyDatabase>(self);
    auto tc = check_handle_thread(handle);
    if (!tc.ok()) return raise(std::move(tc).error());
    std::shared_ptr<memory::MemoryEngine> engine =
        std::static_pointer_cast<memory::MemoryEngine>(handle.memory_engine);
    // Only the first call on a handle gets past this test; later ones reuse the engine in the slot
    // without asking the registry.
    if (!engine) {
      std::shared_ptr<storage::Database> db = (*tc)->database;
      Result<std::shared_ptr<memory::MemoryEngine>, memory::MemError> obtained = run_without_gil([&] {
        auto r = obtain_memory_engine(db);
        // Drops this reference while the interpreter lock is still released, so that if it were
        // the last one, the storage teardown would not run with that lock held.
        db.reset();
        return r;
      });
      if (!obtained.ok()) return raise_error(obtained.error());
      engine = std::move(obtained).value();
      // Keeps the slot set-once. After a failed open it stays empty, so the next call tries again.
      if (!handle.memory_engine) handle.memory_engine = engine;
    }
    // The slot keeps its own reference, so the local one can be moved into the Memory object,
    // which then outlives a `close` of this handle.
    return memory_class.wrap(PyMemory{std::move(engine)});
  });
}

PyObject* memory_maintenance(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("memory_maintenance", nargs, kwnames)) return nullptr;
  return database_call(
      self, Gil::Release,
      [](ConnectionRef& tc) -> Result<std::shared_ptr<memory::MemoryMaintenance>, memory::MemError> {
        // Runs before the object is made, so a failed check raises and returns no capability. In
        // contrast to `memory`, no engine is opened and nothing is kept on the handle: each call
        // makes a new MemoryMaintenance.
        VIDU_TRY(check_memory_schema(tc->database));
        return std::make_shared<memory::MemoryMaintenance>(tc->database);
      },
      [](ConnectionRef&, std::shared_ptr<memory::MemoryMaintenance>&& state) {
        return memory_maintenance_class.wrap(PyMemoryMaintenance{std::move(state)});
      });
}

// `call` on the handle's SQL connection, under its mutex.
template <class Call>
auto on_sql_connection(ThreadConnection& tc, Call&& call) -> decltype(call(std::declval<connection::Connection&>())) {
  // The mutex is held until `call` has returned. Its result is used after that, in the build step,
  // so it must not point into the connection. The callable must return a Result that can carry an
  // SqlError, because a failure to get the connection leaves through the same return type.
  std::lock_guard lock(tc.mutex);
  connection::Connection* c = VIDU_TRY(sql_connection_of(tc));
  return call(*c);
}

// The table and column names of the two ANN methods.
bool table_column_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       std::string& table, std::string& column) {
  // Both parameters are required, so the slots are converted without a null test. An optional
  // parameter added here would need one.
  PyObject* a[2];
  if (!parse_args(sig, args, nargs, kwnames, a)) return false;
  // Stops at the first failure, so a bad `table` is reported without `column` being looked at.
  return convert_arg("table", a[0], table, extract_text) && convert_arg("column", a[1], column, extract_text);
}

PyObject* persist_ann_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"persist_ann_index", kTableColumnParams};
  std::string table, column;
  if (!table_column_args(sig, args, nargs, kwnames, table, column)) return nullptr;
  // The outer lambda receives the ThreadConnection and the inner one the locked SQL connection.
  // The manifest is turned into a dict only after the mutex is dropped and the interpreter lock is
  // back.
  return database_call(
      self, Gil::Release,
      [&](ConnectionRef& tc) {
        return on_sql_connection(*tc, [&](connection::Connection& c) {
          return connection::persist_ann_index(c, table, column);
        });
      },
      [](const ConnectionRef&, const exec::AnnSegmentManifest& m) { return ann_manifest_to_py(m); });
}
PyObject* ann_cache_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"ann_cache_status", kTableColumnParams};
  std::string table, column;
  if (!table_column_args(sig, args, nargs, kwnames, table, column)) return nullptr;
  return database_call(
      self, Gil::Release,
      [&](ConnectionRef& tc) {
        return on_sql_connection(*tc, [&](connection::Connection& c) {
          return connection::ann_cache_status(c, table, column);
        });
      },
      [](const ConnectionRef&, const std::optional<exec::AnnCacheStatus>& status) -> PyObject* {
        if (!status) Py_RETURN_NONE;
        DictBuilder d;
        // The keys depend on the origin: `segment_b3` belongs to a loaded index and `refusal` to a
        // built one, so Python code should read `source` first. A loaded index at generation 4
        // gives source "loaded", its `segment_b3` bytes and generation 4.
        if (status->origin.loaded) {
          d.text("source", "loaded").bytes("segment_b3", status->origin.segment_b3);
        } else {
          d.text("source", "built").optional_text("refusal", status->origin.refusal);
        }
        return d.u64("generation", status->generation).finish();
      });
}

PyObject* stats(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("stats", nargs, kwnames)) return nullptr;
  // All five values come from one CommitSlot, so they describe the same committed state. The SQL
  // connection is not used, hence no mutex.
  return database_call(
      self, Gil::Hold, [](ConnectionRef& tc) { return tc->database->txn_manager().committed_state(); },
      [](ConnectionRef&, const storage::CommitSlot& s) {
        return DictBuilder()
            .u64("tree_depth", s.tree_depth)
            .u64("entry_count", s.entry_count)
            .u64("total_pages", s.total_pages)
            .u64("high_water_mark", s.high_water_mark)
            .bytes("merkle_root", s.merkle_root)
            .finish();
      });
}

// close and __exit__: the exclusive borrow, no guard; any thread, any number of times.
PyObject* close_handle(PyObject* self, bool exit) {
  // The check step hands back the handle itself, with no test of thread or state. The exclusive
  // borrow is what keeps the resets below from pulling the connection away from a running call.
  return engine_call<PyDatabase>(
      self, Borrow::Exclusive, Gil::Hold, [](PyDatabase& h) -> Result<PyDatabase*, PendingError> { return &h; },
      [](PyDatabase* h) {
        // Resetting an empty pointer does nothing, which is what makes a repeated close harmless.
        // Only this handle's references go; `owner` stays, so later calls still get the thread
        // check first.
        h->connection.reset();
        h->memory_engine.reset();
      },
      [exit](PyDatabase*) -> PyObject* {
        // A false result from `__exit__` tells Python not to swallow an exception raised inside
        // the `with` block.
        if (exit) Py_RETURN_FALSE;
        Py_RETURN_NONE;
      });
}

PyObject* db_close(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("close", nargs, kwnames)) return nullptr;
  return close_handle(self, false);
}

// The three arguments are parsed only to enforce the signature and are then ignored: the handle
// closes the same way whether or not the block raised.
PyObject* db_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"__exit__", kExitParams};
  PyObject* a[3];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  return close_handle(self, true);
}

PyObject* enter(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("__enter__", nargs, kwnames)) return nullptr;
  // Checks the thread but not the closed state, so a closed handle can be entered and the first
  // guarded call inside the block raises. The result is a new reference to the same object, so
  // `with` binds the handle itself.
  return engine_call<PyDatabase>(
      self, Borrow::Shared, Gil::Hold,
      [](PyDatabase& h) -> Result<PyDatabase*, PendingError> {
        if (h.owner != std::this_thread::get_id()) return Err{wrong_thread()};
        return &h;
      },
      [](PyDatabase*) {}, [self](PyDatabase*) { return Py_NewRef(self); });
}

// Takes only a shared borrow and no thread check, so other threads may ask too.
PyObject* is_closed(PyObject* self, void*) {
  return with_shared<PyDatabase>(self, [](PyDatabase& h) { return bool_object(!h.connection); });
}

PyObject* repr(PyObject* self) {
  return with_shared<PyDatabase>(
      self, [](PyDatabase& h) { return PyUnicode_FromString(h.connection ? "Database(open)" : "Database(closed)"); });
}

using namespace database_members;

// Each `.params` must be the array that the function's own Signature uses, since the function
// reads its slots by position. Entries without `.params` belong to functions that call
// `parse_no_args`. `.is_static` marks the one function that ignores its `self` argument.
const MethodSpec kDatabaseMethods[] = {
    {.name = "execute",
     .fn = execute,
     .params = kSqlParams,
     .doc = "Execute one statement (optionally with positional `$1..$N` params). Returns\nrows-affected (int), a "
            "`QueryResult`, or `None`."},
    {.name = "query",
     .fn = query,
     .params = kSqlParams,
     .doc = "Run a query (optionally with positional params) and return all rows."},
    {.name = "execute_script",
     .fn = execute_script,
     .params = kScriptParams,
     .doc = "Execute `;`-separated statements; returns one result per completed statement.\nStops and raises at the "
            "first error (completed statements persist)."},
    {.name = "set_cancel",
     .fn = set_cancel,
     .params = kTokenParams,
     .doc = "Install a token for subsequent SQL, memory, and integrity work on every\nhandle sharing this database, "
            "or clear it. A tripped token stays tripped."},
    {.name = "tables", .fn = tables, .doc = "Names of the user tables."},
    {.name = "in_transaction", .fn = in_transaction, .doc = "Whether an explicit transaction is open."},
    {.name = "memory",
     .fn = memory,
     .doc = "Open the memory engine over this database (shares the underlying storage)."},
    {.name = "memory_maintenance",
     .fn = memory_maintenance,
     .doc = "Open model-free inventory, verification, and erasure for existing memory data."},
    {.name = "stats",
     .fn = stats,
     .doc = "Storage statistics: `{tree_depth, entry_count, total_pages, high_water_mark, merkle_root}`."},
    {.name = "integrity_check",
     .fn = database_members::integrity_check,
     .params = kIntegrityCheckParams,
     .doc = "Verify page integrity. Returns counts plus every finding's stable kind,\nmessage, and tamper "
            "classification. `quiet=True` writes no audit entry."},
    {.name = "backup",
     .fn = database_members::backup,
     .params = kDestParams,
     .doc = "Write a consistent encrypted copy of the database to `dest`."},
    {.name = "compact",
     .fn = database_members::compact,
     .params = kDestParams,
     .doc = "Write a compacted (free-space-reclaimed) copy of the database to `dest`."},
    {.name = "verify_passphrase",
     .fn = database_members::verify_passphrase,
     .params = kPassphraseParams,
     .doc = "Whether `passphrase` unwraps this database, read from the key file."},
    {.name = "change_passphrase",
     .fn = database_members::change_passphrase,
     .params = kChangePassphraseParams,
     .doc = "Re-wrap the root key under a new passphrase (data is not re-encrypted)."},
    {.name = "persist_ann_index",
     .fn = persist_ann_index,
     .params = kTableColumnParams,
     .doc = "Freeze the ANN index for a VECTOR `column` of `table` into a persisted\nsegment so a later cold open "
            "LOADs it instead of rebuilding by full scan.\nReturns the segment manifest dict."},
    {.name = "ann_cache_status",
     .fn = ann_cache_status,
     .params = kTableColumnParams,
     .doc = "How a VECTOR `column`'s ANN queries are served: `None` if nothing is cached,\nelse the source dict plus "
            "`{\"generation\": int}`."},
    {.name = "export_key_backup",
     .fn = database_members::export_key_backup,
     .params = kExportKeyBackupParams,
     .doc = "Export an encrypted key escrow (under its own `backup_pass`) for disaster\nrecovery; restore later with "
            "`restore_key_from_backup` if the DB passphrase\nis lost. Requires the current DB passphrase."},
    {.name = "restore_key_from_backup",
     .fn = database_members::restore_key_from_backup,
     .params = kRestoreKeyParams,
     .doc = "Recreate a key file from an escrow `backup` under `new_db_pass`, for the\ndatabase at `db_path`. Static: "
            "no open handle needed.",
     .is_static = true},
    {.name = "verify_audit_log",
     .fn = database_members::verify_audit_log,
     .doc = "Verify the live audit segment's HMAC chain (on by default for file\ndatabases): `{entries_verified, "
            "chain_valid, chain_break_at}`. This\nsingle-segment check does not authenticate the mutable header "
            "count or\nprovide an anti-rollback guarantee."},
    {.name = "audit_log_path",
     .fn = database_members::audit_log_path,
     .doc = "Path of the live HMAC-chained audit segment, or `None` if disabled\n(in-memory DBs)."},
    {.name = "close",
     .fn = db_close,
     .doc = "Release this handle's connection and database reference. Later calls raise.\nOther handles over the "
            "same file are unaffected; the file is released once\nthe last of them, and any memory or maintenance "
            "capability they built, has dropped."},
    {.name = "__enter__", .fn = enter},
    {.name = "__exit__", .fn = db_exit, .params = kExitParams},
};

const GetterSpec kDatabaseGetters[] = {
    {.name = "is_closed",
     .get = is_closed,
     .doc = "True once `close` has run on this handle; other handles are unaffected."},
};

const ClassSpec kDatabaseSpec = {
    .name = "Database",
    .doc = "An open encrypted database with one long-lived connection, so transaction\nstate persists across calls. "
           "Operations are pinned to the creating thread\n(like sqlite3's default), while final destruction is safe "
           "on any thread.",
    .repr = repr,
    .methods = kDatabaseMethods,
    .getters = kDatabaseGetters,
};

}  // namespace

// Defined after `kDatabaseSpec` and the tables it refers to, because objects within one source
// file are initialized in the order of their definitions.
PyClass<PyDatabase> database_class{kDatabaseSpec};

}  // namespace viduvurar::python
