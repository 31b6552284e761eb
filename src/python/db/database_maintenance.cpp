// The Database members over the storage engine's maintenance operations:
// backup, compaction, integrity check, audit verification and location,
// passphrase verification and change, key backup export and restore. They
// work on the engine Database, never on the SQL connection, so they do not
// take the ThreadConnection mutex; all but audit_log_path release the
// interpreter lock for the engine work. Passphrases are copied into zeroing
// buffers.
#include <filesystem>
#include <string>
#include <vector>

#include "common/secret.hpp"
#include "python/binding/args.hpp"
#include "python/binding/build.hpp"
#include "python/binding/members.hpp"
#include "python/db/database.hpp"
#include "python/db/database_members.hpp"
#include "storage/audit/format.hpp"
#include "storage/db/key_restore.hpp"

namespace viduvurar::python::database_members {
namespace {

using ConnectionRef = std::shared_ptr<ThreadConnection>;

// The one optional parameter in this file, so `integrity_check` has to test its slot for null. The
// text "False" must agree with the initial value of `quiet` there.
constexpr Param kIntegrityCheck[] = {{"quiet", false, false, "False"}};
constexpr Param kDest[] = {{"dest", true}};
constexpr Param kPassphrase[] = {{"passphrase", true}};
constexpr Param kChangePassphrase[] = {{"old", true}, {"new", true}};
constexpr Param kExportKeyBackup[] = {{"db_pass", true}, {"backup_pass", true}, {"dest", true}};
// Order matters in these arrays: the handlers read their slots by index, so `backup` is slot 0 and
// `db_path` slot 3. Reordering an entry means changing the handler too.
constexpr Param kRestoreKey[] = {{"backup", true}, {"backup_pass", true}, {"new_db_pass", true}, {"db_path", true}};

// Copies nothing: the result points into `s`, which must outlive it. The handlers keep their
// buffers as locals until the engine call has returned.
storage::Passphrase view(const SecretBytes& s) { return {s.data(), s.size()}; }

PyObject* none(const ConnectionRef&) { Py_RETURN_NONE; }

// Makes one dict per finding, in the report's order. Two findings of which only the second is
// tampered give two dicts, with `tampered` False and then True. It creates Python objects, so it
// belongs in the build step, where the interpreter lock is held.
PyObject* report_to_dict(const storage::IntegrityReport& report) {
  std::vector<PyObject*> errors;
  errors.reserve(report.findings.size());
  for (const storage::IntegrityFinding& f : report.findings) {
    errors.push_back(DictBuilder()
                         .text("kind", f.kind_name())
                         .text("message", f.message())
                         .boolean("tampered", f.is_tampered())
                         .finish());
  }
  // `ok` and the two counts are taken from the report, not worked out from the list built above.
  return DictBuilder()
      .boolean("ok", report.ok())
      .u64("pages_checked", report.pages_checked)
      .u64("error_count", report.error_count())
      .u64("tampered_count", report.tampered_count())
      .object("errors", py_list_from_objects(std::move(errors)))
      .finish();
}

// One path argument, then the engine operation on it.
template <class Op>
PyObject* path_operation(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, Op op) {
  // One slot, converted under the fixed name "dest", so a signature passed in must have exactly
  // that one parameter. `op` must succeed without a value, because the build step `none` accepts
  // only the connection.
  PyObject* a[1];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string dest;
  if (!convert_arg("dest", a[0], dest, extract_text)) return nullptr;
  // `dest` is an owned copy of the text, so the unlocked work does not read memory belonging to a
  // Python object.
  return database_call(
      self, Gil::Release, [&](ConnectionRef& tc) { return op(*tc->database, std::filesystem::path(dest)); }, none);
}

}  // namespace

// These spans are constant-initialized from constexpr arrays, so they are set before any start-up
// code runs. The method table in database.cpp copies them during its own initialization, and the
// order in which source files are initialized is not fixed; a span computed at start-up could
// still be empty when copied.
const std::span<const Param> kIntegrityCheckParams = kIntegrityCheck;
const std::span<const Param> kDestParams = kDest;
const std::span<const Param> kPassphraseParams = kPassphrase;
const std::span<const Param> kChangePassphraseParams = kChangePassphrase;
const std::span<const Param> kExportKeyBackupParams = kExportKeyBackup;
const std::span<const Param> kRestoreKeyParams = kRestoreKey;

PyObject* integrity_check(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"integrity_check", kIntegrityCheck};
  PyObject* a[1];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  // Stays false when the argument is omitted, which leaves the audit entry on.
  bool quiet = false;
  if (a[0] != nullptr && !convert_arg("quiet", a[0], quiet, extract_bool)) return nullptr;
  return database_call(
      self, Gil::Release, [&](ConnectionRef& tc) { return tc->database->integrity_check(quiet); },
      [](ConnectionRef&, const storage::IntegrityReport& report) { return report_to_dict(report); });
}

// Differs from `compact` only in the engine call; parsing, checks and the None result come from
// `path_operation`.
PyObject* backup(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"backup", kDest};
  return path_operation(sig, self, args, nargs, kwnames,
                        [](storage::Database& db, const std::filesystem::path& dest) { return db.backup(dest); });
}

PyObject* compact(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"compact", kDest};
  return path_operation(sig, self, args, nargs, kwnames,
                        [](storage::Database& db, const std::filesystem::path& dest) { return db.compact(dest); });
}

PyObject* verify_passphrase(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"verify_passphrase", kPassphrase};
  PyObject* a[1];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  SecretBytes passphrase;
  // The copy is made while the interpreter lock is held, before the engine work starts without it.
  if (!convert_arg("passphrase", a[0], passphrase, extract_secret)) return nullptr;
  // A passphrase that does not match is an ordinary False; exceptions are left for bad arguments,
  // a failed handle check or an engine error.
  return database_call(
      self, Gil::Release, [&](ConnectionRef& tc) { return tc->database->verify_passphrase(view(passphrase)); },
      [](ConnectionRef&, bool ok) { return bool_object(ok); });
}

PyObject* change_passphrase(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"change_passphrase", kChangePassphrase};
  PyObject* a[2];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  SecretBytes old_pass, new_pass;
  // Evaluation stops at the first failure, so if both arguments have the wrong type only `old` is
  // reported. No engine work has started by then, and nothing has changed.
  if (!convert_arg("old", a[0], old_pass, extract_secret) || !convert_arg("new", a[1], new_pass, extract_secret)) {
    return nullptr;
  }
  return database_call(
      self, Gil::Release,
      [&](ConnectionRef& tc) { return tc->database->change_passphrase(view(old_pass), view(new_pass)); }, none);
}

PyObject* export_key_backup(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"export_key_backup", kExportKeyBackup};
  PyObject* a[3];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  // Both secrets have the same type, so swapping them in the conversions or in the engine call
  // would still compile. `db_pass` belongs to this database and `backup_pass` protects the
  // exported copy.
  SecretBytes db_pass, backup_pass;
  std::string dest;
  if (!convert_arg("db_pass", a[0], db_pass, extract_secret) ||
      !convert_arg("backup_pass", a[1], backup_pass, extract_secret) ||
      !convert_arg("dest", a[2], dest, extract_text)) {
    return nullptr;
  }
  return database_call(
      self, Gil::Release,
      [&](ConnectionRef& tc) {
        return tc->database->export_key_backup(view(db_pass), view(backup_pass), std::filesystem::path(dest));
      },
      none);
}

// Static, so there is no handle: no borrow, thread check or closed check applies, and it can run
// on any thread. That is why it calls `run_engine` directly instead of `database_call`.
PyObject* restore_key_from_backup(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"restore_key_from_backup", kRestoreKey};
  PyObject* a[4];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string backup_path, db_path;
  SecretBytes backup_pass, new_pass;
  // Slots follow `kRestoreKey`. The two paths share one type and the two passphrases another, so
  // the compiler will not catch a mix-up within either pair.
  if (!convert_arg("backup", a[0], backup_path, extract_text) ||
      !convert_arg("backup_pass", a[1], backup_pass, extract_secret) ||
      !convert_arg("new_db_pass", a[2], new_pass, extract_secret) ||
      !convert_arg("db_path", a[3], db_path, extract_text)) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    // With no connection involved and no value to return, the build step takes no arguments here.
    return run_engine(
        Gil::Release,
        [&] {
          return storage::restore_key_from_backup(backup_path, view(backup_pass), view(new_pass), db_path);
        },
        []() -> PyObject* { Py_RETURN_NONE; });
  });
}

PyObject* verify_audit_log(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("verify_audit_log", nargs, kwnames)) return nullptr;
  // A broken chain is reported through `chain_valid`, not raised. `chain_break_at` is in the dict
  // in both cases, so callers should read `chain_valid` first.
  return database_call(
      self, Gil::Release, [](ConnectionRef& tc) { return tc->database->verify_live_audit_segment(); },
      [](ConnectionRef&, const storage::SegmentVerification& v) {
        return DictBuilder()
            .u64("entries_verified", v.entries_verified)
            .boolean("chain_valid", v.chain_valid)
            .u64("chain_break_at", v.chain_break_at)
            .finish();
      });
}

PyObject* audit_log_path(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("audit_log_path", nargs, kwnames)) return nullptr;
  // The work step returns a plain optional and not a Result, because it has no failure to report;
  // only the handle checks can raise.
  return database_call(
      self, Gil::Hold,
      [](ConnectionRef& tc) -> std::optional<std::string> {
        const storage::Database& db = *tc->database;
        // Either condition alone gives None. The test for an empty path keeps a log location from
        // being derived from no path at all.
        if (!db.audit_enabled() || db.path().empty()) return std::nullopt;
        // Derived from the database path; this code does not look at whether the file exists.
        return storage::audit_log_path(db.path()).string();
      },
      [](ConnectionRef&, const std::optional<std::string>& path) -> PyObject* {
        if (!path) Py_RETURN_NONE;
        return py_text(*path);
      });
}

}  // namespace viduvurar::python::database_members
