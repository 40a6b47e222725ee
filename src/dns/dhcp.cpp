/*
 * Learns an interface's DNS servers by broadcasting a DHCP DISCOVER and reading the OFFER, then
 * sends queries to those servers. An exchange calls `resolve`, which starts a background discovery
 * when one is due, waits if there is no result yet, and hands the clients to `batchExchange`.
 * `ResolveDNSFromDHCP` does one round on its own socket, with a receiver task that reports through
 * a shared slot. The client's changing state is guarded by `lock_`, and a discovery stores its
 * result before it sets the event, so a woken waiter finds it.
 */
#include "dns/dhcp.hpp"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "common/runtime/event.hpp"
#include "common/runtime/runtime.hpp"
#include "common/utils/fastrand.hpp"
#include "component/iface/iface.hpp"
#include "dns/dhcp_socket.hpp"
#include "dns/upstream.hpp"
#include "log/log.hpp"

namespace ferrox::dns {

using common::net::IPAddr;
using common::net::Prefix;
using udp = asio::ip::udp;

const Error& ErrDHCPNotResponding() {
  static const Error e = Error::Sentinel("DHCP not responding");
  return e;
}
const Error& ErrDNSOptionNotFound() {
  static const Error e = Error::Sentinel("DNS option not found");
  return e;
}

namespace dhcpv4 {

namespace {
// Length of the fixed header. The cookie follows it, so options start at 236 + 4 = 240.
constexpr size_t kFixedLen = 236;
constexpr uint8_t kMagic[4] = {99, 130, 83, 99};
constexpr uint8_t kOptPad = 0;
constexpr uint8_t kOptDNS = 6;
constexpr uint8_t kOptMessageType = 53;
constexpr uint8_t kOptParamRequest = 55;
constexpr uint8_t kOptEnd = 255;
}  // namespace

std::vector<uint8_t> Discover(std::span<const uint8_t> hw, uint32_t xid) {
  std::vector<uint8_t> m(kFixedLen, 0);
  m[0] = 1;  // BOOTREQUEST
  m[1] = 1;  // Ethernet
  // Capped at 16, the room for the hardware address at offset 28, so the copy below cannot run
  // into the next field.
  m[2] = uint8_t(std::min<size_t>(hw.size(), 16));
  // Written high byte first, as `Parse` reads it back: 0x01020304 is sent as 1, 2, 3, 4.
  m[4] = uint8_t(xid >> 24);
  m[5] = uint8_t(xid >> 16);
  m[6] = uint8_t(xid >> 8);
  m[7] = uint8_t(xid);
  m[10] = 0x80;  // broadcast: we have no address yet to receive a unicast OFFER on
  std::copy_n(hw.begin(), m[2], m.begin() + 28);
  m.insert(m.end(), std::begin(kMagic), std::end(kMagic));
  m.insert(m.end(), {kOptMessageType, 1, kDiscover});
  // Subnet mask, router, domain name servers, domain name.
  m.insert(m.end(), {kOptParamRequest, 4, 1, 3, kOptDNS, 15});
  m.push_back(kOptEnd);
  return m;
}

Result<Offer> Parse(std::span<const uint8_t> w) {
  // The size check comes first and covers the fixed header and the cookie, so the reads up to the
  // options stay in bounds. An operation code of 2 marks a reply.
  if (w.size() < kFixedLen + 4 || w[0] != 2) return Error::New("dhcpv4: not a server reply");
  if (!std::equal(std::begin(kMagic), std::end(kMagic), w.begin() + kFixedLen)) {
    return Error::New("dhcpv4: bad magic cookie");
  }
  Offer o;
  o.xid = uint32_t(w[4]) << 24 | uint32_t(w[5]) << 16 | uint32_t(w[6]) << 8 | uint32_t(w[7]);
  // Pad and end are single bytes; other options are code, length, value. The bytes 6, 4, 192, 0,
  // 2, 1 add four bytes to `dns` and move `i` on by six. Both length checks come before the value
  // is touched.
  for (size_t i = kFixedLen + 4; i < w.size();) {
    const uint8_t code = w[i++];
    if (code == kOptPad) continue;
    if (code == kOptEnd) break;
    if (i >= w.size()) return Error::New("dhcpv4: truncated option");
    const size_t len = w[i++];
    if (i + len > w.size()) return Error::New("dhcpv4: truncated option");
    auto value = w.subspan(i, len);
    if (code == kOptMessageType && len == 1) o.message_type = value[0];
    if (code == kOptDNS) {
      if (!o.dns) o.dns.emplace();
      o.dns->insert(o.dns->end(), value.begin(), value.end());  // a long option may come in parts
    }
    i += len;
  }
  // Zero is the value for a type not seen; without a message type, the reply cannot be told to be
  // an OFFER.
  if (o.message_type == 0) return Error::New("dhcpv4: no message type");
  return o;
}

}  // namespace dhcpv4

namespace {

constexpr uint16_t kClientPort = 68;
constexpr uint16_t kServerPort = 67;
constexpr size_t kReadBuffer = 576;
constexpr Duration kDiscoveryTimeout = std::chrono::seconds(60);
constexpr Duration kIfaceCheckInterval = std::chrono::seconds(20);
constexpr Duration kRediscoverInterval = std::chrono::hours(1);

Result<std::shared_ptr<udp::socket>> ListenDHCPClient(const Executor& ex, const std::string& iface) {
  auto sock = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  sock->open(udp::v4(), ec);
  if (ec) return Error::FromCode(ec);
  // Address reuse has to be set before the bind to have effect, and lets the port be shared with a
  // DHCP client already running on the host. Sending to the broadcast address needs the broadcast
  // option.
  sock->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) sock->set_option(asio::socket_base::broadcast(true), ec);
  if (ec) return Error::FromCode(ec);
  if (Error e = BindToInterface(*sock, iface, kClientPort)) return e;
  return sock;
}

// Shared by the receiver and the waiting caller; either may finish first, so both hold it by
// shared_ptr.
struct OfferSlot {
  std::mutex mu;
  std::optional<std::vector<IPAddr>> servers;
  common::runtime::Event done;  // set when the receiver ends, with or without servers
};

// Ends on a receive error or on the first matching OFFER, with or without DNS servers. The event
// is set on each of these ways out, so the waiter is not left hanging.
Task<void> receiveOffer(std::shared_ptr<udp::socket> sock, uint32_t xid, std::shared_ptr<OfferSlot> slot) {
  std::vector<uint8_t> buf(kReadBuffer);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto offer = dhcpv4::Parse(std::span(buf.data(), n));
    // The port also sees traffic of other DHCP exchanges; malformed packets, other message types
    // and foreign transaction ids are skipped and the wait goes on.
    if (!offer || offer->message_type != dhcpv4::kOffer || offer->xid != xid) continue;
    if (!offer->dns || offer->dns->empty()) break;
    std::vector<IPAddr> ips;
    const auto& v = *offer->dns;
    // Four bytes make one address and a shorter rest is ignored: 10 bytes give two addresses.
    for (size_t i = 0; i + 4 <= v.size(); i += 4) ips.push_back(IPAddr::FromSlice(v.data() + i, 4));
    std::lock_guard lock(slot->mu);
    slot->servers = std::move(ips);
    break;
  }
  slot->done.Set();
}

}  // namespace

Task<Result<std::vector<IPAddr>>> ResolveDNSFromDHCP(context::ContextPtr ctx, std::string iface) {
  using namespace asio::experimental::awaitable_operators;
  Executor ex = co_await asio::this_coro::executor;
  auto sock = ListenDHCPClient(ex, iface);
  if (!sock) co_return sock.error();
  std::shared_ptr<udp::socket> s = *sock;
  // Closing makes the receiver's pending read fail, which ends its loop. Dropping this reference
  // would not be enough, as the receiver holds one of its own.
  struct Closer {
    std::shared_ptr<udp::socket> s;
    ~Closer() {
      boost::system::error_code ignored;
      s->close(ignored);
    }
  } closer{s};

  auto info = component::iface::ResolveInterface(iface);
  if (!info) co_return info.error();
  const uint32_t xid = uint32_t(common::utils::FastRand64());
  auto discover = dhcpv4::Discover((*info)->HardwareAddr, xid);
  auto slot = std::make_shared<OfferSlot>();
  // The receiver runs on the socket's own executor; the socket is closed here, on every way out.
  common::runtime::Spawn(ex, receiveOffer(s, xid, slot), "dhcp offer");
  auto [ec, n] = co_await s->async_send_to(asio::buffer(discover),
                                           udp::endpoint(asio::ip::address_v4::broadcast(), kServerPort),
                                           asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::FromCode(ec);
  if (!ctx->IsDone()) (void)co_await (slot->done.Wait() || ctx->Done());
  // The event is tested, not the context, so an offer that arrives together with the time-out
  // still counts.
  if (!slot->done.IsSet()) co_return ErrDHCPNotResponding();
  std::lock_guard lock(slot->mu);
  // Unset both when the OFFER named no DNS servers and when the receive failed.
  if (!slot->servers) co_return ErrDNSOptionNotFound();
  co_return std::move(*slot->servers);
}

namespace {

class dhcpClient final : public dnsClient, public std::enable_shared_from_this<dhcpClient> {
 public:
  explicit dhcpClient(std::string iface) : ifaceName_(std::move(iface)) {}

  std::string Address() override {
    // Lists the clients known now without starting a discovery; the text is empty until one has
    // succeeded.
    std::vector<std::string> addrs;
    for (const auto& c : Snapshot()) addrs.push_back(c->Address());
    return fmt::format("{}", fmt::join(addrs, ","));
  }

  Task<Result<Message>> ExchangeContext(ContextPtr ctx, Message msg) override {
    auto clients = co_await resolve(ctx);
    if (!clients) co_return clients.error();
    auto r = co_await batchExchange(ctx, std::move(*clients), std::move(msg));
    if (!r) co_return r.error();
    co_return std::move(r->msg);
  }

  void ResetConnection() override {
    for (const auto& c : Snapshot()) c->ResetConnection();
  }

 private:
  // Returns a copy, so callers use the clients without holding `lock_`.
  DnsClients Snapshot() {
    std::lock_guard lock(lock_);
    return clients_.value_or(DnsClients{});
  }

  Task<Result<DnsClients>> resolve(ContextPtr ctx) {
    using namespace asio::experimental::awaitable_operators;
    {
      std::lock_guard lock(lock_);
      auto need = invalidate();
      if (!need) {
        err_ = need.error();
      } else if (*need) {
        // A non-null `done_` means a discovery is running. The task holds a shared pointer to this
        // client, which keeps it alive until the result is stored.
        done_ = std::make_shared<common::runtime::Event>();
        common::runtime::Spawn(Discover(shared_from_this(), done_), "dhcp discovery");
      }
    }
    for (;;) {
      std::shared_ptr<common::runtime::Event> done;
      {
        std::lock_guard lock(lock_);
        // Clients from an earlier discovery are served at once while a new one runs. The wait
        // below is reached just when there is neither an error nor a list, and the loop then reads
        // the state again.
        if (err_) co_return err_;
        if (clients_) co_return *clients_;
        done = done_;
      }
      if (!done) co_return ErrDNSOptionNotFound();
      if (!ctx->IsDone()) (void)co_await (done->Wait() || ctx->Done());
      if (Error e = ctx->Err()) co_return e;
    }
  }

  // Called with lock_ held: whether a discovery must start.
  Result<bool> invalidate() {
    const Duration now = GetClock().Monotonic();
    if (now < ifaceInvalidate_) return false;
    // Moved on before the lookup, so a failing interface is also looked up at most once in 20
    // seconds.
    ifaceInvalidate_ = now + kIfaceCheckInterval;
    auto info = component::iface::ResolveInterface(ifaceName_);
    if (!info) return info.error();
    auto prefix = (*info)->PickIPv4Addr(IPAddr());
    if (!prefix) return prefix.error();
    // A changed address starts a discovery without waiting for the hour to pass; with the same
    // address, a check after 30 minutes leaves the servers as they are.
    if (now >= dnsInvalidate_ || *prefix != ifaceAddr_) {
      dnsInvalidate_ = now + kRediscoverInterval;
      ifaceAddr_ = *prefix;
      // A discovery already under way is not doubled.
      return done_ == nullptr;
    }
    return false;
  }

  static Task<void> Discover(std::shared_ptr<dhcpClient> self, std::shared_ptr<common::runtime::Event> done) {
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), kDiscoveryTimeout);
    auto ips = co_await ResolveDNSFromDHCP(ctx, self->ifaceName_);
    cancel();
    std::optional<DnsClients> clients;
    Error err;
    if (ips) {
      std::vector<NameServer> servers;
      for (const IPAddr& ip : *ips) {
        NameServer ns;
        // Net stays empty, which selects plain UDP, and the interface name as ProxyName ties the
        // traffic to the interface the servers were learned on.
        ns.Addr = common::net::JoinHostPort(ip.String(), "53");
        ns.ProxyName = self->ifaceName_;
        servers.push_back(std::move(ns));
      }
      // The servers are IP literals, so no resolver is needed for their names.
      clients = transform(servers, nullptr);
    } else {
      err = ips.error();
    }
    {
      std::lock_guard lock(self->lock_);
      // The three fields change together under the lock. A failure also clears the earlier
      // clients, and a success clears the earlier error.
      self->done_.reset();
      self->clients_ = std::move(clients);
      self->err_ = err;
    }
    done->Set();
  }

  std::string ifaceName_;
  // Guards the fields below; `ifaceName_` is not written after construction and is read without
  // it.
  std::mutex lock_;
  // Monotonic times before which the interface check and the hourly discovery are not due;
  // starting at zero makes both due on the first exchange.
  Duration ifaceInvalidate_{0};
  Duration dnsInvalidate_{0};
  Prefix ifaceAddr_;
  std::shared_ptr<common::runtime::Event> done_;
  std::optional<DnsClients> clients_;
  Error err_;
};

}  // namespace

DnsClientPtr NewDhcpClient(const std::string& iface) { return std::make_shared<dhcpClient>(iface); }

}  // namespace ferrox::dns
