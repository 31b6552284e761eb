/*
 * Exposes a prompt library to Python: overrides can be set one by one, resolved to text, or loaded
 * in bulk from a memory region. `set` works under an exclusive borrow of the object and `resolve`
 * under a shared one, while `from_region` needs no instance and wraps a newly loaded library.
 * Prompt ids arrive as text and go through `parse_id`, so `set` and `resolve` refuse an unknown
 * name in the same way.
 */
#include "python/agent/prompt_library_class.hpp"

#include "agent/graph/memory_graph_store.hpp"
#include "python/agent/memory_arg.hpp"
#include "python/binding/args.hpp"
#include "python/binding/build.hpp"
#include "python/binding/call.hpp"
#include "python/binding/members.hpp"

namespace viduvurar::python {
namespace {

// Turns the engine's parse error into a ValueError with the same message; `out` is written only on
// success.
bool parse_id(std::string_view text, agent::PromptId& out) {
  auto id = agent::parse_prompt_id(text);
  if (!id.ok()) {
    PyErr_SetString(PyExc_ValueError, id.error().c_str());
    return false;
  }
  out = id.value();
  return true;
}

constexpr Param kSetParams[] = {{"id", true}, {"version", true}, {"text", true}};
const Signature kSetSig{"PromptLibrary.set", kSetParams};

PyObject* library_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!parse_args(kSetSig, args, nargs, kwnames, a)) return nullptr;
  return with_exclusive<PyPromptLibrary>(self, [&](PyPromptLibrary& p) -> PyObject* {
    std::string_view id_text;
    std::uint32_t version = 0;
    std::string text;
    agent::PromptId id{};
    // All conversions finish before the library is touched, so a refused call changes nothing. The
    // id is converted to text first but parsed last: with both an unknown id and a `text` of the
    // wrong type, the error concerns `text`.
    if (!convert_arg("id", a[0], id_text, extract_text_view) || !convert_arg("version", a[1], version, extract_u32) ||
        !convert_arg("text", a[2], text, extract_text) || !parse_id(id_text, id)) {
      return nullptr;
    }
    p.library.set(id, version, std::move(text));
    Py_RETURN_NONE;
  });
}

constexpr Param kResolveParams[] = {{"id", true}};
const Signature kResolveSig{"PromptLibrary.resolve", kResolveParams};

PyObject* library_resolve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kResolveSig, args, nargs, kwnames, a)) return nullptr;
  return with_shared<PyPromptLibrary>(self, [&](PyPromptLibrary& p) -> PyObject* {
    std::string_view id_text;
    agent::PromptId id{};
    if (!convert_arg("id", a[0], id_text, extract_text_view) || !parse_id(id_text, id)) return nullptr;
    return py_text(p.library.resolve(id).text);
  });
}

constexpr Param kFromRegionParams[] = {{"memory", true}, {"region", true}};
const Signature kFromRegionSig{"PromptLibrary.from_region", kFromRegionParams};

PyObject* library_from_region(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!parse_args(kFromRegionSig, args, nargs, kwnames, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::shared_ptr<memory::MemoryEngine> engine;
    std::string region;
    if (!memory_engine_arg("memory", a[0], engine) || !convert_arg("region", a[1], region, extract_text)) {
      return nullptr;
    }
    // The arguments are already C++ values at this point, so the load runs without the interpreter
    // lock and touches no Python object. The store takes over both values by move; neither
    // `engine` nor `region` may be used afterwards.
    auto library = run_without_gil([&] {
      agent::MemoryGraphStore store(std::move(engine), std::move(region));
      return agent::load_prompt_library(store);
    });
    // Raised only here, after the lock is held again, because setting a Python exception requires
    // it.
    if (!library.ok()) return raise(raise_kind(library.error().error_kind(), library.error().display()));
    return prompt_library_class.wrap(PyPromptLibrary{std::move(library).value()});
  });
}

PyObject* library_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The empty parameter list makes any argument an error, and with no slots to fill the output
  // array can be nullptr.
  if (!parse_tuple_args(Signature{"PromptLibrary", {}}, args, kwargs, nullptr)) return nullptr;
  return guarded([&] { return new_instance<PyPromptLibrary>(type); });
}

const MethodSpec kPromptLibraryMethods[] = {
    {.name = "set",
     .fn = library_set,
     .params = kSetParams,
     .doc = "Override a prompt. `id`: planner|execute|reflect|constraint_critic|\nacceptance_critic|proposer. `version` "
            "should not regress the shipped default."},
    {.name = "resolve",
     .fn = library_resolve,
     .params = kResolveParams,
     .doc = "The resolved prompt text for an id (override or shipped default)."},
    {.name = "from_region",
     .fn = library_from_region,
     .params = kFromRegionParams,
     .doc = "Load prompt overrides from `prompt`-kind atoms in `region` of `memory`\n(payload `{name, version}`); "
            "unknown names ignored, highest version wins.",
     .is_static = true},
};

const ClassSpec kPromptLibrarySpec = {
    .name = "PromptLibrary",
    .doc = "Versioned overrides for the loop's LLM prompts; unset ids use the shipped defaults.",
    .constructor = library_new,
    .methods = kPromptLibraryMethods,
};

}  // namespace

PyClass<PyPromptLibrary> prompt_library_class{kPromptLibrarySpec};

}  // namespace viduvurar::python
