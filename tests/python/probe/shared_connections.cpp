// A test-only extension module: several SQL connections over ONE open engine
// database, each usable from any Python thread. The public module pins a file
// database to one thread and one connection per thread; the engine's
// connection layer serves any number of connections over one database at
// once, and its shared state (committed snapshots, the catalog and its
// generation, the TEMP-drop queue, page and leaf-list caches, the writer
// flag) is what these connections exercise together. It is never installed.
//
// open_database(path, key, cache_size=256, sync_mode="off", secure_delete=False) -> capsule
//   creates the file database (with the quick key profile); the file closes
//   when the capsule and every connection over it are gone.
// connection(database) -> capsule: a new SQL connection over it.
// run(connection, sql, params=None, query=False) -> None | int | QueryResult
//   runs one statement with the interpreter lock released: `query` runs it as
//   Database.query does, else as Database.execute does (a text without
//   parameters may become a literal template).
// in_transaction(connection) -> bool
// close(connection): ends the connection; later calls raise.
// integrity_check(database) -> number of findings; backup(database, destination).
//
// A connection is used by one caller at a time (its mutex, as the mutex of a
// thread's connection in the public module); different connections run at once.
#include <Python.h>

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "python/binding/call.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/object.hpp"
#include "python/sql/query_result.hpp"
#include "python/sql/sql_value.hpp"
#include "sql/connection/bounded_query.hpp"
#include "sql/connection/connection.hpp"
#include "sql/error.hpp"
#include "storage/db/builder.hpp"
#include "storage/db/open.hpp"

namespace viduvurar::python {
namespace {

constexpr const char* kDatabaseCapsule = "shared_connections.database";
constexpr const char* kConnectionCapsule = "shared_connections.connection";

struct SharedDatabase {
  std::shared_ptr<storage::Database> database;
};

struct SharedConnection {
  std::mutex mutex;
  std::unique_ptr<connection::Connection> connection;  // null once closed
};

void drop_database(PyObject* capsule) {
  delete static_cast<SharedDatabase*>(PyCapsule_GetPointer(capsule, kDatabaseCapsule));
}

// Ending a connection may drop TEMP tables; it runs without the interpreter lock.
void end_connection(SharedConnection& held) {
  ReleaseGil released;
  std::lock_guard lock(held.mutex);
  held.connection.reset();
}

void drop_connection(PyObject* capsule) {
  auto* held = static_cast<SharedConnection*>(PyCapsule_GetPointer(capsule, kConnectionCapsule));
  if (held == nullptr) return;
  end_connection(*held);
  delete held;
}

SharedDatabase* database_of(PyObject* capsule) {
  return static_cast<SharedDatabase*>(PyCapsule_GetPointer(capsule, kDatabaseCapsule));
}

PyObject* open_database(PyObject*, PyObject* args) {
  const char* path = nullptr;
  const char* key = nullptr;
  unsigned long long cache_size = storage::kDefaultCacheSize;
  const char* sync_mode = "off";
  int secure_delete = 0;
  if (!PyArg_ParseTuple(args, "ss|Ksp", &path, &key, &cache_size, &sync_mode, &secure_delete)) return nullptr;
  auto sync = storage::parse_sync_mode(sync_mode);
  if (!sync.ok()) return raise(raise_builtin(PendingError::Builtin::ValueError, "unknown sync_mode"));
  return guarded([&]() -> PyObject* {
    storage::DatabaseBuilder builder{std::filesystem::path(path)};
    builder.passphrase(std::string_view(key));
    builder.argon2_profile(storage::Argon2ProfileId::Iot);
    builder.sync_mode(sync.value());
    builder.secure_delete(secure_delete != 0);
    builder.cache_size(cache_size);
    return run_engine(
        Gil::Release, [&] { return storage::create_database(std::move(builder)); },
        [](std::shared_ptr<storage::Database> opened) -> PyObject* {
          auto* held = new SharedDatabase{std::move(opened)};
          PyObject* capsule = PyCapsule_New(held, kDatabaseCapsule, drop_database);
          if (capsule == nullptr) delete held;
          return capsule;
        });
  });
}

PyObject* new_connection(PyObject*, PyObject* arg) {
  SharedDatabase* db = database_of(arg);
  if (db == nullptr) return nullptr;
  return guarded([&]() -> PyObject* {
    return run_engine(
        Gil::Release, [&] { return connection::Connection::open(db->database); },
        [](std::unique_ptr<connection::Connection> opened) -> PyObject* {
          auto* held = new SharedConnection;
          held->connection = std::move(opened);
          PyObject* capsule = PyCapsule_New(held, kConnectionCapsule, drop_connection);
          if (capsule == nullptr) delete held;
          return capsule;
        });
  });
}

SharedConnection* connection_of(PyObject* capsule) {
  return static_cast<SharedConnection*>(PyCapsule_GetPointer(capsule, kConnectionCapsule));
}

PyObject* closed() {
  return raise(raise_kind(ErrorKind::Programming, "operation on a closed connection"));
}

PyObject* run(PyObject*, PyObject* args) {
  PyObject* capsule = nullptr;
  const char* text = nullptr;
  Py_ssize_t text_size = 0;
  PyObject* params_obj = Py_None;
  int as_query = 0;
  if (!PyArg_ParseTuple(args, "Os#|Op", &capsule, &text, &text_size, &params_obj, &as_query)) return nullptr;
  SharedConnection* held = connection_of(capsule);
  if (held == nullptr) return nullptr;
  return guarded([&]() -> PyObject* {
    std::optional<std::vector<sql::Value>> params;
    if (!extract_params_arg(params_obj, params)) return nullptr;
    const std::string_view sql_text(text, static_cast<std::size_t>(text_size));
    std::span<const sql::Value> bound;
    if (params) bound = *params;
    bool was_closed = false;
    auto outcome = [&]() -> Result<connection::ExecutionResult, sql::SqlError> {
      ReleaseGil released;
      std::lock_guard lock(held->mutex);
      connection::Connection* c = held->connection.get();
      if (c == nullptr) {
        was_closed = true;
        return connection::ExecutionResult::empty();
      }
      if (as_query) return connection::ExecutionResult::query(VIDU_TRY(connection::query_bounded(*c, sql_text, bound)));
      if (!params) return c->execute_text(sql_text);
      return c->execute(sql_text, bound);
    }();
    if (was_closed) return closed();
    if (!outcome.ok()) return raise_error(outcome.error());
    connection::ExecutionResult result = std::move(outcome).value();
    if (const auto* n = result.affected()) return PyLong_FromUnsignedLongLong(n->count);
    if (auto* q = std::get_if<connection::QueryResult>(&result.outcome))
      return make_query_result(std::move(q->columns), std::move(q->rows));
    Py_RETURN_NONE;
  });
}

PyObject* in_transaction(PyObject*, PyObject* arg) {
  SharedConnection* held = connection_of(arg);
  if (held == nullptr) return nullptr;
  std::lock_guard lock(held->mutex);
  if (!held->connection) return closed();
  return Py_NewRef(held->connection->in_transaction() ? Py_True : Py_False);
}

PyObject* close(PyObject*, PyObject* arg) {
  SharedConnection* held = connection_of(arg);
  if (held == nullptr) return nullptr;
  end_connection(*held);
  Py_RETURN_NONE;
}

// integrity_check(database) -> number of findings (0: the file is sound); runs
// beside the connections, as Database.integrity_check does.
PyObject* integrity_check(PyObject*, PyObject* arg) {
  SharedDatabase* db = database_of(arg);
  if (db == nullptr) return nullptr;
  return guarded([&]() -> PyObject* {
    return run_engine(
        Gil::Release, [&] { return db->database->integrity_check(true); },
        [](storage::IntegrityReport report) { return PyLong_FromUnsignedLongLong(report.error_count()); });
  });
}

// backup(database, destination): a copy of the last commit, as Database.backup makes.
PyObject* backup(PyObject*, PyObject* args) {
  PyObject* capsule = nullptr;
  const char* destination = nullptr;
  if (!PyArg_ParseTuple(args, "Os", &capsule, &destination)) return nullptr;
  SharedDatabase* db = database_of(capsule);
  if (db == nullptr) return nullptr;
  return guarded([&]() -> PyObject* {
    return run_engine(
        Gil::Release, [&] { return db->database->backup(std::filesystem::path(destination)); },
        []() -> PyObject* { Py_RETURN_NONE; });
  });
}

PyMethodDef g_functions[] = {
    {"open_database", open_database, METH_VARARGS, nullptr},
    {"connection", new_connection, METH_O, nullptr},
    {"run", run, METH_VARARGS, nullptr},
    {"in_transaction", in_transaction, METH_O, nullptr},
    {"close", close, METH_O, nullptr},
    {"integrity_check", integrity_check, METH_O, nullptr},
    {"backup", backup, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot g_slots[] = {
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "_shared_connections", "", 0, g_functions, g_slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace viduvurar::python

PyMODINIT_FUNC PyInit__shared_connections(void) { return PyModuleDef_Init(&viduvurar::python::g_module); }
