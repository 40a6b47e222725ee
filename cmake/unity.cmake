# Unity batches: with FERROX_UNITY one compiler run builds several sources of one top-level directory
# (src/component, tests/common …), so the heavy headers are parsed, and the template and inline
# code they bring is generated, once per batch instead of once per file. Most of a cold build is
# exactly that repeated work.
#
# CMake's own UNITY_BUILD writes absolute paths into its batch files, and ccache hashes them: a
# fresh clone in another folder would miss every entry. Our batch files include their members by
# a path relative to the batch, which the build tree under the source root keeps the same in
# every checkout.
#
# Sources of one batch share one translation unit: names private to a file (anonymous namespaces,
# statics, macros) must not clash with a neighbour's, and an anonymous namespace does not keep
# them apart: a file's helpers live in a namespace named after the file (tests: `<area>::<file>`).
# List here only a file that cannot share (a reason beside it).
option(FERROX_UNITY "Compile the sources in batches" OFF)
set(FERROX_UNITY_BATCH 12 CACHE STRING "Most sources in one unity batch")
set(FERROX_UNITY_ALONE
  # Tunnel tests: standing alone they leave the neighbours' batches as they were.
  tests/adapter/outbound/wireguard_test.cpp
  tests/transport/wireguard_test.cpp
  tests/transport/wireguard_peer_test.cpp
  tests/common/netstack_test.cpp
  # lwIP's headers clash with the system's network headers.
  src/common/netstack/lwip_path_mtu.cpp
  src/common/netstack/lwip_runtime.cpp
  src/common/netstack/lwip_stack.cpp
  src/common/netstack/lwip_tcp.cpp
  src/common/netstack/lwip_udp.cpp
  # The HTTP/3 session keeps file-local names that other transports use too.
  src/transport/http3/h3_session.cpp
  src/transport/http3/h3_loops.cpp
  src/transport/http3/h3_exchange.cpp
  src/transport/http3/h3_client.cpp
  src/transport/http3/h3_server.cpp
  # Large QUIC tests: alone they leave the neighbours' batches as they were.
  tests/transport/quic/endpoint_test.cpp
  tests/transport/quic/senders_test.cpp
  tests/transport/quic/peers_test.cpp
  tests/transport/quic/resumption_test.cpp
  # Peer-heavy tests of their own, kept out of the shared batches.
  tests/transport/kcp/kcp_codec_test.cpp
  tests/transport/kcp/kcp_tunnel_test.cpp
  tests/adapter/outbound/ss_kcptun_test.cpp
)

# ferrox_unity(<out-var> <name> <source>...): the sources to compile in place of <source>...;
# <name> names the folder of the batch files (one per target, or per set of sources).
function(ferrox_unity out name)
  if(NOT FERROX_UNITY)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(result)
  set(groups)
  foreach(src IN LISTS ARGN)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    if(NOT rel MATCHES "\\.cpp$" OR rel IN_LIST FERROX_UNITY_ALONE OR NOT rel MATCHES "^([^/]+/[^/]+)/")
      list(APPEND result ${src})
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_1}" group)
    list(APPEND groups ${group})
    list(APPEND members_${group} ${src})
  endforeach()
  list(REMOVE_DUPLICATES groups)

  # Even batches: a group of n sources makes ceil(n / batch) batches of nearly equal size, so that
  # one long batch does not end a parallel build alone.
  set(dir ${CMAKE_BINARY_DIR}/unity/${name})
  foreach(group IN LISTS groups)
    list(LENGTH members_${group} n)
    math(EXPR batches "(${n} + ${FERROX_UNITY_BATCH} - 1) / ${FERROX_UNITY_BATCH}")
    set(index 0)
    foreach(src IN LISTS members_${group})
      math(EXPR batch "${index} * ${batches} / ${n}")
      file(RELATIVE_PATH inc ${dir} ${src})
      string(APPEND text_${batch} "#include \"${inc}\"\n")
      math(EXPR index "${index} + 1")
    endforeach()
    math(EXPR last "${batches} - 1")
    foreach(batch RANGE ${last})
      # Rewritten only when its list changes, so a configure run does not rebuild every batch.
      file(CONFIGURE OUTPUT ${dir}/${group}_${batch}.cpp CONTENT "${text_${batch}}" @ONLY)
      list(APPEND result ${dir}/${group}_${batch}.cpp)
      unset(text_${batch})
    endforeach()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
