# Compile cost of the tree: precompiled headers and unity builds, for the
# builds that compile everything once (CI, a fresh clone's `CI=true make test`).
#
# Precompiled headers (VIDUVURAR_PCH): the standard and third-party headers
# that most sources include (and GoogleTest for the test binaries) are parsed
# once per target instead of once per object. The project's own headers join
# them only under VIDUVURAR_PCH_PROJECT (below): without it an edit of a
# project header still recompiles just the objects that include it. ccache
# keeps working with them: CMake includes the header with -include, and the
# launcher of cmake/Ccache.cmake sets the pch_defines and
# time_macros sloppiness that ccache needs to cache both the precompiled header
# and its users.
#
# Unity builds compile batches of sources as one translation unit, so that the
# headers and the inline and template code they share are compiled once per
# batch. A batch recompiles whole when one of its files changes, which costs an
# edit-compile loop:
#   VIDUVURAR_UNITY_TESTS   the GoogleTest binaries;
#   VIDUVURAR_UNITY_ENGINE  the engine library;
#   VIDUVURAR_UNITY_MODULE  the extension module and its two libraries (their
#                           class files name their method, getter and class
#                           tables after the class, kDatabaseSpec and the like,
#                           so that two of them share a batch).
# The GoogleTest binaries' own sources compile at a lower optimisation level
# (VIDUVURAR_TEST_OPTIMISATION, -O1 with CI set): the engine library they
# link keeps its flags, so the code under test is the code that ships; only
# the test bodies, fixtures and GoogleTest's templates are optimised less,
# which takes about 0.6 of the compile CPU of -O3.
# These options default to on when the environment variable CI is set at
# configure time and to off (the optimisation flag empty) otherwise, so a
# developer's tree compiles one source per object with the build type's flags
# as before. Sources with compile options of their own (the fixed-rounding
# kernels) stay out of the batches: CMake compiles them alone.
# They also skip the precompiled header (SKIP_PRECOMPILE_HEADERS in
# src/CMakeLists.txt): GCC applies the optimisation options a precompiled
# header was built with to the code that follows it, which turned their
# -ffp-contract=off back into fused multiply-adds.
# The unity files name their sources by relative paths, so a clone in another
# folder hits the same ccache entries. Within a batch, file-local names of two
# sources must differ.
#
# GCC 12's flow-based warnings (-Wmaybe-uninitialized, -Warray-bounds,
# -Wstringop-overflow) depend on how far it inlines, which a batch or a
# precompiled header changes: they then report std::string, std::vector and
# std::variant internals that no source shows when compiled alone and without
# the precompiled header (a test source compiled both ways gave 0 and 1). The
# targets built that way leave those three out; the one-source-per-object
# build of a developer's tree keeps them, so a real finding still shows there.
if(DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "" AND NOT "$ENV{CI}" MATCHES "^(0|false|FALSE|no|NO)$")
  set(_vidu_fast_build_default ON)
else()
  set(_vidu_fast_build_default OFF)
endif()
option(VIDUVURAR_PCH "Precompile the standard, third-party and GoogleTest headers" ${_vidu_fast_build_default})
option(VIDUVURAR_UNITY_ENGINE "Unity build of the engine" ${_vidu_fast_build_default})
option(VIDUVURAR_UNITY_TESTS "Unity build of the GoogleTest binaries" ${_vidu_fast_build_default})
option(VIDUVURAR_UNITY_MODULE "Unity build of the extension module's sources" ${_vidu_fast_build_default})
set(VIDUVURAR_UNITY_BATCH 32 CACHE STRING "Sources per unity batch")
# Batches of 32 sources for the module, of 64 for the engine and the GoogleTest
# binaries: two batches merged into one took 0.72 to 0.85 of their CPU time
# at -O1 (the value, catalog and plan headers, GoogleTest's and their
# templates are parsed and instantiated once instead of twice); two engine
# batches of 32 merged into one of 64 took 0.83 and 0.85; test_storage,
# test_memory and test_sql in 5 batches of 64 took 0.92 of their 9 of 32.
set(VIDUVURAR_UNITY_ENGINE_BATCH 64 CACHE STRING "Sources per unity batch of the engine library")
set(VIDUVURAR_UNITY_TEST_BATCH 64 CACHE STRING "Sources per unity batch of the GoogleTest binaries")
# A build that compiles everything once optimises at -O1 (the tests' own
# sources, the engine and the module); empty keeps the build type's flags.
if(_vidu_fast_build_default)
  set(_vidu_opt_default "-O1")
else()
  set(_vidu_opt_default "")
endif()
set(VIDUVURAR_TEST_OPTIMISATION "${_vidu_opt_default}" CACHE STRING
    "Optimisation flag of the GoogleTest binaries' own sources (empty: the build type's)")
set(VIDUVURAR_ENGINE_OPTIMISATION "${_vidu_opt_default}" CACHE STRING
    "Optimisation flag of the engine and the extension module (empty: the build type's)")

# The linker of the builds that link everything once: GNU gold where it is
# installed (binutils ships it) links an executable over the engine's archive
# in about half the CPU time of the default ld.bfd; empty keeps the compiler's
# default.
set(_vidu_linker_default "")
if(_vidu_fast_build_default AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  find_program(VIDUVURAR_GOLD_LINKER ld.gold)
  if(VIDUVURAR_GOLD_LINKER)
    set(_vidu_linker_default "gold")
  endif()
endif()
set(VIDUVURAR_LINKER "${_vidu_linker_default}" CACHE STRING "Linker for -fuse-ld= (empty: the compiler's default)")
if(NOT VIDUVURAR_LINKER STREQUAL "")
  add_link_options(-fuse-ld=${VIDUVURAR_LINKER})
endif()

# The flow-based warnings that batches and precompiled headers make unreliable.
function(_viduvurar_batched_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized -Wno-array-bounds -Wno-stringop-overflow)
  endif()
endfunction()

# The headers most of the engine's sources include (counted over src/).
set(VIDUVURAR_PCH_HEADERS
  <algorithm> <array> <atomic> <charconv> <cmath> <cstddef> <cstdint> <cstring>
  <functional> <limits> <memory> <mutex> <optional> <span> <string> <string_view>
  <unordered_map> <unordered_set> <utility> <variant> <vector> <fmt/format.h>)

# The project's own headers that most of the SQL side's sources reach, for the
# precompiled headers of the engine library and the GoogleTest binaries when
# VIDUVURAR_PCH_PROJECT is on (with CI set): each unity batch of SQL sources
# parsed them anew, 0.8 to 0.9 of a batch's compile time with them
# precompiled. A storage batch gains nothing and loses nothing (loading the
# header costs about what it saves), and a lone source that needs few of them
# pays for loading it, so the extension module's sources keep the standard
# headers only. An edit of one of these headers rebuilds the target's header
# and then every object of the target, so the developer build leaves them out.
option(VIDUVURAR_PCH_PROJECT "Precompile the project's most included headers too" ${_vidu_fast_build_default})
set(VIDUVURAR_PCH_ENGINE_HEADERS
  [["sql/types/value.hpp"]] [["sql/tree/tree.hpp"]] [["sql/eval/evaluator.hpp"]] [["sql/catalog/catalog.hpp"]]
  [["sql/plan/decode_plans.hpp"]] [["sql/exec/projection.hpp"]] [["sql/exec/query_result.hpp"]]
  [["storage/txn/write_txn.hpp"]] [["storage/db/database.hpp"]])
set(VIDUVURAR_PCH_TEST_HEADERS ${VIDUVURAR_PCH_ENGINE_HEADERS} [["sql/connection/connection.hpp"]])

# Precompiled headers of an engine-side target; the arguments after the target
# are project headers that go in too when VIDUVURAR_PCH_PROJECT is on.
function(viduvurar_pch target)
  if(VIDUVURAR_PCH)
    set(_project)
    if(VIDUVURAR_PCH_PROJECT)
      set(_project ${ARGN})
    endif()
    target_precompile_headers(${target} PRIVATE ${VIDUVURAR_PCH_HEADERS} ${_project})
    _viduvurar_batched_warnings(${target})
  endif()
endfunction()

# Precompiled headers of a program of the test tree: the first target given
# holds the header (the standard and fmt headers, GoogleTest and, with
# VIDUVURAR_PCH_PROJECT, the project's headers of VIDUVURAR_PCH_TEST_HEADERS),
# the others reuse it, as they are compiled with the same flags. A target that
# reuses it waits for the holder to be wholly built, so tests/CMakeLists.txt
# makes the holder an object library that needs nothing else.
function(viduvurar_test_pch target)
  if(NOT VIDUVURAR_PCH)
    return()
  endif()
  _viduvurar_batched_warnings(${target})
  get_property(_holder GLOBAL PROPERTY VIDUVURAR_TEST_PCH_HOLDER)
  if(_holder)
    target_precompile_headers(${target} REUSE_FROM ${_holder})
  else()
    set(_project)
    if(VIDUVURAR_PCH_PROJECT)
      set(_project ${VIDUVURAR_PCH_TEST_HEADERS})
    endif()
    target_precompile_headers(${target} PRIVATE ${VIDUVURAR_PCH_HEADERS} <gtest/gtest.h> ${_project})
    set_property(GLOBAL PROPERTY VIDUVURAR_TEST_PCH_HOLDER ${target})
  endif()
endfunction()

# The optimisation level of a GoogleTest binary's own sources. It comes after
# the build type's flags on the command line, so its -O wins; the precompiled
# header of the test binaries is built by one of them, with the same flag.
function(viduvurar_test_optimisation target)
  if(NOT VIDUVURAR_TEST_OPTIMISATION STREQUAL "")
    target_compile_options(${target} PRIVATE ${VIDUVURAR_TEST_OPTIMISATION})
  endif()
endfunction()

# The optimisation level of the engine library and the extension module's
# sources, after the build type's flags so that its -O wins (their precompiled
# headers are built by the same targets, so with the same flag).
function(viduvurar_engine_optimisation target)
  if(NOT VIDUVURAR_ENGINE_OPTIMISATION STREQUAL "")
    target_compile_options(${target} PRIVATE ${VIDUVURAR_ENGINE_OPTIMISATION})
  endif()
endfunction()

# A unity build of a target, when the option named by `option` is on, in
# batches of VIDUVURAR_UNITY_BATCH sources or of the size given after it.
function(viduvurar_unity target option)
  set(_batch ${VIDUVURAR_UNITY_BATCH})
  if(ARGC GREATER 2)
    set(_batch ${ARGV2})
  endif()
  if(${option})
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${_batch}
                          UNITY_BUILD_RELOCATABLE ON)
    _viduvurar_batched_warnings(${target})
  endif()
endfunction()
