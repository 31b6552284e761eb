// The memory classes of the module, added in their fixed order.
#pragma once

#include <Python.h>

namespace viduvurar::python {

// Adds Memory, RecallOptions, MockEmbedder, AtomHit, RememberOutcome,
// MemoryMaintenance, MemoryRegionInfo, MemoryRegionInventory,
// EvictionPolicy, ErasureReceipt, ReembedReport, RegionIdentity,
// SlotErasure, AtomAttestation and MockReranker; -1 with the error set.
int add_memory_classes(PyObject* module);

}  // namespace viduvurar::python
