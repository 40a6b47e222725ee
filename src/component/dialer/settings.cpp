#include "component/dialer/settings.hpp"

#include <fstream>

namespace ferrox::component::dialer {

namespace {

std::atomic<bool> g_tcp_concurrent{false};

bool KernelRefusesFastOpen() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_fastopen");
  int mode = 1;
  if (!(in >> mode)) return false;
  return (mode & 1) == 0;  // bit 0: client side enabled
}

}  // namespace

bool GetTcpConcurrent() { return g_tcp_concurrent.load(std::memory_order_relaxed); }
void SetTcpConcurrent(bool on) { g_tcp_concurrent.store(on, std::memory_order_relaxed); }

common::atomic::TypedValue<std::string> GlobalInterfaceName;
std::atomic<int32_t> GlobalRoutingMark{0};
common::atomic::Slot<InterfaceFinder> GlobalInterfaceFinder;
std::atomic<bool> TfoUnavailable{KernelRefusesFastOpen()};

}  // namespace ferrox::component::dialer
