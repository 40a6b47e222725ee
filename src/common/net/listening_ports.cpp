#include "common/net/listening_ports.hpp"

#include <array>
#include <atomic>

namespace ferrox::common::net {
namespace {

// A count per port. The array is zero until a port is held: only the pages of held ports are ever
// touched.
std::array<std::atomic<uint32_t>, 65536> g_holds{};

}  // namespace

PortHold HoldListeningPort(uint16_t port) {
  g_holds[port].fetch_add(1, std::memory_order_relaxed);
  return PortHold(&g_holds[port], [](const void* p) {
    static_cast<std::atomic<uint32_t>*>(const_cast<void*>(p))->fetch_sub(1, std::memory_order_relaxed);
  });
}

bool IsListeningPort(uint16_t port) { return g_holds[port].load(std::memory_order_relaxed) != 0; }

}  // namespace ferrox::common::net
