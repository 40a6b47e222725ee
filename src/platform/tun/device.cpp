/*
 * Opens a TUN device, steers traffic into it with routes, policy rules and filter chains, and
 * watches which interface holds the default route. Device::Open comes first, because
 * Routes::Install needs the index and name it found. Install notes in the Routes object what it
 * puts in place, and Remove takes it back, also through the destructor when Install stops halfway.
 * Address, route and rule changes each travel as one NlRequest on a socket of its own. The monitor
 * is independent of both: it has its own thread and netlink socket, and an eventfd to stop it.
 */
#include "platform/tun/device.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/tun/netfilter.hpp"

namespace ferrox::platform::tun {

namespace {

// Takes errno as it stands, so call it right after the failure, before a close can overwrite it.
Error ErrnoError(std::string_view what) { return Error::Wrap(std::string(what), Error::FromErrno(errno)); }

// One rtnetlink request with its attributes, sent and acknowledged synchronously.
class NlRequest {
 public:
  NlRequest(uint16_t type, uint16_t flags) {
    hdr()->nlmsg_type = type;
    // NLM_F_ACK makes the kernel answer a success too; without it the blocking recv in Send would
    // wait forever after a request that worked.
    hdr()->nlmsg_flags = static_cast<uint16_t>(flags | NLM_F_REQUEST | NLM_F_ACK);
    hdr()->nlmsg_len = NLMSG_LENGTH(0);
  }
  // Call it once, before the first Attr: it sets the length to header plus body, and attributes
  // are appended after that length. The buffer starts zeroed, so body fields left unset are 0.
  template <typename T>
  T* Body() {
    hdr()->nlmsg_len = NLMSG_LENGTH(sizeof(T));
    return reinterpret_cast<T*>(NLMSG_DATA(hdr()));
  }
  // Appends one attribute at the aligned end of the message. rta_len leaves out the padding while
  // nlmsg_len includes it: a one-byte value has rta_len 5 but moves the message end by 8. The
  // caller keeps the whole request within buf_.
  void Attr(uint16_t type, const void* data, size_t len) {
    const size_t off = NLMSG_ALIGN(hdr()->nlmsg_len);
    auto* rta = reinterpret_cast<rtattr*>(buf_ + off);
    rta->rta_type = type;
    rta->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(rta), data, len);
    hdr()->nlmsg_len = static_cast<uint32_t>(off + RTA_ALIGN(rta->rta_len));
  }
  void U32(uint16_t type, uint32_t v) { Attr(type, &v, sizeof(v)); }
  void U8(uint16_t type, uint8_t v) { Attr(type, &v, sizeof(v)); }

  // The socket serves this request alone and joins no groups, so the reply read here is the answer
  // to it.
  Error Send(std::string_view what) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return ErrnoError(what);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    Error err;
    if (::sendto(fd, buf_, hdr()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) {
      err = ErrnoError(what);
    } else {
      alignas(nlmsghdr) char reply[4096];
      ssize_t n = ::recv(fd, reply, sizeof(reply), 0);
      if (n < 0) {
        err = ErrnoError(what);
      } else {
        auto* h = reinterpret_cast<nlmsghdr*>(reply);
        if (NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == NLMSG_ERROR) {
          auto* e = reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h));
          // The kernel reports 0 for an acknowledgement and a negated errno for a refusal: -17
          // becomes 17, EEXIST.
          if (e->error != 0) err = Error::Wrap(std::string(what), Error::FromErrno(-e->error));
        }
      }
    }
    ::close(fd);
    return err;
  }

 private:
  nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf_); }
  alignas(nlmsghdr) char buf_[512]{};
};

Error AddAddress(int ifindex, const Prefix& p) {
  // NLM_F_REPLACE lets an address that is already on the interface be set again without an error.
  NlRequest req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  auto* ifa = req.Body<ifaddrmsg>();
  ifa->ifa_family = p.Addr().Is4() ? AF_INET : AF_INET6;
  ifa->ifa_prefixlen = static_cast<uint8_t>(p.Bits());
  ifa->ifa_index = static_cast<uint32_t>(ifindex);
  // On a point-to-point device IFA_ADDRESS would name the peer; giving the same address twice
  // means there is none.
  req.Attr(IFA_LOCAL, p.Addr().data(), p.Addr().size());
  req.Attr(IFA_ADDRESS, p.Addr().data(), p.Addr().size());
  if (p.Addr().Is6()) {
    // No duplicate address detection: the device has no link to detect duplicates on, and the
    // address must be usable at once.
    uint32_t flags = IFA_F_NODAD;
    req.U32(IFA_FLAGS, flags);
  }
  return req.Send(fmt::format("add address {}", p.String()));
}

Error ChangeRoute(bool add, int ifindex, int table, const Prefix& given) {
  const Prefix p = given.Masked();
  NlRequest req(add ? RTM_NEWROUTE : RTM_DELROUTE, add ? NLM_F_CREATE | NLM_F_REPLACE : 0);
  auto* rt = req.Body<rtmsg>();
  rt->rtm_family = p.Addr().Is4() ? AF_INET : AF_INET6;
  rt->rtm_dst_len = static_cast<uint8_t>(p.Bits());
  // This field is a single byte and cannot hold a table such as 2022, so the number travels in
  // RTA_TABLE below.
  rt->rtm_table = RT_TABLE_UNSPEC;
  rt->rtm_protocol = RTPROT_STATIC;
  rt->rtm_scope = RT_SCOPE_LINK;
  rt->rtm_type = RTN_UNICAST;
  // A prefix length of 0 already says default route, so no destination is attached.
  if (p.Bits() > 0) req.Attr(RTA_DST, p.Addr().data(), p.Addr().size());
  req.U32(RTA_TABLE, static_cast<uint32_t>(table));
  req.U32(RTA_OIF, static_cast<uint32_t>(ifindex));
  return req.Send(fmt::format("{} route {} table {}", add ? "add" : "delete", p.String(), table));
}

// Adding and deleting build the same selectors from the same Rule, so a delete finds the rule that
// was added even though others share its priority.
Error ChangeRule(bool add, const Routes::Rule& r) {
  NlRequest req(add ? RTM_NEWRULE : RTM_DELRULE, add ? NLM_F_CREATE : 0);
  auto* fr = req.Body<fib_rule_hdr>();
  fr->family = static_cast<uint8_t>(r.family);
  fr->action = r.table != 0 ? FR_ACT_TO_TBL : FR_ACT_UNREACHABLE;
  fr->table = RT_TABLE_UNSPEC;
  if (r.to.IsValid()) {
    const Prefix to = r.to.Masked();
    fr->dst_len = static_cast<uint8_t>(to.Bits());
    req.Attr(FRA_DST, to.Addr().data(), to.Addr().size());
  }
  if (r.uid) {
    const fib_rule_uid_range u{r.uid->first, r.uid->second};
    req.Attr(FRA_UID_RANGE, &u, sizeof(u));
  }
  // Ports are narrowed to 16 bits here, so both ends of a range must be at most 65535. A range
  // that is not set adds no selector.
  for (auto [range, attr] : {std::pair{&r.sport, FRA_SPORT_RANGE}, std::pair{&r.dport, FRA_DPORT_RANGE}}) {
    if (!*range) continue;
    const fib_rule_port_range pr{static_cast<uint16_t>((*range)->first), static_cast<uint16_t>((*range)->second)};
    req.Attr(static_cast<uint16_t>(attr), &pr, sizeof(pr));
  }
  // The extra byte sends the terminating zero along with the name.
  if (!r.iif.empty()) req.Attr(FRA_IIFNAME, r.iif.c_str(), r.iif.size() + 1);
  if (r.mark != 0) {
    req.U32(FRA_FWMARK, r.mark);
    // The full mask compares every bit, so a rule for 8227 does not match a mark that has further
    // bits set. A mark of 0 means no selector, so a rule cannot ask for unmarked traffic.
    req.U32(FRA_FWMASK, 0xffffffffu);
  }
  if (r.table != 0) req.U32(FRA_TABLE, static_cast<uint32_t>(r.table));
  req.U32(FRA_PRIORITY, static_cast<uint32_t>(r.priority));
  return req.Send(fmt::format("{} rule priority {}", add ? "add" : "delete", r.priority));
}

Error SetMtuAndUp(const std::string& name, uint32_t mtu) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return ErrnoError("control socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  Error err;
  ifr.ifr_mtu = static_cast<int>(mtu);
  if (::ioctl(s, SIOCSIFMTU, &ifr) < 0) err = ErrnoError(fmt::format("set mtu {}", mtu));
  // The MTU and the flags share a union in ifreq. Reading the flags here replaces the MTU bytes,
  // and the next step can then add IFF_UP without clearing flags already set.
  if (!err && ::ioctl(s, SIOCGIFFLAGS, &ifr) < 0) err = ErrnoError("read interface flags");
  if (!err) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) < 0) err = ErrnoError("set interface up");
  }
  ::close(s);
  return err;
}

// The first feature set the kernel takes: UDP segmentation is younger than TCP's. Without any,
// the header stays (all zero, every packet plain); the kernel then segments and checksums before
// the packets reach us, as it would without the header.
void SetOffload(int fd, bool segmentation) {
  constexpr unsigned kUso4 = 0x20, kUso6 = 0x40;  // newer than the system headers
  constexpr unsigned kTso = TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
  // Tried from most to least. With segmentation, a kernel that refuses the UDP bits still gets the
  // TCP ones; without it the first two entries are equal. The closing 0 asks for no offload at
  // all.
  const unsigned tries[] = {segmentation ? TUN_F_CSUM | kTso | kUso4 | kUso6 : TUN_F_CSUM,
                            segmentation ? TUN_F_CSUM | kTso : TUN_F_CSUM, 0u};
  for (unsigned features : tries) {
    if (::ioctl(fd, TUNSETOFFLOAD, features) == 0) return;
  }
}

}  // namespace

Device::~Device() { Close(); }

Error Device::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before the close, so a second call, such as the destructor's, cannot close a number
  // that has since been given to another file. A descriptor that is not owned stays open for the
  // host process.
  fd_ = -1;
  if (!owned_) return {};
  return ::close(fd) == 0 ? Error{} : ErrnoError("close tun");
}

Result<std::unique_ptr<Device>> Device::Open(const DeviceOptions& options) {
  int fd = options.file_descriptor;
  bool owned = false;
  size_t vnet = 0;
  std::string name = options.name;
  // A descriptor of 0, the default, means none was given, so the device is created here. For one
  // handed in, options.name must already name its interface, because the index is looked up by
  // that name.
  if (fd <= 0) {
    // The limit counts the terminating zero: with IFNAMSIZ at 16, a name has at most 15
    // characters.
    if (name.size() >= IFNAMSIZ) return Error::Format("interface name too long: {}", name);
    fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return ErrnoError("open /dev/net/tun");
    owned = true;
    ifreq ifr{};
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (options.offload ? IFF_VNET_HDR : 0));
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
      // The error is built before the close, which could change errno.
      Error e = ErrnoError(fmt::format("create tun {}", name));
      ::close(fd);
      return e;
    }
    // The kernel picks the final name when the given one is empty or a pattern such as tun%d, so
    // it is read back for the lookups below.
    name = ifr.ifr_name;
    if (options.offload) {
      vnet = sizeof(VnetHeader);
      SetOffload(fd, options.segmentation);
    }
  } else {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  const int index = static_cast<int>(::if_nametoindex(name.c_str()));
  // Built before the checks that follow, so each early return closes an owned descriptor and the
  // new device goes with it.
  std::unique_ptr<Device> dev(new Device(fd, name, index, owned, vnet));
  if (index == 0) return Error::Format("interface {} not found", name);
  if (Error e = SetMtuAndUp(name, options.mtu)) return e;
  for (const auto* list : {&options.inet4, &options.inet6}) {
    for (const Prefix& p : *list) {
      if (Error e = AddAddress(index, p)) return e;
    }
  }
  return dev;
}

Routes::~Routes() { Remove(); }

namespace {

// A process that died with its routes installed left its rules behind (the routes went with its
// device). Deleting by priority alone takes any rule there, whatever it selects.
void RemoveStaleRules(int af, int priority) {
  constexpr int kMostStale = 256;
  // Each request deletes one rule, so it is repeated until the kernel refuses, normally because
  // none is left. The bound keeps the loop finite.
  for (int i = 0; i < kMostStale; ++i) {
    NlRequest req(RTM_DELRULE, 0);
    auto* fr = req.Body<fib_rule_hdr>();
    fr->family = static_cast<uint8_t>(af);
    fr->action = FR_ACT_UNSPEC;
    fr->table = RT_TABLE_UNSPEC;
    req.U32(FRA_PRIORITY, static_cast<uint32_t>(priority));
    if (req.Send("delete stale rule")) return;
  }
}

}  // namespace

Result<std::unique_ptr<Routes>> Routes::Install(const Device& device, const DeviceOptions& dev_opts,
                                                const RouteOptions& options) {
  // Held from the start so that an early return below runs the destructor, which takes back
  // whatever was recorded up to then.
  std::unique_ptr<Routes> r(new Routes());
  r->ifindex_ = device.Index();
  r->table_ = options.table;
  // Both families are cleared before either is installed, even one that gets no rules this time.
  // With a rule_priority of 9000 this empties 9000 and 9001, so no other program's rules may live
  // there.
  for (int af : {AF_INET, AF_INET6}) {
    for (int priority : {options.rule_priority, options.rule_priority + 1}) RemoveStaleRules(af, priority);
    if (Error e = RemoveFilter(af, options.table)) return e;
  }
  if (Error e = r->InstallFamily(AF_INET, device, dev_opts.inet4, options.inet4_routes, options.inet4_exclude,
                                 options)) {
    return e;
  }
  if (Error e = r->InstallFamily(AF_INET6, device, dev_opts.inet6, options.inet6_routes, options.inet6_exclude,
                                 options)) {
    return e;
  }
  return r;
}

Error Routes::InstallFamily(int af, const Device& device, const std::vector<Prefix>& addrs,
                            const std::vector<Prefix>& given_routes, const std::vector<Prefix>& exclude,
                            const RouteOptions& options) {
  const bool served = !addrs.empty();
  // A family without device addresses is left alone unless routing is strict; then the code below
  // gives it rules but no routes.
  if (!served && !options.strict_route) return {};
  auto add_rule = [&](Rule rule) -> Error {
    if (Error e = ChangeRule(true, rule)) return e;
    // Recorded only once the kernel has taken it, so Remove does not ask for the deletion of a
    // rule that was never added.
    rules_.push_back(std::move(rule));
    return {};
  };
  // Lower priorities are looked at first, so with 9000 the exemptions at 9000 win over the
  // selecting rules at 9001.
  const int exempt = options.rule_priority, into = options.rule_priority + 1;
  // Exclusions first, looked up in the main table: the engine's own mark, then the lists.
  std::vector<Rule> exclusions;
  if (options.own_mark != 0) exclusions.push_back({.mark = options.own_mark});
  // A second rule for the same mark would select nothing new.
  if (!options.exclude_mac.empty() && options.exclude_mac_mark != options.own_mark) {
    exclusions.push_back({.mark = options.exclude_mac_mark});
  }
  for (const Prefix& p : exclude) exclusions.push_back({.to = p});
  for (const IdRange& u : options.exclude_uid) exclusions.push_back({.uid = u});
  for (const IdRange& p : options.exclude_src_port) exclusions.push_back({.sport = p});
  for (const IdRange& p : options.exclude_dst_port) exclusions.push_back({.dport = p});
  for (const std::string& i : options.exclude_interface) exclusions.push_back({.iif = i});
  // Each exclusion becomes its own rule because the selectors within one rule must all match.
  // Excluding user 1000 and destination port 53 gives two rules, and either is enough to stay on
  // the main table.
  for (Rule x : exclusions) {
    x.family = af;
    x.priority = exempt;
    x.table = RT_TABLE_MAIN;
    if (Error e = add_rule(std::move(x))) return e;
  }
  // What enters the device: every destination, or only the listed users, interfaces and senders.
  std::vector<Rule> selectors;
  for (const IdRange& u : options.include_uid) selectors.push_back({.uid = u});
  for (const std::string& i : options.include_interface) selectors.push_back({.iif = i});
  if (!options.include_mac.empty()) selectors.push_back({.mark = options.include_mac_mark});
  // A rule without selectors matches all traffic; it is used only when the user, interface and
  // hardware address lists are all empty.
  if (selectors.empty()) selectors.push_back({});
  // The routes go in before the rules that select their table. The other way round, selected
  // traffic would find the table empty and fall through to the main table for a moment.
  if (served) {
    std::vector<Prefix> routes = given_routes;
    if (routes.empty()) routes.push_back(Prefix::Parse(af == AF_INET ? "0.0.0.0/0" : "::/0").value());
    for (const Prefix& p : routes) {
      if (Error e = ChangeRoute(true, ifindex_, table_, p)) return e;
      routes_.push_back(p);
    }
  }
  // Without an address of this family on the device (strict routes), its selected traffic would
  // leave by another interface: it goes nowhere.
  for (Rule s : selectors) {
    s.family = af;
    s.priority = into;
    // Table 0 makes ChangeRule write an unreachable rule instead of a table lookup.
    s.table = served ? table_ : 0;
    if (Error e = add_rule(std::move(s))) return e;
  }
  if (!NeedsFilter(options)) return {};
  // Recorded before the attempt, unlike rules and routes, so Remove also clears chains that
  // InstallFilter left half built.
  filtered_.push_back(af);
  return InstallFilter({.family = af, .device = device.Name(), .served = served, .options = &options});
}

Error Routes::Remove() {
  if (removed_) return {};
  // Set before the work, so the destructor does nothing after an explicit call, and removals that
  // failed are not tried again.
  removed_ = true;
  Error last;
  for (int af : filtered_) {
    if (Error e = RemoveFilter(af, table_)) last = e;
  }
  // Backwards, so within a family the rules that send traffic into the device go before the
  // exemptions. In the opposite order the engine's own marked traffic could be drawn into the
  // device in between.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (Error e = ChangeRule(false, *it)) last = e;
  }
  // The routes go with the device when it disappears; removing them here keeps a shared device clean.
  for (const Prefix& p : routes_) {
    // A route failure is kept only when nothing failed before it: routes may already be gone with
    // their device, and that must not hide a rule or filter error.
    if (Error e = ChangeRoute(false, ifindex_, table_, p); e && !last) last = e;
  }
  return last;
}

namespace {

// The device of the main table's default route in /proc/net/route (IPv4) or /proc/net/ipv6_route.
std::string DefaultFromProc() {
  // The thread's own view: a thread moved into another namespace sees that namespace's routes.
  std::ifstream v4("/proc/thread-self/net/route");
  std::string line;
  std::getline(v4, line);  // header
  while (std::getline(v4, line)) {
    std::istringstream in(line);
    std::string ifname, dst, gw, flags, refcnt, use, metric, mask;
    if (!(in >> ifname >> dst >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (dst == "00000000" && mask == "00000000") return ifname;
  }
  std::ifstream v6("/proc/thread-self/net/ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream in(line);
    std::string dst, dst_len, src, src_len, next, metric, refcnt, use, flags, ifname;
    if (!(in >> dst >> dst_len >> src >> src_len >> next >> metric >> refcnt >> use >> flags >> ifname)) continue;
    // Addresses here are 32 hex digits without colons. The kernel can list an unreachable default
    // on lo, which leads nowhere and is passed over.
    if (dst == std::string(32, '0') && dst_len == "00" && ifname != "lo") return ifname;
  }
  return {};
}

}  // namespace

std::string DefaultInterfaceName() { return DefaultFromProc(); }

DefaultInterfaceMonitor::~DefaultInterfaceMonitor() { Close(); }

Result<std::unique_ptr<DefaultInterfaceMonitor>> DefaultInterfaceMonitor::Start(Callback changed) {
  std::unique_ptr<DefaultInterfaceMonitor> m(new DefaultInterfaceMonitor());
  m->changed_ = std::move(changed);
  // Non-blocking, because Run reads until the queue is empty and would otherwise hang in recv,
  // deaf to the stop event.
  m->nl_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  // On this and the later failures m is destroyed, and Close releases the descriptors opened so
  // far.
  if (m->nl_ < 0) return ErrnoError("route monitor socket");
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(m->nl_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) return ErrnoError("route monitor bind");
  m->stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m->stop_ < 0) return ErrnoError("route monitor eventfd");
  // Read after subscribing: a change in between is announced and compared against this.
  m->current_ = DefaultInterfaceName();
  // The thread keeps a plain pointer. It stays valid because moving the unique_ptr does not move
  // the object, and the destructor joins the thread before the members go.
  m->thread_ = std::thread([p = m.get()] { p->Run(); });
  return m;
}

void DefaultInterfaceMonitor::Close() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof(one));
    // The join comes before the closes, since Run still polls both descriptors until it returns.
    thread_.join();
  }
  if (nl_ >= 0) ::close(nl_);
  if (stop_ >= 0) ::close(stop_);
  nl_ = stop_ = -1;
}

void DefaultInterfaceMonitor::Run() {
  pollfd fds[2] = {{nl_, POLLIN, 0}, {stop_, POLLIN, 0}};
  // The thread tracks changes in its own copy and leaves current_ untouched, so Current can be
  // read from other threads without a lock.
  std::string last = current_;
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the netlink socket, so a stream of route changes cannot delay the stop.
    if (fds[1].revents) return;
    // Drain the burst (an overrun, ENOBUFS, only means messages were lost: look again anyway).
    while (::recv(nl_, buf, sizeof(buf), 0) > 0 || errno == ENOBUFS) {
    }
    // The messages themselves are thrown away; they only prompt a fresh look. A default that goes
    // from eth0 to none and back within one burst therefore causes no callback.
    const std::string now = DefaultInterfaceName();
    if (now == last) continue;
    last = now;
    changed_(now);
  }
}

std::string InterfaceNameByAddr(const IPAddr& addr) {
  ifaddrs* list = nullptr;
  // A failed listing gives the same empty name as an address that no interface matches.
  if (::getifaddrs(&list) != 0) return {};
  std::string exact, containing;
  const IPAddr want = addr.Unmap();
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Entries can lack an address or a netmask, and both are read below.
    if (!i->ifa_addr || !i->ifa_netmask) continue;
    IPAddr a, m;
    if (i->ifa_addr->sa_family == AF_INET) {
      a = IPAddr::FromSlice(reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr), 4);
      m = IPAddr::FromSlice(reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr), 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      a = IPAddr::FromSlice(reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr), 16);
      m = IPAddr::FromSlice(reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_netmask)->sin6_addr), 16);
    } else {
      continue;
    }
    // An exact match ends the search, even when an earlier interface's prefix already contained
    // the address.
    if (a == want) {
      exact = i->ifa_name;
      break;
    }
    int bits = 0;
    for (size_t k = 0; k < m.size(); ++k) bits += __builtin_popcount(m.data()[k]);
    if (containing.empty() && Prefix(a, bits).Contains(want)) containing = i->ifa_name;
  }
  ::freeifaddrs(list);
  return exact.empty() ? containing : exact;
}

}  // namespace ferrox::platform::tun
