option(FERROX_WERROR "Treat warnings as errors" OFF)
set(FERROX_LINKER "" CACHE STRING "The linker to use (-fuse-ld=), empty for the compiler's default")

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(FERROX_WERROR)
  add_compile_options(-Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-fpch-preprocess)
  # g++ 12's optimiser reports hundreds of false warnings in third-party code: the frames of Asio's
  # awaitables come from its recycling allocator and go back through the matching delete
  # (-Wmismatched-new-delete), and std::function's small-object storage looks uninitialised once
  # inlined (-Wmaybe-uninitialized). They surface at our call sites, after inlining, where no
  # system-header or pragma scope reaches, so they are off for g++ as a whole; clang, which CI
  # builds with, still checks our code with its own front-end forms of both.
  add_compile_options(-Wno-mismatched-new-delete -Wno-maybe-uninitialized)
endif()
if(FERROX_LINKER)
  add_link_options(-fuse-ld=${FERROX_LINKER})
endif()

# Asio keeps coroutine frames and handler memory in a small per-thread cache; the relay path
# relies on it to allocate nothing per chunk. Its services and executors are told apart by static
# ids rather than type_info: every socket's construction looks its service up in a list, and
# unequal type_infos compare by their names.
add_compile_definitions(
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16
  BOOST_ASIO_NO_TYPEID
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)

if(FERROX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(FERROX_ASAN=1)
endif()
if(FERROX_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
  add_compile_definitions(FERROX_TSAN=1)
endif()
if(FERROX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(FERROX_ASAN=1 FERROX_FUZZING=1)
endif()

# The engine's binary laid out for a small resident set (the release preset; sources built with
# -ffunction-sections -fdata-sections, linked by lld): unreferenced sections dropped, functions whose
# address nobody compares folded when identical, and the functions the engine runs from its start
# to rest placed first, together, in the order the build traces. Start-up otherwise touches code all
# over the binary, and every page fault maps the neighbouring pages too (at rest: 7.5 MB resident
# with the order, 15.8 MB without). The order is written at build time from the very sources it
# lays out: `core-unordered`, the same program linked without it, runs under callgrind through the
# front end (scripts/startup-order), so no hand-kept list drifts from the code. Without valgrind
# the link keeps the source order and says so. Some C libraries come from static archives
# (cmake/deps.cmake).
option(FERROX_LEAN_LINK "Link core for a small resident set (lld)" OFF)
if(FERROX_LEAN_LINK AND NOT FERROX_LINKER STREQUAL "lld")
  message(FATAL_ERROR "FERROX_LEAN_LINK needs FERROX_LINKER=lld")
endif()

find_program(FERROX_LLD_RELR ld.lld-19)
find_program(FERROX_VALGRIND valgrind)

# ferrox_lean_link(<target> [ORDER <file>]): the link above for one executable; with ORDER, its
# functions laid out in that file's order.
function(ferrox_lean_link target)
  if(NOT FERROX_LEAN_LINK)
    return()
  endif()
  cmake_parse_arguments(arg "" "ORDER" "" ${ARGN})
  target_link_options(${target} PRIVATE -Wl,--gc-sections -Wl,--icf=safe)
  if(arg_ORDER)
    # The trace names copies this link folds or drops (identical code, unused sections, symbols of
    # shared libraries): lld would warn of each, though the order matches the code.
    target_link_options(${target} PRIVATE -Wl,--symbol-ordering-file=${arg_ORDER} -Wl,--no-warn-symbol-ordering)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${arg_ORDER})
  endif()
  # No shared C++ library is left on the link (cmake/deps.cmake): the C++ runtime comes static, and
  # shared objects nothing calls any more (fmt's) are not kept. Benchmarks that link Google
  # Benchmark's shared library keep the shared runtime.
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed)
  # Relative relocations packed (DT_RELR, read by glibc 2.36): a few KB to apply at start instead
  # of 1.2 MB. lld 16 writes the table but not the version glibc requires beside it; lld 19 does.
  if(FERROX_LLD_RELR)
    target_link_options(${target} PRIVATE --ld-path=${FERROX_LLD_RELR} -Wl,-z,pack-relative-relocs)
  endif()
endfunction()
