// Entry points of the Database members, shared between the files that
// implement them and the class table (database.cpp), which lists them in
// the class's fixed order.
#pragma once

#include <Python.h>

#include <span>

#include "python/binding/args.hpp"

namespace viduvurar::python::database_members {

#define VIDU_DATABASE_MEMBER(name) PyObject* name(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)
VIDU_DATABASE_MEMBER(integrity_check);
VIDU_DATABASE_MEMBER(backup);
VIDU_DATABASE_MEMBER(compact);
VIDU_DATABASE_MEMBER(verify_passphrase);
VIDU_DATABASE_MEMBER(change_passphrase);
VIDU_DATABASE_MEMBER(export_key_backup);
VIDU_DATABASE_MEMBER(restore_key_from_backup);
VIDU_DATABASE_MEMBER(verify_audit_log);
VIDU_DATABASE_MEMBER(audit_log_path);
#undef VIDU_DATABASE_MEMBER

extern const std::span<const Param> kIntegrityCheckParams;
extern const std::span<const Param> kDestParams;
extern const std::span<const Param> kPassphraseParams;
extern const std::span<const Param> kChangePassphraseParams;
extern const std::span<const Param> kExportKeyBackupParams;
extern const std::span<const Param> kRestoreKeyParams;

}  // namespace viduvurar::python::database_members
