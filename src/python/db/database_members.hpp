// Entry points of the Database members, shared between the files that
// implement them and the class table (database.cpp), which lists them in
// the class's fixed order.
#pragma once

#include <Python.h>

#include <span>

#include "python/binding/args.hpp"

namespace viduvurar::python::database_members {

using Member = PyObject*(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
Member integrity_check;
Member backup;
Member compact;
Member verify_passphrase;
Member change_passphrase;
Member export_key_backup;
Member restore_key_from_backup;
Member verify_audit_log;
Member audit_log_path;

extern const std::span<const Param> kIntegrityCheckParams;
extern const std::span<const Param> kDestParams;
extern const std::span<const Param> kPassphraseParams;
extern const std::span<const Param> kChangePassphraseParams;
extern const std::span<const Param> kExportKeyBackupParams;
extern const std::span<const Param> kRestoreKeyParams;

}  // namespace viduvurar::python::database_members
