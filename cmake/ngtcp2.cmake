# QUIC: ngtcp2 1.11 with its GnuTLS crypto library, built statically from the Debian source package
# that scripts/install-deps keeps outside the repository, with our patch for pluggable congestion
# control (patches/ngtcp2-custom-cc.patch) applied to a copy in the build tree. nghttp3 1.8 is the
# backports' shared library.
include(ExternalProject)

set(FERROX_NGTCP2_TARBALL "$ENV{HOME}/.cache/ferrox/ngtcp2/ngtcp2_1.11.0.orig.tar.xz" CACHE FILEPATH
  "The ngtcp2 1.11 upstream tarball fetched by scripts/install-deps")
if(DEFINED ENV{FERROX_CACHE})
  set(FERROX_NGTCP2_TARBALL "$ENV{FERROX_CACHE}/ngtcp2/ngtcp2_1.11.0.orig.tar.xz")
endif()
if(NOT EXISTS ${FERROX_NGTCP2_TARBALL})
  message(FATAL_ERROR "ngtcp2 source not found at ${FERROX_NGTCP2_TARBALL}: run scripts/install-deps")
endif()

pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls>=3.7.2)
pkg_check_modules(NGHTTP3 REQUIRED IMPORTED_TARGET libnghttp3>=1.8.0)

set(_ngtcp2_prefix ${CMAKE_BINARY_DIR}/_deps/ngtcp2)
set(_ngtcp2_install ${_ngtcp2_prefix}/install)
set(_ngtcp2_libs
  ${_ngtcp2_install}/lib/libngtcp2_crypto_gnutls.a
  ${_ngtcp2_install}/lib/libngtcp2.a)
# The build tree sits under the source root, so ccache sees the same relative paths in every clone.
set(_ngtcp2_build_env ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1)
set(_ngtcp2_launcher)
if(CCACHE_PROGRAM)
  set(_ngtcp2_launcher -DCMAKE_C_COMPILER_LAUNCHER=${CCACHE_PROGRAM})
endif()

ExternalProject_Add(ngtcp2_build
  URL ${FERROX_NGTCP2_TARBALL}
  URL_HASH SHA256=382c15bf66b630f26021631b25b7eb1feac42c67c1d6826189d61091dfaa4d09
  DOWNLOAD_EXTRACT_TIMESTAMP ON
  PREFIX ${_ngtcp2_prefix}
  PATCH_COMMAND patch -p1 -s -i ${PROJECT_SOURCE_DIR}/patches/ngtcp2-custom-cc.patch
  CMAKE_ARGS
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} ${_ngtcp2_launcher}
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_INSTALL_PREFIX=${_ngtcp2_install}
    -DCMAKE_INSTALL_LIBDIR=lib
    -DENABLE_SHARED_LIB=OFF -DENABLE_STATIC_LIB=ON -DBUILD_TESTING=OFF
    -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF
    -DCMAKE_DISABLE_FIND_PACKAGE_Libev=ON -DCMAKE_DISABLE_FIND_PACKAGE_Libnghttp3=ON
  BUILD_COMMAND ${_ngtcp2_build_env} ${CMAKE_COMMAND} --build <BINARY_DIR>
  BUILD_BYPRODUCTS ${_ngtcp2_libs}
  UPDATE_COMMAND ""
  LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)
ExternalProject_Get_Property(ngtcp2_build SOURCE_DIR)
file(MAKE_DIRECTORY ${_ngtcp2_install}/include)

add_library(ferrox_ngtcp2 INTERFACE)
add_dependencies(ferrox_ngtcp2 ngtcp2_build)
target_include_directories(ferrox_ngtcp2 INTERFACE ${_ngtcp2_install}/include)
target_link_libraries(ferrox_ngtcp2 INTERFACE ${_ngtcp2_libs} PkgConfig::GNUTLS PkgConfig::NGHTTP3)
# Our senders fill ngtcp2's internal congestion-controller table: only that translation unit sees
# ngtcp2's private headers.
target_include_directories(ferrox_ngtcp2 SYSTEM INTERFACE ${SOURCE_DIR}/lib)
