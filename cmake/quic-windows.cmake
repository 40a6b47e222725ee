# QUIC for the Windows build: ngtcp2 1.11's library and its shared crypto code compiled here, file by
# file, from the Debian source package's upstream tarball that scripts/install-deps keeps for the
# Linux build (checked against the same pin), with our patch for pluggable congestion control. No
# crypto library of ngtcp2's is built: its crypto callbacks run on our own TLS engine
# (src/transport/quic/tls_backend_windows.cpp), so no TLS library is cross-built for QUIC.
set(FERROX_NGTCP2_TARBALL "$ENV{HOME}/.cache/ferrox/ngtcp2/ngtcp2_1.11.0.orig.tar.xz" CACHE FILEPATH
  "The ngtcp2 1.11 upstream tarball fetched by scripts/install-deps")
if(DEFINED ENV{FERROX_CACHE})
  set(FERROX_NGTCP2_TARBALL "$ENV{FERROX_CACHE}/ngtcp2/ngtcp2_1.11.0.orig.tar.xz")
endif()
set(_ngtcp2_sha256 382c15bf66b630f26021631b25b7eb1feac42c67c1d6826189d61091dfaa4d09)
set(_ngtcp2_patch ${PROJECT_SOURCE_DIR}/patches/ngtcp2-custom-cc.patch)
if(NOT EXISTS ${FERROX_NGTCP2_TARBALL})
  message(FATAL_ERROR "ngtcp2 source not found at ${FERROX_NGTCP2_TARBALL}: run scripts/install-deps")
endif()
file(SHA256 ${FERROX_NGTCP2_TARBALL} _sum)
if(NOT _sum STREQUAL _ngtcp2_sha256)
  message(FATAL_ERROR "${FERROX_NGTCP2_TARBALL} differs from its pin: run scripts/install-deps")
endif()

# Unpacked and patched once per build tree, again when the patch changes.
set(_ngtcp2_src ${CMAKE_BINARY_DIR}/_deps/ngtcp2-src)
file(SHA256 ${_ngtcp2_patch} _patch_sum)
set(_stamp ${_ngtcp2_src}/.ferrox-unpacked)
set(_stamp_text "${_ngtcp2_sha256} ${_patch_sum}")
set(_have)
if(EXISTS ${_stamp})
  file(READ ${_stamp} _have)
endif()
if(NOT _have STREQUAL _stamp_text)
  file(REMOVE_RECURSE ${_ngtcp2_src} ${CMAKE_BINARY_DIR}/_deps/ngtcp2-unpack)
  file(ARCHIVE_EXTRACT INPUT ${FERROX_NGTCP2_TARBALL} DESTINATION ${CMAKE_BINARY_DIR}/_deps/ngtcp2-unpack)
  file(RENAME ${CMAKE_BINARY_DIR}/_deps/ngtcp2-unpack/ngtcp2-1.11.0 ${_ngtcp2_src})
  file(REMOVE_RECURSE ${CMAKE_BINARY_DIR}/_deps/ngtcp2-unpack)
  execute_process(COMMAND patch -p1 -s -i ${_ngtcp2_patch} WORKING_DIRECTORY ${_ngtcp2_src} RESULT_VARIABLE _rv)
  if(NOT _rv EQUAL 0)
    message(FATAL_ERROR "patches/ngtcp2-custom-cc.patch does not apply to ngtcp2 1.11")
  endif()
  file(WRITE ${_stamp} ${_stamp_text})
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_ngtcp2_patch})

set(PACKAGE_VERSION 1.11.0)
set(PACKAGE_VERSION_NUM 0x010b00)
configure_file(${_ngtcp2_src}/lib/includes/ngtcp2/version.h.in ${_ngtcp2_src}/lib/includes/ngtcp2/version.h @ONLY)

file(GLOB _ngtcp2_sources ${_ngtcp2_src}/lib/*.c)
add_library(ferrox_ngtcp2_windows STATIC ${_ngtcp2_sources} ${_ngtcp2_src}/crypto/shared.c)
target_compile_definitions(ferrox_ngtcp2_windows PRIVATE BUILDING_NGTCP2 PUBLIC NGTCP2_STATICLIB)
target_include_directories(ferrox_ngtcp2_windows SYSTEM PUBLIC
  ${_ngtcp2_src}/lib/includes ${_ngtcp2_src}/crypto/includes)
target_include_directories(ferrox_ngtcp2_windows PRIVATE ${_ngtcp2_src}/lib ${_ngtcp2_src}/crypto)
# Its own code, not ours: only its own warnings settings.
target_compile_options(ferrox_ngtcp2_windows PRIVATE -w)

add_library(ferrox_ngtcp2 INTERFACE)
target_link_libraries(ferrox_ngtcp2 INTERFACE ferrox_ngtcp2_windows)
# Our senders fill ngtcp2's internal congestion-controller table, and our crypto callbacks are the
# ones its shared crypto code declares: the two files that do include its private headers (lib/ and
# crypto/shared.h).
target_include_directories(ferrox_ngtcp2 SYSTEM INTERFACE ${_ngtcp2_src}/lib ${_ngtcp2_src})
target_link_libraries(ferrox_deps INTERFACE ferrox_ngtcp2)

# HTTP/3: nghttp3 1.8 compiled the same way from its Debian source package's upstream tarball (the
# backports suite's, as the Linux build's shared library is). Without it HTTP/3 is absent from the
# Windows build (src/transport/http3/h3_absent_windows.cpp).
set(FERROX_NGHTTP3_TARBALL "$ENV{HOME}/.cache/ferrox/nghttp3/nghttp3_1.8.0.orig.tar.xz" CACHE FILEPATH
  "The nghttp3 1.8 upstream tarball")
if(DEFINED ENV{FERROX_CACHE})
  set(FERROX_NGHTTP3_TARBALL "$ENV{FERROX_CACHE}/nghttp3/nghttp3_1.8.0.orig.tar.xz")
endif()
set(_nghttp3_sha256 a9dd28970977e6802a3eaf2cfaeae6d0fae60c8d2c0f2c4ce600036a7998ee9a)
set(_nghttp3_sum)
if(EXISTS ${FERROX_NGHTTP3_TARBALL})
  file(SHA256 ${FERROX_NGHTTP3_TARBALL} _nghttp3_sum)
endif()
if(NOT _nghttp3_sum STREQUAL _nghttp3_sha256)
  message(STATUS "nghttp3 1.8 source not at ${FERROX_NGHTTP3_TARBALL} (or not the pinned one): no HTTP/3")
  list(APPEND FERROX_WINDOWS_ABSENT transport/http3)
  return()
endif()
set(_nghttp3_src ${CMAKE_BINARY_DIR}/_deps/nghttp3-src)
if(NOT EXISTS ${_nghttp3_src}/.ferrox-unpacked)
  file(REMOVE_RECURSE ${_nghttp3_src} ${CMAKE_BINARY_DIR}/_deps/nghttp3-unpack)
  file(ARCHIVE_EXTRACT INPUT ${FERROX_NGHTTP3_TARBALL} DESTINATION ${CMAKE_BINARY_DIR}/_deps/nghttp3-unpack)
  file(RENAME ${CMAKE_BINARY_DIR}/_deps/nghttp3-unpack/nghttp3-1.8.0 ${_nghttp3_src})
  file(REMOVE_RECURSE ${CMAKE_BINARY_DIR}/_deps/nghttp3-unpack)
  file(WRITE ${_nghttp3_src}/.ferrox-unpacked ${_nghttp3_sha256})
endif()
set(PACKAGE_VERSION 1.8.0)
set(PACKAGE_VERSION_NUM 0x010800)
configure_file(${_nghttp3_src}/lib/includes/nghttp3/version.h.in ${_nghttp3_src}/lib/includes/nghttp3/version.h @ONLY)
file(GLOB _nghttp3_sources ${_nghttp3_src}/lib/*.c ${_nghttp3_src}/lib/sfparse/*.c)
add_library(ferrox_nghttp3_windows STATIC ${_nghttp3_sources})
target_compile_definitions(ferrox_nghttp3_windows PRIVATE BUILDING_NGHTTP3 PUBLIC NGHTTP3_STATICLIB)
target_include_directories(ferrox_nghttp3_windows SYSTEM PUBLIC ${_nghttp3_src}/lib/includes)
target_include_directories(ferrox_nghttp3_windows PRIVATE ${_nghttp3_src}/lib ${_nghttp3_src}/lib/sfparse)
target_compile_options(ferrox_nghttp3_windows PRIVATE -w)
target_link_libraries(ferrox_deps INTERFACE ferrox_nghttp3_windows)
