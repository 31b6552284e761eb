// The erasure and verification results of the memory bindings:
// ErasureReceipt (with its SlotErasure items) and AtomAttestation, each
// wrapping one record of the memory store, moved in unchanged when the
// object is made. No constructor, no setter; every getter builds a new
// Python object (the two list attributes a new list each time, of new
// SlotErasure objects for `slots_erased`). Nothing refers back to the
// engine, so the objects stay readable after the database is closed.
#pragma once

#include <Python.h>

#include <vector>

#include "memory/erasure.hpp"
#include "memory/verify.hpp"
#include "python/binding/object.hpp"

namespace viduvurar::python {

extern PyClass<memory::ErasureReceipt> erasure_receipt_class;
extern PyClass<memory::SlotErasure> slot_erasure_class;
extern PyClass<memory::AtomAttestation> atom_attestation_class;

PyObject* erasure_receipt_to_py(memory::ErasureReceipt&& receipt);
PyObject* attestations_to_py_list(std::vector<memory::AtomAttestation>&& attestations);

}  // namespace viduvurar::python
