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
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(MAXMINDDB REQUIRED IMPORTED_TARGET libmaxminddb)
pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
# lwIP's include folder shadows system header names: only the stack's own source gets it.
pkg_check_modules(LWIP REQUIRED lwip)
find_package(Snappy CONFIG REQUIRED)

add_library(ferrox_deps INTERFACE)
target_link_libraries(ferrox_deps INTERFACE
  Boost::headers Boost::json Boost::url
  OpenSSL::SSL OpenSSL::Crypto fmt::fmt yaml-cpp SQLite::SQLite3 ZLIB::ZLIB
  PkgConfig::SODIUM PkgConfig::PCRE2 PkgConfig::NGHTTP2 PkgConfig::ZSTD PkgConfig::RE2 PkgConfig::MAXMINDDB
  PkgConfig::GCRYPT PkgConfig::ARCHIVE PkgConfig::PSL
  PkgConfig::LIBSSH
  ${LWIP_LINK_LIBRARIES}
  Snappy::snappy
  Threads::Threads)

include(${CMAKE_CURRENT_LIST_DIR}/ngtcp2.cmake)
target_link_libraries(ferrox_deps INTERFACE ferrox_ngtcp2)

# The release link (FERROX_LEAN_LINK, cmake/flags.cmake) takes the C libraries that only parts of the
# engine call from their static archives: only the members the engine references come in, the ones
# start-up runs are packed with our own start-up code, and the shared objects are not loaded at all
# (libarchive's bring libxml2 and ICU, OpenSSL's is 1.5 MB resident once initialised). What the
# archives need in turn stays shared, kept only when a member that came in calls it.
if(FERROX_LEAN_LINK)
  foreach(lib ssl crypto sqlite3 archive ssh)
    find_library(FERROX_STATIC_${lib} lib${lib}.a REQUIRED)
  endforeach()
  set_target_properties(OpenSSL::SSL PROPERTIES IMPORTED_LOCATION ${FERROX_STATIC_ssl})
  set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION ${FERROX_STATIC_crypto})
  set_target_properties(SQLite::SQLite3 PROPERTIES IMPORTED_LOCATION ${FERROX_STATIC_sqlite3})
  # libssh's key exchange can use Kerberos; only the runtime library is installed, not its -dev link.
  find_library(FERROX_GSSAPI NAMES gssapi_krb5 libgssapi_krb5.so.2 REQUIRED)
  set_target_properties(PkgConfig::ARCHIVE PROPERTIES INTERFACE_LINK_LIBRARIES
    "${FERROX_STATIC_archive};-Wl,--push-state,--as-needed;-llzma;-lbz2;-lnettle;-lzstd;-lz;-Wl,--pop-state")
  set_target_properties(PkgConfig::LIBSSH PROPERTIES INTERFACE_LINK_LIBRARIES
    "${FERROX_STATIC_ssh};OpenSSL::Crypto;-Wl,--push-state,--as-needed;${FERROX_GSSAPI};-lz;-Wl,--pop-state")
endif()
