# Platform forms of a source: `name_windows.cpp` stands in for `name.cpp` in the Windows build,
# and the Linux build leaves it out. This is the one place that chooses between the two.
#
# ferrox_platform_sources(<list-var>): the list with the other system's forms taken out.
function(ferrox_platform_sources var)
  set(sources ${${var}})
  set(windows_forms ${sources})
  list(FILTER windows_forms INCLUDE REGEX "_windows\\.cpp$")
  if(WIN32)
    ferrox_windows_absent(sources)
    foreach(form IN LISTS windows_forms)
      string(REGEX REPLACE "_windows\\.cpp$" ".cpp" linux_form ${form})
      list(REMOVE_ITEM sources ${linux_form})
    endforeach()
    ferrox_windows_folders(sources)
  else()
    list(REMOVE_ITEM sources ${windows_forms})
  endif()
  set(${var} ${sources} PARENT_SCOPE)
endfunction()

# The Windows build comes up folder by folder, lowest floor first (scripts/check-layers): a folder
# is listed here once all of its sources build for Windows, with Windows forms where the Linux code
# calls the kernel. The library holds only these; `core` and `helper` are built once every folder
# the engine needs is listed (FERROX_WINDOWS_PROGRAMS), and the tests are those of
# FERROX_WINDOWS_TEST_AREAS.
# -DFERROX_WINDOWS_COMPLETE=ON builds everything (to see what is left to port); it becomes the
# default once nothing is.
set(FERROX_WINDOWS_FOLDERS
  adapter adapter/convert adapter/inbound adapter/outbound adapter/outboundgroup adapter/provider
  base common common/atomic common/buf common/convert common/frame common/http common/httputils
  common/json common/maphash common/net common/net/deadline common/net/packet common/netstack
  common/orderedmap common/pool common/runtime common/singleflight common/sockopt common/structure
  common/url common/utils common/xsync common/yaml component/auth component/ca component/callback
  component/archive component/cidr component/dialer component/dnsmsg component/ech component/fakeip component/geodata
  component/geodata/memconservative component/geodata/router component/geodata/standard
  component/geodata/strmatcher component/http component/iface component/keepalive
  component/loopback component/mmdb component/process component/profile/cachefile
  component/resolver component/resolver/hosts component/resource component/slowdown
  component/sniffer component/tls component/trie component/updater
  component/wildcard config constant constant/features constant/provider constant/sniffer context
  core dns hub hub/executor hub/route listener listener/auth listener/config listener/handler
  listener/http listener/inbound listener/mixed listener/redir listener/shadowsocks listener/socks
  listener/tproxy listener/tun listener/tunnel log ntp platform platform/tun rules rules/provider
  transport/anytls transport/gost_plugin transport/gun transport/h2 transport/hysteria
  transport/hysteria/v1 transport/hysteria/v2 transport/kcp transport/masque transport/mieru
  transport/mux transport/restls transport/shadowsocks/core transport/shadowsocks/shadowaead
  transport/shadowsocks/shadowaead2022 transport/shadowsocks/shadowstream transport/shadowtls
  transport/simple_obfs transport/snell transport/socks4 transport/socks5 transport/ssr/obfs
  transport/ssr/protocol transport/ssr/tools transport/sudoku transport/sudoku/crypto
  transport/sudoku/multiplex transport/sudoku/obfs/httpmask transport/sudoku/obfs/sudoku
  transport/trojan transport/trusttunnel transport/tuic transport/uot transport/v2ray_plugin
  transport/vless transport/vmess transport/ws transport/xhttp tunnel
  tunnel/statistic)
# The engine's last folders: with them the library is whole and `core` builds.
list(APPEND FERROX_WINDOWS_FOLDERS component/tls/engine transport/quic transport/quic/congestion transport/http3)
list(APPEND FERROX_WINDOWS_FOLDERS transport/wireguard)
set(FERROX_WINDOWS_PROGRAMS ON)
set(FERROX_WINDOWS_TEST_AREAS base windows)
# A unity batch joins ported sources with ones that call the socket layer, so a test links only in
# a build without batches (-DFERROX_UNITY=OFF) until that layer is ported.
if(FERROX_UNITY AND NOT FERROX_WINDOWS_COMPLETE)
  set(FERROX_WINDOWS_TEST_AREAS)
endif()
option(FERROX_WINDOWS_COMPLETE "Build every source for Windows" OFF)
# The helper builds ahead of the engine: its service has its Windows forms and stands only on
# folders listed above. Until `core` builds, the Windows build makes the helper's test variant,
# which accepts the stand-in engine, and the service test under wine starts that one.
set(FERROX_WINDOWS_HELPER ON)
list(APPEND FERROX_WINDOWS_FOLDERS helper/service/host helper/service/http helper/service/hub)

# ferrox_windows_folders(<list-var>): keeps the sources under src/<folder>/ of the folders above.
function(ferrox_windows_folders var)
  if(FERROX_WINDOWS_COMPLETE)
    return()
  endif()
  set(kept)
  foreach(src IN LISTS ${var})
    foreach(folder IN LISTS FERROX_WINDOWS_FOLDERS)
      if(src MATCHES "/src/${folder}/[^/]+$")
        list(APPEND kept ${src})
        break()
      endif()
    endforeach()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# A folder whose library the Windows build could not get (FERROX_WINDOWS_ABSENT, set where that
# library is looked for) builds from its `*_absent_windows.cpp` alone: the folder's interface,
# every call failing with the reason. Where the library is there, that form is left out.
function(ferrox_windows_absent var)
  set(kept)
  foreach(src IN LISTS ${var})
    string(REGEX MATCH "/src/(.+)/[^/]+$" _ ${src})
    set(folder ${CMAKE_MATCH_1})
    set(absent_form OFF)
    if(src MATCHES "_absent_windows\\.cpp$")
      set(absent_form ON)
    endif()
    set(folder_absent OFF)
    if(folder IN_LIST FERROX_WINDOWS_ABSENT)
      set(folder_absent ON)
    endif()
    if(absent_form STREQUAL folder_absent)
      list(APPEND kept ${src})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()
