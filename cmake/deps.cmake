find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS json url)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(MAXMINDDB REQUIRED IMPORTED_TARGET libmaxminddb)
pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
# lwIP's include folder shadows system header names: only the stack's own source gets it.
include(${CMAKE_CURRENT_LIST_DIR}/lwip/lwip.cmake)
find_package(Snappy CONFIG REQUIRED)

add_library(ferrox_deps INTERFACE)
target_link_libraries(ferrox_deps INTERFACE
  Boost::headers Boost::json Boost::url
  OpenSSL::SSL OpenSSL::Crypto fmt::fmt yaml-cpp SQLite::SQLite3 ZLIB::ZLIB
  PkgConfig::SODIUM PkgConfig::PCRE2 PkgConfig::NGHTTP2 PkgConfig::ZSTD PkgConfig::BROTLIDEC PkgConfig::RE2 PkgConfig::MAXMINDDB
  PkgConfig::GCRYPT PkgConfig::PSL
  PkgConfig::LIBSSH
  ferrox_lwip
  Snappy::snappy
  Threads::Threads)

include(${CMAKE_CURRENT_LIST_DIR}/ngtcp2.cmake)
target_link_libraries(ferrox_deps INTERFACE ferrox_ngtcp2)

# GSSAPI and p11-kit bound on first use (cmake/lazy/library.hpp): the release link takes these
# definitions in place of the shared libraries; the tests link them to check them against the real ones.
pkg_check_modules(GSSAPI REQUIRED krb5-gssapi)
pkg_check_modules(P11KIT REQUIRED p11-kit-1)
add_library(ferrox_lazy OBJECT ${CMAKE_CURRENT_LIST_DIR}/lazy/gssapi.cpp ${CMAKE_CURRENT_LIST_DIR}/lazy/p11_kit.cpp)
target_include_directories(ferrox_lazy SYSTEM PUBLIC ${GSSAPI_INCLUDE_DIRS} ${P11KIT_INCLUDE_DIRS})
target_include_directories(ferrox_lazy PUBLIC ${CMAKE_CURRENT_LIST_DIR}/lazy)
target_link_libraries(ferrox_lazy INTERFACE ${CMAKE_DL_LIBS})

# The release link (FERROX_LEAN_LINK, cmake/flags.cmake) takes every library Debian ships a static
# archive of from that archive (`core` the C++ runtime too): only the members the engine references
# come in, the ones start-up runs are packed with our own start-up code, and no shared object is
# mapped, relocated and initialised for them (each costs from 40 KB to 1.5 MB resident at rest:
# libcrypto, libstdc++, GnuTLS). The compile side stays as it
# is; only what the targets link changes. fmt has no archive: its compiled part comes from cmake/fmt_library.cpp.
# libssh's GSSAPI (with Kerberos: seven libraries, shared only) and GnuTLS's p11-kit (with libffi, no
# archive) serve features the engine does not use at rest: the lazy layer above stands in for them
# and opens each on its first call. Left shared: glibc and libunistring (no archives; idn2 and
# libpsl read libunistring's category tables and normalisation forms: data, which no binding on
# first call can stand in for). lwIP is our own static build (cmake/lwip/lwip.cmake).
if(FERROX_LEAN_LINK)
  set(_lib /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
  # ferrox_use_archive(<imported target> <archive name> [<what it needs>...])
  function(ferrox_use_archive target name)
    find_library(FERROX_ARCHIVE_${name} lib${name}.a REQUIRED)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${FERROX_ARCHIVE_${name}};${ARGN}")
      return()
    endif()
    get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${FERROX_ARCHIVE_${name}})
    foreach(config IN LISTS configs)
      set_target_properties(${target} PROPERTIES IMPORTED_LOCATION_${config} ${FERROX_ARCHIVE_${name}})
    endforeach()
    if(ARGN)
      set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
    endif()
  endfunction()
  foreach(lib tasn1 nettle hogweed gmp idn2 gpg-error brotlicommon)
    find_library(FERROX_ARCHIVE_${lib} lib${lib}.a REQUIRED)
  endforeach()
  find_library(FERROX_UNISTRING NAMES unistring libunistring.so.2 REQUIRED)

  ferrox_use_archive(Boost::json boost_json Boost::container)
  ferrox_use_archive(Boost::container boost_container)
  ferrox_use_archive(Boost::url boost_url)
  ferrox_use_archive(OpenSSL::Crypto crypto)
  ferrox_use_archive(OpenSSL::SSL ssl OpenSSL::Crypto)
  ferrox_use_archive(yaml-cpp yaml-cpp)
  ferrox_use_archive(SQLite::SQLite3 sqlite3)
  ferrox_use_archive(ZLIB::ZLIB z)
  ferrox_use_archive(Snappy::snappy snappy)
  ferrox_use_archive(PkgConfig::SODIUM sodium)
  ferrox_use_archive(PkgConfig::PCRE2 pcre2-8)
  ferrox_use_archive(PkgConfig::NGHTTP2 nghttp2)
  ferrox_use_archive(PkgConfig::ZSTD zstd)
  ferrox_use_archive(PkgConfig::BROTLIDEC brotlidec ${FERROX_ARCHIVE_brotlicommon})
  ferrox_use_archive(PkgConfig::RE2 re2 Threads::Threads)
  ferrox_use_archive(PkgConfig::MAXMINDDB maxminddb)
  ferrox_use_archive(PkgConfig::GCRYPT gcrypt ${FERROX_ARCHIVE_gpg-error})
  ferrox_use_archive(PkgConfig::PSL psl ${FERROX_ARCHIVE_idn2} ${FERROX_UNISTRING})
  ferrox_use_archive(PkgConfig::LIBSSH ssh OpenSSL::Crypto ZLIB::ZLIB)
  ferrox_use_archive(PkgConfig::GNUTLS gnutls ${FERROX_ARCHIVE_tasn1} ${FERROX_ARCHIVE_hogweed}
    ${FERROX_ARCHIVE_nettle} ${FERROX_ARCHIVE_gmp} ${FERROX_ARCHIVE_idn2} ${FERROX_UNISTRING})
  ferrox_use_archive(PkgConfig::NGHTTP3 nghttp3)

  # fmt's compiled part; the shared library stays on the link line, unused, and `core`'s link drops
  # it (--as-needed, with the C++ runtime taken static: ferrox_lean_link in cmake/flags.cmake).
  add_library(ferrox_fmt OBJECT ${CMAKE_CURRENT_LIST_DIR}/fmt_library.cpp)
  target_link_libraries(ferrox_fmt PRIVATE fmt::fmt)
  target_link_libraries(ferrox_deps INTERFACE $<TARGET_OBJECTS:ferrox_fmt>)

  target_link_libraries(ferrox_deps INTERFACE $<TARGET_OBJECTS:ferrox_lazy> ${CMAKE_DL_LIBS})
endif()
