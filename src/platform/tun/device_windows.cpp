// The TUN device of Windows is a wintun adapter (wintun_windows.hpp); its addresses, MTU and
// routes go through the IP helper, whose functions are bound by name. A Device's descriptor is
// the number of its packet queue here (AdoptQueue, QueueOf). Routes send each selected destination prefix to
// the adapter; the default route is taken by its two halves, which win over the system's own by
// being longer, so the physical default route stays for what the engine dials itself.
#include "platform/tun/device.hpp"

#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/wide_text.hpp"
#include "platform/tun/wintun_windows.hpp"

namespace ferrox::platform::tun {

namespace {

// Brings up the tunnel adapter with its addresses and MTU, keeps its packet queue in a numbered
// map under one mutex, installs and withdraws routes, and watches which interface holds the
// default route. Open gets a queue and a LUID, configures the adapter by that LUID, then trades
// the queue for a number, by which Close later finds and destroys it. Routes are built on the
// interface index that Open resolved, so a Device has to exist first. The address and route calls
// share one set of function pointers, bound on first use, whose `failure` has to be checked before
// a pointer is called.
struct IpHelperCalls {
  decltype(&::InitializeUnicastIpAddressEntry) init_address = nullptr;
  decltype(&::CreateUnicastIpAddressEntry) create_address = nullptr;
  decltype(&::GetIpInterfaceEntry) get_interface = nullptr;
  decltype(&::SetIpInterfaceEntry) set_interface = nullptr;
  decltype(&::InitializeIpForwardEntry) init_route = nullptr;
  decltype(&::CreateIpForwardEntry2) create_route = nullptr;
  decltype(&::DeleteIpForwardEntry2) delete_route = nullptr;
  decltype(&::GetIpForwardTable2) route_table = nullptr;
  decltype(&::FreeMibTable) free_table = nullptr;
  decltype(&::ConvertInterfaceLuidToIndex) luid_index = nullptr;
  decltype(&::ConvertInterfaceLuidToAlias) luid_alias = nullptr;
  Error failure;
};

Error SystemError(DWORD code) { return Error::FromSystemCode(static_cast<int>(code)); }

// On failure `out` stays null and `failure` holds the missing name with the system's reason.
// Answering false stops the && chain in IpHelper, so the first missing function is the one
// reported.
template <typename Fn>
bool Bind(HMODULE module, const char* name, Fn& out, Error& failure) {
  FARPROC proc = ::GetProcAddress(module, name);
  if (proc == nullptr) {
    failure = Error::Wrap(fmt::format("iphlpapi.dll has no {}", name), SystemError(::GetLastError()));
    return false;
  }
  out = reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
  return true;
}

// The static is initialised once, even when several threads come first together. A failure is kept
// and not retried, and the library is not unloaded, so the bound pointers stay valid for the life
// of the process.
const IpHelperCalls& IpHelper() {
  static const IpHelperCalls calls = [] {
    IpHelperCalls c;
    HMODULE dll = ::LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == nullptr) {
      c.failure = Error::Wrap("load iphlpapi.dll", SystemError(::GetLastError()));
      return c;
    }
    (void)(Bind(dll, "InitializeUnicastIpAddressEntry", c.init_address, c.failure) &&
           Bind(dll, "CreateUnicastIpAddressEntry", c.create_address, c.failure) &&
           Bind(dll, "GetIpInterfaceEntry", c.get_interface, c.failure) &&
           Bind(dll, "SetIpInterfaceEntry", c.set_interface, c.failure) &&
           Bind(dll, "InitializeIpForwardEntry", c.init_route, c.failure) &&
           Bind(dll, "CreateIpForwardEntry2", c.create_route, c.failure) &&
           Bind(dll, "DeleteIpForwardEntry2", c.delete_route, c.failure) &&
           Bind(dll, "GetIpForwardTable2", c.route_table, c.failure) &&
           Bind(dll, "FreeMibTable", c.free_table, c.failure) &&
           Bind(dll, "ConvertInterfaceLuidToIndex", c.luid_index, c.failure) &&
           Bind(dll, "ConvertInterfaceLuidToAlias", c.luid_alias, c.failure));
    return c;
  }();
  return calls;
}

// The open devices' queues by descriptor number.
std::mutex queues_mu;
// Hands out the map itself: a caller must hold `queues_mu` for as long as it uses the map or an
// iterator into it.
std::map<int, std::unique_ptr<PacketQueue>>& Queues() {
  static std::map<int, std::unique_ptr<PacketQueue>> queues;
  return queues;
}
// Starts at 1 because a `file_descriptor` of 0 tells Open that no queue was given. It changes only
// under `queues_mu`, and a closed device's number is not handed out again.
int next_queue = 1;

SOCKADDR_INET ToSockaddr(const IPAddr& ip) {
  SOCKADDR_INET sa{};
  const IPAddr a = ip.Unmap();
  if (a.Is4()) {
    sa.Ipv4.sin_family = AF_INET;
    const auto b = a.As4Bytes();
    std::memcpy(&sa.Ipv4.sin_addr, b.data(), b.size());
  } else {
    sa.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&sa.Ipv6.sin6_addr, a.As16Bytes().data(), 16);
  }
  return sa;
}

// An address that is already there counts as success, since OpenWintun may have opened an existing
// adapter that still holds it.
Error AddAddress(const IpHelperCalls& ip, const NET_LUID& luid, const Prefix& p) {
  MIB_UNICASTIPADDRESS_ROW row;
  ip.init_address(&row);
  row.InterfaceLuid = luid;
  row.Address = ToSockaddr(p.Addr());
  row.OnLinkPrefixLength = static_cast<UINT8>(p.Bits());
  // Marked as preferred at once, so the address can be used without waiting for duplicate address
  // detection.
  row.DadState = IpDadStatePreferred;
  const DWORD rc = ip.create_address(&row);
  if (rc != NO_ERROR && rc != ERROR_OBJECT_ALREADY_EXISTS) {
    return Error::Wrap("add address " + p.String(), SystemError(rc));
  }
  return {};
}

Error SetMtu(const IpHelperCalls& ip, const NET_LUID& luid, ADDRESS_FAMILY family, uint32_t mtu) {
  MIB_IPINTERFACE_ROW row{};
  row.Family = family;
  row.InterfaceLuid = luid;
  // The row is read first and written back with the MTU changed, so the interface's other settings
  // keep their values.
  DWORD rc = ip.get_interface(&row);
  if (rc == NO_ERROR) {
    row.NlMtu = mtu;
    row.SitePrefixLength = 0;  // the call refuses the value it reads back for IPv4
    rc = ip.set_interface(&row);
  }
  return rc == NO_ERROR ? Error{} : Error::Wrap("set mtu", SystemError(rc));
}

// Stops at the first error and leaves the earlier steps in place; Open undoes them by dropping the
// queue. The MTU is set per family, and only for a family that has an address.
Error Configure(const DeviceOptions& options, const NET_LUID& luid) {
  const IpHelperCalls& ip = IpHelper();
  if (ip.failure) return ip.failure;
  for (const auto* list : {&options.inet4, &options.inet6}) {
    for (const Prefix& p : *list) {
      if (Error e = AddAddress(ip, luid, p)) return e;
    }
    if (!list->empty()) {
      if (Error e = SetMtu(ip, luid, list == &options.inet4 ? AF_INET : AF_INET6, options.mtu)) return e;
    }
  }
  return {};
}

// Install and Remove both build their rows here. Deletion finds a route by its destination,
// interface and next hop, so these must come out the same both times.
MIB_IPFORWARD_ROW2 RouteRow(const IpHelperCalls& ip, int ifindex, const Prefix& p) {
  MIB_IPFORWARD_ROW2 row;
  ip.init_route(&row);
  row.InterfaceIndex = static_cast<NET_IFINDEX>(ifindex);
  row.DestinationPrefix.Prefix = ToSockaddr(p.Addr());
  row.DestinationPrefix.PrefixLength = static_cast<UINT8>(p.Bits());
  // On the link: the next hop stays unspecified, of the destination's family.
  row.NextHop.si_family = row.DestinationPrefix.Prefix.si_family;
  // Windows adds this to the interface's own metric, so 0 leaves that metric to decide alone.
  row.Metric = 0;
  row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
  return row;
}

// Every destination of the family, as two halves.
std::vector<Prefix> Halves(bool v6) {
  const char* texts[2] = {"0.0.0.0/1", "128.0.0.0/1"};
  const char* texts6[2] = {"::/1", "8000::/1"};
  std::vector<Prefix> out;
  for (const char* t : v6 ? texts6 : texts) out.push_back(Prefix::Parse(t).value());
  return out;
}

}  // namespace

// The lock covers the lookup only. The pointer is borrowed from the map and dangles once the
// device is closed, so users of the queue must be done before Close.
PacketQueue* QueueOf(const Device& device) {
  std::lock_guard lock(queues_mu);
  auto it = Queues().find(device.Fd());
  return it == Queues().end() ? nullptr : it->second.get();
}

Device::~Device() { Close(); }

// May be called again, as the destructor does: after the first call `fd_` is -1, which is no key
// in the map, and the lookup ends there.
Error Device::Close() {
  std::unique_ptr<PacketQueue> queue;
  {
    std::lock_guard lock(queues_mu);
    auto it = Queues().find(fd_);
    if (it == Queues().end()) return {};
    // Moved out of the map so that the queue is destroyed after the lock is released; ending a
    // session under it would hold up lookups for other devices.
    queue = std::move(it->second);
    Queues().erase(it);
  }
  fd_ = -1;
  return {};  // the queue goes here: its session ends and the adapter with it
}

int AdoptQueue(std::unique_ptr<PacketQueue> queue) {
  std::lock_guard lock(queues_mu);
  const int id = next_queue++;
  Queues().emplace(id, std::move(queue));
  return id;
}

Result<std::unique_ptr<Device>> Device::Open(const DeviceOptions& options) {
  // A given number must already be in the map. The Device over it gets interface index 0, and no
  // address or MTU is set for it here.
  if (options.file_descriptor != 0) {
    std::lock_guard lock(queues_mu);
    if (!Queues().contains(options.file_descriptor)) {
      return Error::Format("tun: no open device numbered {}", options.file_descriptor);
    }
    return std::unique_ptr<Device>(new Device(options.file_descriptor, options.name, 0, true, 0));
  }
  NET_LUID luid{};
  auto queue = TRY(OpenWintun(options, luid));
  if (Error e = Configure(options, luid)) return e;  // the queue, going, removes the adapter
  NET_IFINDEX index = 0;
  // Configure has already returned if the functions failed to bind, so the pointer is set here.
  // RouteRow names the adapter by this index.
  IpHelper().luid_index(&luid, &index);
  return std::unique_ptr<Device>(new Device(AdoptQueue(std::move(queue)), options.name, static_cast<int>(index), true, 0));
}

Routes::~Routes() { Remove(); }

// A family without a device address gets no routes. An empty list of wanted routes means the whole
// family, as two halves. Either all routes go in or the call fails.
Result<std::unique_ptr<Routes>> Routes::Install(const Device& device, const DeviceOptions& device_options,
                                                const RouteOptions& options) {
  const IpHelperCalls& ip = IpHelper();
  if (ip.failure) return ip.failure;
  std::unique_ptr<Routes> r(new Routes());
  r->ifindex_ = device.Index();
  const std::pair<const std::vector<Prefix>*, const std::vector<Prefix>*> families[] = {
      {&device_options.inet4, &options.inet4_routes}, {&device_options.inet6, &options.inet6_routes}};
  for (const auto& [addrs, wanted] : families) {
    if (addrs->empty()) continue;
    const std::vector<Prefix> routes = wanted->empty() ? Halves(addrs == &device_options.inet6) : *wanted;
    for (const Prefix& p : routes) {
      MIB_IPFORWARD_ROW2 row = RouteRow(ip, r->ifindex_, p);
      const DWORD rc = ip.create_route(&row);
      if (rc != NO_ERROR && rc != ERROR_OBJECT_ALREADY_EXISTS) {
        Error e = Error::Wrap("add route " + p.String(), SystemError(rc));
        // `routes_` holds only what came before the failing route: if the third fails, the first
        // two are deleted.
        r->Remove();
        return e;
      }
      r->routes_.push_back(p);
    }
  }
  return r;
}

Error Routes::Remove() {
  if (removed_) return {};
  // Set before the work, so the destructor does nothing after an explicit Remove or a failed
  // Install.
  removed_ = true;
  const IpHelperCalls& ip = IpHelper();
  if (ip.failure) return {};
  Error last;
  // A failed deletion does not stop the loop; the remaining routes are still tried and the last
  // error is returned. A route already gone is no error, since an adapter takes its routes with
  // it.
  for (const Prefix& p : routes_) {
    MIB_IPFORWARD_ROW2 row = RouteRow(ip, ifindex_, p);
    const DWORD rc = ip.delete_route(&row);
    if (rc != NO_ERROR && rc != ERROR_NOT_FOUND) last = Error::Wrap("remove route " + p.String(), SystemError(rc));
  }
  return last;
}

// The interface of the default route with the lowest metric, IPv4 first.
std::string DefaultInterfaceName() {
  const IpHelperCalls& ip = IpHelper();
  if (ip.failure) return {};
  // IPv6 is looked at only when IPv4 gives no default route whose interface name can be read.
  for (ADDRESS_FAMILY family : {AF_INET, AF_INET6}) {
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    if (ip.route_table(family, &table) != NO_ERROR) continue;
    const MIB_IPFORWARD_ROW2* best = nullptr;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IPFORWARD_ROW2& row = table->Table[i];
      // Only length 0 counts, so the /1 halves installed above are not taken for the default
      // route. The first of equal metrics wins: with 25, 10, 10 the second row is chosen.
      if (row.DestinationPrefix.PrefixLength == 0 && (best == nullptr || row.Metric < best->Metric)) best = &row;
    }
    wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
    const bool named = best != nullptr && ip.luid_alias(&best->InterfaceLuid, alias, IF_MAX_STRING_SIZE + 1) == NO_ERROR;
    // `best` points into the table, so the alias has to be read before this call.
    ip.free_table(table);
    if (named) return os::Utf8(alias);
  }
  return {};
}

// The default interface is looked at every few seconds; `stop_` ends the watch.
DefaultInterfaceMonitor::~DefaultInterfaceMonitor() { Close(); }

Result<std::unique_ptr<DefaultInterfaceMonitor>> DefaultInterfaceMonitor::Start(Callback changed) {
  std::unique_ptr<DefaultInterfaceMonitor> m(new DefaultInterfaceMonitor());
  m->changed_ = std::move(changed);
  m->current_ = DefaultInterfaceName();
  m->stop_ = 0;
  // Started last, because Run reads `current_`, `stop_` and `changed_`. The callback runs on this
  // thread, not on the caller's.
  m->thread_ = std::thread([p = m.get()] { p->Run(); });
  return m;
}

// Waits for the thread, including a callback in progress. It must not be called from the callback,
// nor may the monitor be destroyed there, since a thread cannot join itself.
void DefaultInterfaceMonitor::Close() {
  if (!thread_.joinable()) return;
  std::atomic_ref<int>(stop_).store(1);
  thread_.join();
}

void DefaultInterfaceMonitor::Run() {
  // 30 steps of 100 ms make one look every 3 seconds, while Close waits for about one step at most
  // when the thread is asleep.
  constexpr auto kStep = std::chrono::milliseconds(100);
  constexpr int kStepsPerLook = 30;
  std::string last = current_;
  for (int step = 1; std::atomic_ref<int>(stop_).load() == 0; ++step) {
    std::this_thread::sleep_for(kStep);
    if (step % kStepsPerLook != 0) continue;
    std::string now = DefaultInterfaceName();
    // Losing the default route is a change too: the callback then gets an empty name.
    if (now == last) continue;
    last = now;
    changed_(now);
  }
}

std::string InterfaceNameByAddr(const IPAddr&) { return {}; }

}  // namespace ferrox::platform::tun
