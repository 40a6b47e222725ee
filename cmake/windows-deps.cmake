# The libraries of the Windows build (cmake/windows-toolchain.cmake), under the target names the
# Linux build's cmake/deps.cmake gives them. Every one links statically. Which road each library
# takes, and why, is written at the top of scripts/windows-deps.
if(NOT FERROX_WINDOWS_PREFIXES)
  message(FATAL_ERROR "The Windows libraries are not built: run scripts/windows-deps")
endif()

# Static archives only (not the DLL import libraries beside them): nothing but the system's DLLs
# beside the program.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ZLIB_USE_STATIC_LIBS ON)

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL 3 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Snappy CONFIG REQUIRED)

# Header-only roads: the build machine's Boost and fmt headers are plain C++, but its include
# folder also holds glibc's, so only these two trees are exposed, through links in the build tree.
set(_headers ${CMAKE_BINARY_DIR}/_deps/host_headers)
file(MAKE_DIRECTORY ${_headers})
foreach(tree boost fmt)
  if(NOT EXISTS ${_headers}/${tree})
    file(CREATE_LINK /usr/include/${tree} ${_headers}/${tree} SYMBOLIC)
  endif()
endforeach()
add_library(ferrox_host_headers INTERFACE)
target_include_directories(ferrox_host_headers SYSTEM INTERFACE ${_headers})
add_library(Boost::headers ALIAS ferrox_host_headers)
# Boost.JSON and Boost.URL come from their single-source headers (cmake/windows_boost.cpp).
add_library(ferrox_boost_sources STATIC ${CMAKE_CURRENT_LIST_DIR}/windows_boost.cpp)
target_link_libraries(ferrox_boost_sources PUBLIC ferrox_host_headers)
add_library(Boost::json ALIAS ferrox_boost_sources)
add_library(Boost::url ALIAS ferrox_boost_sources)
add_library(ferrox_fmt_headers INTERFACE)
target_link_libraries(ferrox_fmt_headers INTERFACE ferrox_host_headers)
target_compile_definitions(ferrox_fmt_headers INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS ferrox_fmt_headers)

# pkg-config's static flags (Libs.private too), as an imported target named like Linux's. The
# programs link with -static, so each -l finds the archive, never a DLL's import library.
function(ferrox_static_module name module)
  pkg_check_modules(${name} REQUIRED ${module})
  add_library(PkgConfig::${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(PkgConfig::${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${name}_STATIC_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${${name}_STATIC_CFLAGS_OTHER}"
    INTERFACE_LINK_LIBRARIES "${${name}_STATIC_LDFLAGS}")
endfunction()
ferrox_static_module(SODIUM libsodium)
ferrox_static_module(PCRE2 libpcre2-8)
ferrox_static_module(NGHTTP2 libnghttp2)
ferrox_static_module(ZSTD libzstd)
ferrox_static_module(BROTLIDEC libbrotlidec)
# RE2's CMake build installs a package file, not a pkg-config one.
find_package(re2 CONFIG REQUIRED)
add_library(PkgConfig::RE2 INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES re2::re2)
ferrox_static_module(MAXMINDDB libmaxminddb)
ferrox_static_module(GCRYPT libgcrypt)
ferrox_static_module(PSL libpsl)
ferrox_static_module(LIBSSH libssh)
ferrox_static_module(LWIP lwip)
# The static forms of these libraries ask their users to say so (they default to DLL imports).
target_compile_definitions(PkgConfig::SODIUM INTERFACE SODIUM_STATIC)
target_compile_definitions(PkgConfig::PCRE2 INTERFACE PCRE2_STATIC)
target_compile_definitions(PkgConfig::NGHTTP2 INTERFACE NGHTTP2_STATICLIB)
target_compile_definitions(PkgConfig::PSL INTERFACE PSL_STATIC)
target_compile_definitions(PkgConfig::LIBSSH INTERFACE LIBSSH_STATIC)
# libssh's package file names none of the libraries beneath it: a static link needs them after it
# (as files: the targets, met earlier on the link line, would not be named again).
set_property(TARGET PkgConfig::LIBSSH APPEND PROPERTY INTERFACE_LINK_LIBRARIES
  ${OPENSSL_CRYPTO_LIBRARY} ${ZLIB_LIBRARY_RELEASE})
# lwIP's include folder shadows system header names: only the stack's own sources get it
# (CMakeLists.txt), as on Linux.
list(GET LWIP_STATIC_INCLUDE_DIRS 0 LWIP_INCLUDEDIR)
set_property(TARGET PkgConfig::LWIP PROPERTY INTERFACE_INCLUDE_DIRECTORIES "")

add_library(ferrox_deps INTERFACE)
target_link_libraries(ferrox_deps INTERFACE
  Boost::headers Boost::json Boost::url
  OpenSSL::SSL OpenSSL::Crypto fmt::fmt yaml-cpp SQLite::SQLite3 ZLIB::ZLIB
  PkgConfig::SODIUM PkgConfig::PCRE2 PkgConfig::NGHTTP2 PkgConfig::ZSTD PkgConfig::BROTLIDEC PkgConfig::RE2 PkgConfig::MAXMINDDB
  PkgConfig::GCRYPT PkgConfig::PSL PkgConfig::LIBSSH PkgConfig::LWIP
  Snappy::snappy
  Threads::Threads ws2_32 mswsock iphlpapi crypt32 bcrypt)
# Asio's socket headers need the Windows version they target (Windows 10).
target_compile_definitions(ferrox_deps INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX NOGDI)
target_compile_options(ferrox_deps INTERFACE
  "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/windows_prelude.hpp>")

# GoogleTest from Debian's source package, built for the target (tests/CMakeLists.txt finds it
# through the package file written here).
if(FERROX_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  # It names its targets GTest::gtest, GTest::gmock … itself.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL)
  file(WRITE ${CMAKE_BINARY_DIR}/_deps/gtest_package/GTestConfig.cmake
    "# GoogleTest is built in this tree (cmake/windows-deps.cmake).\n")
  set(GTest_DIR ${CMAKE_BINARY_DIR}/_deps/gtest_package CACHE PATH "" FORCE)
endif()
