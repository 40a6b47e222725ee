# lwIP 2.1.3, built statically from the Debian source package's upstream tarball (fetched by
# scripts/install-deps) with our own options (include/lwipopts.h): the packaged library fixes a
# 64 KiB window per connection, which caps one stream through a user-space tunnel far below what
# the tunnel carries. We drive lwIP ourselves on one strand, so it is built without an operating
# system layer, sockets or netconns: only the stack's core, IPv4, IPv6 and their fragment code.

set(FERROX_LWIP_TARBALL "$ENV{HOME}/.cache/ferrox/lwip/lwip_2.1.3+dfsg1.orig.tar.xz" CACHE FILEPATH
  "The lwIP 2.1.3 upstream tarball fetched by scripts/install-deps")
if(DEFINED ENV{FERROX_CACHE})
  set(FERROX_LWIP_TARBALL "$ENV{FERROX_CACHE}/lwip/lwip_2.1.3+dfsg1.orig.tar.xz")
endif()
if(NOT EXISTS ${FERROX_LWIP_TARBALL})
  message(FATAL_ERROR "lwIP source not found at ${FERROX_LWIP_TARBALL}: run scripts/install-deps")
endif()
file(SHA256 ${FERROX_LWIP_TARBALL} _lwip_sha)
if(NOT _lwip_sha STREQUAL "0a8276d09fc4e97bbba2f953d74af2388fc2195ea156be9d7589e297a68fde24")
  message(FATAL_ERROR "${FERROX_LWIP_TARBALL} differs from lwIP 2.1.3+dfsg1")
endif()

# The tree sits under the build folder, so ccache sees the same relative paths in every clone.
set(_lwip_root ${CMAKE_BINARY_DIR}/_deps/lwip)
set(LWIP_DIR ${_lwip_root}/lwip-2.1.3)
if(NOT EXISTS ${LWIP_DIR}/src/Filelists.cmake)
  file(ARCHIVE_EXTRACT INPUT ${FERROX_LWIP_TARBALL} DESTINATION ${_lwip_root})
endif()
include(${LWIP_DIR}/src/Filelists.cmake)

add_library(ferrox_lwip STATIC ${lwipcore_SRCS} ${lwipcore4_SRCS} ${lwipcore6_SRCS})
# Our options and port header come first; lwIP's own folder stays out of every other source's
# path, as its header names shadow the system's.
set(LWIP_INCLUDEDIR ${CMAKE_CURRENT_LIST_DIR}/include ${LWIP_DIR}/src/include)
target_include_directories(ferrox_lwip SYSTEM PRIVATE ${LWIP_INCLUDEDIR})
set_target_properties(ferrox_lwip PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
# Third-party C: none of our warnings-as-errors, and no sanitizer reports from its pointer games.
target_compile_options(ferrox_lwip PRIVATE -w)
