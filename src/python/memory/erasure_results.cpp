/*
 * Presents three result records of the memory store to Python as attribute-only objects. A small
 * function per attribute turns one field of the record into a new Python object, record_getter
 * adapts that function for a row of a getter table, and a ClassSpec joins the table with a repr
 * function. The conversion functions at the end take engine results by rvalue and move them into
 * wrapped objects. ErasureReceipt leans on SlotErasure: its slots_erased getter wraps the items
 * through slot_erasure_class when the attribute is read, not when the receipt is made.
 */
#include "python/memory/erasure_results.hpp"

#include "python/binding/build.hpp"
#include "python/memory/result_text.hpp"
#include "python/memory/results.hpp"

namespace viduvurar::python {
namespace {

using memory::AtomAttestation;
using memory::ErasureReceipt;
using memory::SlotErasure;

PyObject* py_bool(bool b) { return PyBool_FromLong(b); }

// ---- SlotErasure -----------------------------------------------------------------

PyObject* slot_slot(const SlotErasure& s) { return PyLong_FromUnsignedLong(s.slot); }
// Atom ids are signed 64-bit numbers and take the signed conversion; the two generations below are
// unsigned.
PyObject* slot_atom_id(const SlotErasure& s) { return PyLong_FromLongLong(s.atom_id); }
PyObject* slot_old_gen(const SlotErasure& s) { return PyLong_FromUnsignedLongLong(s.old_gen); }
PyObject* slot_new_gen(const SlotErasure& s) { return PyLong_FromUnsignedLongLong(s.new_gen); }
// The old generation is passed before the new one. The order matters because both have the same
// kind of value, so a swap would still compile and show the change backwards.
std::string slot_text(const SlotErasure& s) {
  return slot_erasure_repr(s.slot, s.atom_id, s.old_gen, s.new_gen);
}

// These names are the Python attribute names, so renaming a row changes the Python interface. The
// table has static storage and so outlives whatever reference the spec below keeps to it.
const GetterSpec kSlotGetters[] = {
    {.name = "slot", .get = record_getter<SlotErasure, slot_slot>},
    {.name = "atom_id", .get = record_getter<SlotErasure, slot_atom_id>},
    {.name = "old_gen", .get = record_getter<SlotErasure, slot_old_gen>},
    {.name = "new_gen", .get = record_getter<SlotErasure, slot_new_gen>},
};

const ClassSpec kSlotSpec = {
    .name = "SlotErasure",
    .doc = "One atom's key slot proven destroyed (Live -> Tombstone) by `Memory.forget`.",
    .repr = record_repr<SlotErasure, slot_text>,
    .getters = kSlotGetters,
};

// ---- ErasureReceipt ----------------------------------------------------------------

PyObject* receipt_crypto(const ErasureReceipt& r) { return py_bool(r.cryptographic_erasure); }
PyObject* receipt_rows(const ErasureReceipt& r) { return PyLong_FromUnsignedLongLong(r.rows_deleted); }
PyObject* receipt_erased(const ErasureReceipt& r) { return PyLong_FromUnsignedLongLong(r.erased_count); }
PyObject* receipt_skipped(const ErasureReceipt& r) { return ids_to_py_list(r.immutable_skipped); }
PyObject* receipt_algorithm(const ErasureReceipt& r) { return py_text(r.algorithm); }
PyObject* receipt_readback(const ErasureReceipt& r) { return py_bool(r.readback_confirmed); }
PyObject* receipt_caveat(const ErasureReceipt& r) { return py_text(r.scope_caveat); }
// Copies each SlotErasure into its own Python object, because the receipt is const here and must
// keep its items for the next read. The vector holds the new references until py_list_from_objects
// takes them over.
PyObject* receipt_slots(const ErasureReceipt& r) {
  std::vector<PyObject*> items;
  items.reserve(r.slots_erased.size());
  for (const SlotErasure& s : r.slots_erased) items.push_back(slot_erasure_class.wrap(s));
  return py_list_from_objects(std::move(items));
}
// Goes through unsigned long, which has 32 bits on Windows; a field that grows past that needs the
// unsigned long long form used for the counts.
PyObject* receipt_key_size(const ErasureReceipt& r) { return PyLong_FromUnsignedLong(r.wrapped_key_size); }
PyObject* receipt_fsync(const ErasureReceipt& r) { return py_bool(r.fsync); }
// Passes erased_count before rows_deleted, the reverse of the getter table's order. Keep the two
// apart, since both are counts and a swap would go unnoticed.
std::string receipt_text(const ErasureReceipt& r) {
  return erasure_receipt_repr(r.cryptographic_erasure, r.erased_count, r.rows_deleted);
}

const GetterSpec kReceiptGetters[] = {
    {.name = "cryptographic_erasure", .get = record_getter<ErasureReceipt, receipt_crypto>},
    {.name = "rows_deleted", .get = record_getter<ErasureReceipt, receipt_rows>},
    {.name = "erased_count", .get = record_getter<ErasureReceipt, receipt_erased>},
    {.name = "immutable_skipped", .get = record_getter<ErasureReceipt, receipt_skipped>},
    {.name = "algorithm", .get = record_getter<ErasureReceipt, receipt_algorithm>},
    {.name = "readback_confirmed", .get = record_getter<ErasureReceipt, receipt_readback>},
    {.name = "scope_caveat", .get = record_getter<ErasureReceipt, receipt_caveat>},
    {.name = "slots_erased",
     .get = record_getter<ErasureReceipt, receipt_slots>,
     .doc = "Per-atom proof of key destruction (slot Live -> Tombstone at a new gen)."},
    {.name = "wrapped_key_size", .get = record_getter<ErasureReceipt, receipt_key_size>},
    {.name = "fsync", .get = record_getter<ErasureReceipt, receipt_fsync>},
};

const ClassSpec kReceiptSpec = {
    .name = "ErasureReceipt",
    .doc = "Receipt from `Memory.forget`: what was (cryptographically) erased.",
    .repr = record_repr<ErasureReceipt, receipt_text>,
    .getters = kReceiptGetters,
};

// ---- AtomAttestation -----------------------------------------------------------------

PyObject* att_atom_id(const AtomAttestation& a) { return PyLong_FromLongLong(a.atom_id); }
// The repr below takes its text from the same verdict_name, so the attribute and the printed form
// agree.
PyObject* att_verdict(const AtomAttestation& a) { return py_text(memory::verdict_name(a.verdict)); }
PyObject* att_aad_bound(const AtomAttestation& a) { return py_bool(a.aad_bound); }
// Tests whether a slot is present, not its value: slot 0 is a real slot and gives the integer 0,
// while an atom without a slot gives None.
PyObject* att_key_slot(const AtomAttestation& a) {
  if (!a.key_slot) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(*a.key_slot);
}
PyObject* att_key_gen(const AtomAttestation& a) { return py_optional_u64(a.key_gen); }
std::string att_text(const AtomAttestation& a) {
  return attestation_repr(a.atom_id, memory::verdict_name(a.verdict));
}

const GetterSpec kAttestationGetters[] = {
    {.name = "atom_id", .get = record_getter<AtomAttestation, att_atom_id>},
    {.name = "verdict", .get = record_getter<AtomAttestation, att_verdict>},
    {.name = "aad_bound", .get = record_getter<AtomAttestation, att_aad_bound>},
    {.name = "key_slot", .get = record_getter<AtomAttestation, att_key_slot>},
    {.name = "key_gen", .get = record_getter<AtomAttestation, att_key_gen>},
};

const ClassSpec kAttestationSpec = {
    .name = "AtomAttestation",
    .doc = "One atom's integrity verdict from `Memory.verify`.",
    .repr = record_repr<AtomAttestation, att_text>,
    .getters = kAttestationGetters,
};

}  // namespace

// Defined after the specs they are built from, because namespace-scope objects within one source
// file are initialised from top to bottom.
PyClass<ErasureReceipt> erasure_receipt_class{kReceiptSpec};
PyClass<SlotErasure> slot_erasure_class{kSlotSpec};
PyClass<AtomAttestation> atom_attestation_class{kAttestationSpec};

// Empties the caller's receipt by moving it. Creates a Python object, so the interpreter lock must
// be held.
PyObject* erasure_receipt_to_py(ErasureReceipt&& receipt) {
  return erasure_receipt_class.wrap(std::move(receipt));
}

// Moves the attestations out one at a time and keeps their order, so item i of the list comes from
// element i of the vector. The caller must not read the vector's elements afterwards.
PyObject* attestations_to_py_list(std::vector<AtomAttestation>&& attestations) {
  std::vector<PyObject*> items;
  items.reserve(attestations.size());
  for (AtomAttestation& a : attestations) items.push_back(atom_attestation_class.wrap(std::move(a)));
  return py_list_from_objects(std::move(items));
}

}  // namespace viduvurar::python
