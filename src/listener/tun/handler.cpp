/*
 * Sorts traffic from the TUN stack: DNS to a hijack address goes to the engine's resolver, and the
 * rest to the shared handler. ShouldHijackDns decides for both TCP and UDP; a hijacked connection
 * is relayed within its own task, while a hijacked datagram gets a new task. AnswerEchoLocally
 * makes the separate choice for ICMP echoes. ParseHijackEntry produces the address and port
 * entries the hijack test compares with.
 */
#include "listener/tun/handler.hpp"

#include "common/runtime/runtime.hpp"
#include "component/resolver/relay.hpp"
#include "component/resolver/resolver.hpp"
#include "log/log.hpp"

namespace ferrox::listener::tun {

namespace {

using common::net::Addr;
using common::net::IPAddr;

constexpr Duration kDnsReadLimit = std::chrono::seconds(10);
constexpr Duration kDnsAnswerLimit = std::chrono::seconds(5);
// Both the largest reply asked of the resolver and the smallest buffer that may hold it.
constexpr size_t kDnsReplyLimit = 2048;

// Answers one hijacked UDP query and sends the reply from the address the query went to. The
// query's own buffer takes the reply when it has room for the largest one.
Task<void> RelayDnsDatagram(common::buf::PooledBuffer buf, std::span<const std::byte> data,
                            common::net::PacketConnPtr writer, Addr reply_source) {
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), kDnsAnswerLimit);
  const std::span<const uint8_t> query(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  // `data` must start at the beginning of `buf`, because the query is read from there below. When
  // the buffer is replaced the query is copied first, and `data` and `query` must not be read
  // after that: only the size of `query` is used.
  if (buf.capacity() < kDnsReplyLimit) {
    auto bigger = common::buf::PooledBuffer::Get(kDnsReplyLimit);
    std::memcpy(bigger.data(), data.data(), data.size());
    buf = std::move(bigger);
  }
  const std::span<uint8_t> out(reinterpret_cast<uint8_t*>(buf.data()), kDnsReplyLimit);
  // Query and reply share the same memory. `buf` lives in this task until WriteTo has finished, so
  // the reply bytes stay valid.
  auto reply = co_await component::resolver::RelayDnsPacket(
      ctx, std::span<const uint8_t>(out.data(), query.size()), out, static_cast<int>(kDnsReplyLimit));
  cancel();
  // Without a reply nothing is sent, and the client sees an unanswered query.
  if (!reply) co_return;
  co_await writer->WriteTo(std::as_bytes(reply->bytes()), reply_source);
}

bool InAny(const std::vector<Prefix>& prefixes, const IPAddr& ip) {
  for (const Prefix& p : prefixes) {
    if (p.Contains(ip)) return true;
  }
  return false;
}

}  // namespace

Result<AddrPort> ParseHijackEntry(std::string_view entry) {
  std::string text(entry);
  if (auto scheme = text.find("://"); scheme != std::string::npos) text.erase(0, scheme + 3);
  if (auto any = text.find("any"); any != std::string::npos) text.replace(any, 3, "0.0.0.0");
  auto ap = AddrPort::Parse(text);
  if (!ap) return Error::Wrap("parse dns-hijack url error", ap.error());
  return *ap;
}

bool TunHandler::ShouldHijackDns(const AddrPort& destination) const {
  static const IPAddr kAny4 = IPAddr::Parse("0.0.0.0").value();
  static const IPAddr kAny6 = IPAddr::Parse("::").value();
  const IPAddr dst = destination.addr.Unmap();
  for (const AddrPort& entry : dns_) {
    const IPAddr a = entry.addr.Unmap();
    if (a == dst && entry.port == destination.port) return true;
    if ((a == kAny4 || a == kAny6) && destination.port == 53) return true;
  }
  return false;
}

// A destination that is not an IP address is never hijacked and goes to the shared handler.
Task<Error> TunHandler::NewConnection(context::ContextPtr ctx, common::net::ConnPtr conn,
                                      handler::SessionMetadata metadata) {
  const auto* dst = metadata.Destination.IP();
  if (dst && ShouldHijackDns(*dst)) {
    log::Debugln("[DNS] hijack tcp:{}", dst->String());
    co_return co_await component::resolver::RelayDnsConn(std::move(ctx), std::move(conn), kDnsReadLimit);
  }
  co_return co_await shared_->NewConnection(std::move(ctx), std::move(conn), std::move(metadata));
}

void TunHandler::NewPacket(const context::ContextPtr& ctx, common::buf::PooledBuffer buf,
                           std::span<const std::byte> data, const handler::SessionMetadata& metadata,
                           common::net::PacketConnPtr writer, handler::ListenerHandler::MappingKey key) {
  const auto* dst = metadata.Destination.IP();
  if (dst && ShouldHijackDns(*dst)) {
    log::Debugln("[DNS] hijack udp:{} from {}", dst->String(), metadata.Source.String());
    // The buffer moves into the task together with the view into it, so the query outlives this
    // call. `ctx` is not passed on; the task sets its own 5 s limit.
    common::runtime::Spawn(RelayDnsDatagram(std::move(buf), data, std::move(writer), metadata.Destination),
                           "tun dns hijack");
    return;
  }
  shared_->NewPacket(ctx, std::move(buf), data, metadata, std::move(writer), key);
}

bool TunHandler::AnswerEchoLocally(const AddrPort& source, const AddrPort& destination) const {
  const IPAddr dst = destination.addr.Unmap();
  auto enhancer = component::resolver::CurrentDns()->enhancer;
  const bool local = disableICMPForwarding_ || InAny(inet4_, dst) || InAny(inet6_, dst) ||
                     (enhancer && enhancer->IsFakeIP(dst));
  if (local) {
    log::Infoln("[ICMP] {} {} --> {} using fake ping echo", "icmp", source.addr.String(), dst.String());
  } else {
    log::Infoln("[ICMP] {} {} --> {} using DIRECT", "icmp", source.addr.String(), dst.String());
  }
  return local;
}

}  // namespace ferrox::listener::tun
