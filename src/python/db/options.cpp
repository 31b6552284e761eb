/*
 * Turns the keyword arguments of a Python DatabaseOptions call into a storage::DatabaseOptions.
 * Arguments pass through three stages: parse_tuple_args sorts them into slots, the extractors
 * check their Python types, and storage::DatabaseOptions::from_text judges the values together.
 * Only a set that passes all three is wrapped in a new instance, so a constructed object holds
 * options that were already accepted.
 */
#include "python/db/options.hpp"

#include <optional>
#include <string>

#include "python/binding/args.hpp"

namespace viduvurar::python {
namespace {

// The position in this table is the index into `a` in options_new, so a new or moved option needs
// the array size and the indexes there changed too.
constexpr Param kOptionsParams[] = {
    {"secure_delete", false, true, "False"}, {"cache_size", false, true},
    {"sync_mode", false, true},              {"kdf", false, true},
    {"pbkdf2_iterations", false, true},      {"argon2_profile", false, true},
};
const Signature kOptionsSig{"DatabaseOptions", kOptionsParams};

PyObject* options_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[6];
  if (!parse_tuple_args(kOptionsSig, args, kwargs, a)) return nullptr;
  bool secure_delete = false;
  std::optional<std::uint64_t> cache_size;
  std::optional<std::string> sync_mode, kdf, argon2_profile;
  std::optional<std::uint32_t> iterations;
  // secure_delete is a plain bool, so its slot is tested for null here and an omitted argument
  // keeps false. The others stay empty optionals, which lets from_text tell "not given" from a
  // given value.
  if ((a[0] != nullptr && !convert_arg("secure_delete", a[0], secure_delete, extract_bool)) ||
      !convert_optional_arg("cache_size", a[1], cache_size, extract_u64) ||
      !convert_optional_arg("sync_mode", a[2], sync_mode, extract_text) ||
      !convert_optional_arg("kdf", a[3], kdf, extract_text) ||
      !convert_optional_arg("pbkdf2_iterations", a[4], iterations, extract_u32) ||
      !convert_optional_arg("argon2_profile", a[5], argon2_profile, extract_text)) {
    return nullptr;
  }
  // Takes the string by reference because the view borrows its characters; a by-value parameter
  // would leave the view dangling on return.
  auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
  };
  auto parsed = storage::DatabaseOptions::from_text(secure_delete, cache_size, view(sync_mode), view(kdf), iterations,
                                                    view(argon2_profile));
  if (!parsed.ok()) {
    PyErr_SetString(PyExc_ValueError, parsed.error().message.c_str());
    return nullptr;
  }
  return guarded([&] { return new_instance<PyDatabaseOptions>(type, PyDatabaseOptions{parsed.value()}); });
}

const ClassSpec kOptionsSpec = {
    .name = "DatabaseOptions",
    .doc = "Create-time security/durability knobs for [`connect`] (all optional).",
    .constructor = options_new,
    .constructor_params = kOptionsParams,
};

}  // namespace

PyClass<PyDatabaseOptions> database_options_class{kOptionsSpec};

}  // namespace viduvurar::python
