/*
 * Turns streams and datagrams accepted by inbound protocols into connections and packets for the
 * tunnel. A stream whose destination is one of the reserved names is not handed over but unpacked,
 * and what it carries comes back through NewConnection or NewPacketConnection with the outer
 * session's protocol and source. NewPacketConnection reads a datagram flow in a loop while replies
 * return through a write cell shared by the flow's packets, whose lock orders them against the
 * flow's end. Record builds the metadata on these paths; HandleSocket starts from the one
 * NewSocket returns.
 */
#include "listener/handler/handler.hpp"

#include "common/net/errors.hpp"
#include "common/net/packet/packet_conn.hpp"
#include "common/runtime/async_mutex.hpp"
#include "common/utils/uuid.hpp"
#include "log/log.hpp"
#include "adapter/inbound/util.hpp"
#include "adapter/outbound/util.hpp"
#include "constant/inner.hpp"
#include "transport/mux/session_layer.hpp"

namespace ferrox::listener::handler {

namespace net = common::net;
using constant::Metadata;
using constant::MetadataPtr;
using constant::NetWork;

namespace {

// The write side of a datagram flow, emptied (under the lock) when the flow ends, so that a late
// reply never reaches a closed flow.
struct FlowWriter {
  // Held for the whole of a write, so replies to one flow go out one at a time and the flow's end
  // waits for a reply in progress.
  common::runtime::AsyncMutex mu;
  // Null once the flow has ended, or from the start if the caller of NewPacket gave no writer.
  net::PacketConnPtr writer;
  std::function<void(const Error&)> failed;  // set before the first datagram, then only read
};

// One datagram handed to the tunnel.
class Packet final : public constant::UDPPacket {
 public:
  // `data` is a view and `buf` the storage handed over with it, so the bytes stay valid until Drop
  // or the packet's destruction.
  Packet(std::shared_ptr<FlowWriter> writer, net::Addr r_addr, net::Addr l_addr, common::buf::PooledBuffer buf,
         std::span<const std::byte> data)
      : writer_(std::move(writer)), rAddr_(std::move(r_addr)), lAddr_(std::move(l_addr)), buff_(std::move(buf)),
        data_(data) {}

  std::span<const std::byte> Data() const override { return data_; }
  void Drop() override {
    // The view is cleared along with its storage, so Data returns an empty span afterwards instead
    // of a dangling one. WriteBack still works after Drop, because the write cell is kept.
    data_ = {};
    buff_.reset();
  }
  // Returns the address that identifies the flow, not that of a local socket; the tunnel keys its
  // mapping by this text.
  net::Addr LocalAddr() const override { return rAddr_; }
  std::optional<net::Addr> InAddr() const override { return lAddr_; }
  void HandshakeFailure(const Error& err) override {
    if (writer_->failed) writer_->failed(err);
  }
  Task<IoResult> WriteBack(std::span<const std::byte> data, const net::Addr& addr) override {
    if (addr.IsEmpty()) co_return IoResult{0, Error::New("address is invalid")};
    auto writer = writer_;  // the packet may be released while the reply is written
    auto guard = co_await writer->mu.ScopedLock();
    // Reached with a null writer when the flow ended before this reply got the lock.
    if (!guard || !writer->writer) co_return IoResult{0, Error::New("writeBack to closed connection")};
    co_return co_await writer->writer->WriteTo(data, addr);
  }

 private:
  std::shared_ptr<FlowWriter> writer_;
  net::Addr rAddr_;
  net::Addr lAddr_;
  common::buf::PooledBuffer buff_;
  std::span<const std::byte> data_;
};

// Relabels an IP endpoint with another network name. A domain endpoint gives an empty address, so
// the raw addresses in Record stay empty for domains.
net::Addr AsNetwork(const net::Addr& addr, std::string_view network) {
  if (const auto* ip = addr.IP()) return net::Addr(std::string(network), *ip);
  return {};
}

// A SOCKS-form destination as an address or a domain endpoint.
net::Addr FromSocks(const transport::socks5::Addr& a, std::string_view network) {
  if (auto ip = a.UDPAddr()) return net::Addr(std::string(network), *ip->IP());
  const auto& b = a.Bytes();
  // The form is type, length, name and a two-byte big-endian port, hence the length plus 4.
  // "example.com" has 11 bytes, so the whole must be 15; port bytes 0x01 0xBB give 443. Whatever
  // does not fit ends as an empty address.
  if (b.size() >= 4 && b[0] == transport::socks5::kAtypDomainName && b.size() == size_t{b[1]} + 4) {
    return net::Addr(std::string(network), std::string(reinterpret_cast<const char*>(b.data() + 2), b[1]),
                     static_cast<uint16_t>(b[b.size() - 2] << 8 | b[b.size() - 1]));
  }
  return {};
}

// A multiplexed session's end: its carrier closing, however abruptly, is how sessions end.
Error SessionEnd(Error err) {
  // An unexpected end of data is added here because the packet check alone does not treat it as
  // ordinary.
  if (ShouldIgnorePacketError(err) || err.Is(Error::UnexpectedEOF())) return {};
  return err;
}

// A sub-stream's metadata: the session's protocol and source, its own destination.
SessionMetadata Inner(const SessionMetadata& session, net::Addr destination) {
  return SessionMetadata{session.Protocol, session.Source, std::move(destination)};
}

}  // namespace

// Must list the same names as the branches of ParseSpecialFqdn. The packet-address name is absent
// on purpose of the flow: it is recognised in NewPacketConnection, where it wraps datagrams and
// not a stream.
bool IsSpecialFqdn(std::string_view host) {
  return host == kMuxDestination || host == kVmessMuxDestination || host == kUoTV1Destination ||
         host == kUoTV2Destination;
}

// Creation through a shared pointer is required, since ParseSpecialFqdn calls shared_from_this.
Result<ListenerHandlerPtr> ListenerHandler::New(ListenerConfig config) {
  return std::make_shared<ListenerHandler>(Private{}, std::move(config));
}

// The additions run in a fixed order: those of the listener, then those of the session, then the
// user name. A later one overwrites what an earlier one set in the same field, so the session's
// own values win. A null context just skips the last two.
MetadataPtr ListenerHandler::Record(NetWork network, const context::ContextPtr& ctx, const SessionMetadata& md,
                                    const net::Addr& in_addr) const {
  auto m = std::make_shared<Metadata>();
  m->NetWork = network;
  m->Type = config_.Type;
  const std::string_view name = network == NetWork::kTCP ? "tcp" : "udp";
  m->RawSrcAddr = AsNetwork(md.Source, name);
  m->RawDstAddr = AsNetwork(md.Destination, name);
  adapter::inbound::WithDstAddr(md.Destination)(*m);
  adapter::inbound::WithSrcAddr(md.Source)(*m);
  adapter::inbound::WithInAddr(in_addr)(*m);
  adapter::inbound::ApplyAdditions(*m, config_.Additions);
  if (ctx) {
    if (const auto* extra = ctx->Value<SessionAdditions>()) adapter::inbound::ApplyAdditions(*m, extra->list);
    if (const auto* user = ctx->Value<SessionUser>()) m->InUser = user->name;
  }
  return m;
}

Task<Error> ListenerHandler::NewConnection(context::ContextPtr ctx, net::ConnPtr conn, SessionMetadata metadata) {
  if (metadata.Destination.IsDomain() && IsSpecialFqdn(metadata.Destination.Host())) {
    co_return co_await ParseSpecialFqdn(std::move(ctx), std::move(conn), std::move(metadata));
  }
  // Built before the connection is moved away, since it needs the local address.
  auto record = Record(NetWork::kTCP, ctx, metadata, conn->LocalAddr());
  co_await config_.Tunnel->HandleTCPConn(std::move(conn), std::move(record));
  // No error is returned whatever became of the connection, as HandleTCPConn yields no result
  // here.
  co_return Error{};
}

// The mux handlers call back into NewConnection, so a sub-stream addressed to a reserved name is
// unpacked in turn.
Task<Error> ListenerHandler::ParseSpecialFqdn(context::ContextPtr ctx, net::ConnPtr conn, SessionMetadata metadata) {
  // The reference points into this coroutine's own parameter, so `metadata` may be copied into the
  // handlers below but not moved from.
  const std::string& host = metadata.Destination.Host();
  // Captured by the handlers to keep this object alive for as long as a sub-stream still uses it.
  auto self = shared_from_this();
  if (host == kMuxDestination) {
    // The handler and options are named: temporaries in an awaited call are not safe everywhere.
    transport::mux::StreamHandler handler =
        [self, ctx, metadata](transport::mux::StreamRequest request, net::ConnPtr stream) -> Task<void> {
          const std::string_view network = request.UDP() ? "udp" : "tcp";
          auto md = Inner(metadata, FromSocks(request.destination, network));
          Error err;
          if (request.UDP()) {
            err = co_await self->NewPacketConnection(ctx, transport::mux::NewPacketStream(request, stream, true), md);
          } else {
            err = co_await self->NewConnection(ctx, stream, md);
          }
          // A sub-stream's failure is logged here and goes no further, so it is not returned as
          // the session's error.
          if (Error e = SessionEnd(err)) self->NewError(ctx, e);
        };
    const transport::mux::BrutalOptions brutal{
        .enabled = config_.MuxOption.Brutal.Enabled,
        .send_bps = adapter::outbound::StringToBps(config_.MuxOption.Brutal.Up),
        .receive_bps = adapter::outbound::StringToBps(config_.MuxOption.Brutal.Down)};
    co_return SessionEnd(
        co_await transport::mux::ServeSessionLayer(std::move(conn), config_.MuxOption.Padding, handler, brutal));
  }
  if (host == kVmessMuxDestination) {
    transport::mux::MuxCoolHandler handler = [self, ctx, metadata](transport::mux::MuxCoolTarget target,
                                                                    net::ConnPtr stream,
                                                                    net::PacketConnPtr packets) -> Task<void> {
          auto md = Inner(metadata, target.destination);
          // A null stream is what marks a datagram sub-stream; `target.failed` then lets the
          // tunnel report a failed handshake back to it.
          Error err = stream ? co_await self->NewConnection(ctx, stream, md)
                             : co_await self->NewPacketConnection(ctx, packets, md, target.failed);
          if (Error e = SessionEnd(err)) self->NewError(ctx, e);
        };
    co_return SessionEnd(co_await transport::mux::ServeMuxCool(std::move(conn), handler));
  }
  if (host == kUoTV1Destination) {
    // Version 1 has no request to read first, so the destination is asked of the flow itself.
    auto flow = std::make_shared<transport::uot::UotConn>(conn, transport::uot::Options{.version = 1, .server = true});
    co_return co_await NewPacketConnection(ctx, flow, Inner(metadata, flow->Destination()));
  }
  if (host == kUoTV2Destination) {
    // Must be read before the connection is wrapped, or the request's bytes would be taken for
    // datagrams.
    auto request = co_await transport::uot::ReadRequest(*conn);
    if (!request) co_return Error::Wrap("read UoT request", request.error());
    // The request is read: what follows is datagrams alone, with or without addresses.
    auto flow = std::make_shared<transport::uot::UotConn>(
        conn, transport::uot::Options{
                  .version = 0, .server = true, .connect = request->connect, .destination = request->destination});
    co_return co_await NewPacketConnection(ctx, flow, Inner(metadata, request->destination));
  }
  co_return Error::New("not special fqdn");
}

Task<Error> ListenerHandler::NewPacketConnection(context::ContextPtr ctx, net::PacketConnPtr flow,
                                                 SessionMetadata metadata, std::function<void(const Error&)> failed) {
  if (metadata.Destination.IsDomain() && metadata.Destination.Host() == kPacketAddrDestination) {
    // Wrapped before the reader and the write cell take the flow, so that both directions go
    // through the wrapper.
    flow = std::make_shared<transport::mux::PacketAddrConn>(std::move(flow), metadata.Destination);
  }
  // The random UUID gives this flow a mapping of its own in the tunnel, even when another flow
  // comes from the same source. The listener type and port 0 merely fill out the address.
  const net::Addr r_addr(std::string(constant::String(config_.Type)), common::utils::NewUUIDV4().String(), 0);
  net::Addr in_addr = flow->LocalAddr();
  if (ctx) {
    // An address carried by the context replaces the flow's own local address in the records.
    if (const auto* in = ctx->Value<SessionInAddr>()) in_addr = in->addr;
  }
  auto writer = std::make_shared<FlowWriter>();
  writer->writer = flow;
  writer->failed = std::move(failed);
  auto reader = net::packet::NewEnhancePacketConn(flow);
  Error err;
  for (;;) {
    auto r = co_await reader->WaitReadFrom();
    if (r.err) {
      err = r.err;
      break;  // r.put releases the failed read's buffer
    }
    // The read buffer moves into the packet along with the view of its bytes, so the next read
    // cannot overwrite a datagram the tunnel still holds.
    auto p = std::make_shared<Packet>(writer, r_addr, in_addr, std::move(r.put), r.data);
    // The destination is taken from the datagram and not from the session, since one flow may
    // address many peers.
    auto record = Record(NetWork::kUDP, ctx, SessionMetadata{metadata.Protocol, metadata.Source, r.addr}, in_addr);
    config_.Tunnel->HandleUDPPacket(std::move(p), std::move(record));
  }
  {
    // Emptying the cell under the lock before closing means that a reply either finishes first or
    // finds no writer and gets an error.
    auto guard = co_await writer->mu.ScopedLock();
    writer->writer.reset();
  }
  flow->Close();
  if (ShouldIgnorePacketError(err)) co_return Error{};
  co_return err;
}

// Takes a single datagram from a protocol that does its own reading. Its write cell is not shared
// with later packets and is not emptied here, so the given writer has to cope with replies that
// come late. No handshake callback is set.
void ListenerHandler::NewPacket(const context::ContextPtr& ctx, common::buf::PooledBuffer buf,
                                std::span<const std::byte> data, const SessionMetadata& metadata,
                                net::PacketConnPtr writer, MappingKey key) {
  auto cell = std::make_shared<FlowWriter>();
  // Read before the writer is moved into the cell; without a writer the address stays empty and
  // WriteBack will fail.
  net::Addr in_addr = writer ? writer->LocalAddr() : net::Addr();
  cell->writer = std::move(writer);
  // The tunnel keys a mapping by the packet's address text: a pair gets an address of its own.
  net::Addr mapping = AsNetwork(metadata.Source, "udp");
  if (key == MappingKey::kSourceAndDestination) {
    // Source A:1000 sending to B:53 becomes "A:1000>B:53", so the same source talking to another
    // destination gets a second mapping. By default the source alone is the key.
    mapping = net::Addr("udp", mapping.String() + ">" + metadata.Destination.String(), 0);
  }
  auto p = std::make_shared<Packet>(std::move(cell), std::move(mapping), in_addr, std::move(buf), data);
  config_.Tunnel->HandleUDPPacket(std::move(p), Record(NetWork::kUDP, ctx, metadata, in_addr));
}

void ListenerHandler::NewError(const context::ContextPtr&, const Error& err) const {
  log::Warnln("{} listener get error: {}", constant::String(config_.Type), err.Message());
}

Task<void> ListenerHandler::HandleSocket(transport::socks5::Addr target, net::ConnPtr conn,
                                         std::vector<Addition> additions) {
  auto [c, record] = adapter::inbound::NewSocket(target, std::move(conn), config_.Type, config_.Additions);
  if (IsSpecialFqdn(record->Host)) {
    // The additions travel in the context here, so that Record applies them to what the session
    // carries; on the ordinary path they go straight onto the record.
    auto ctx = context::WithValue(context::Context::Background(), SessionAdditions{std::move(additions)});
    Error err = co_await ParseSpecialFqdn(ctx, c, ConvertMetadata(*record));
    if (err) {
      NewError(ctx, err);
      // On failure the connection is closed here, which is why ParseSpecialFqdn was given a copy
      // of the pointer.
      c->Close();
    }
    co_return;
  }
  adapter::inbound::ApplyAdditions(*record, additions);
  co_await config_.Tunnel->HandleTCPConn(std::move(c), std::move(record));
}

// Leaves Source empty when the record has no valid source address.
SessionMetadata ConvertMetadata(const Metadata& metadata) {
  const std::string network = metadata.NetWork == NetWork::kUDP ? "udp" : "tcp";
  SessionMetadata md;
  md.Protocol = std::string(constant::String(metadata.Type));
  if (metadata.SrcIP.IsValid()) md.Source = net::Addr(network, net::AddrPort{metadata.SrcIP, metadata.SrcPort});
  const std::string dst = metadata.String();
  // The destination text decides the kind of endpoint: one that parses as an IP address becomes an
  // address, anything else a domain name with the same port.
  if (auto ip = net::IPAddr::TryParse(dst)) {
    md.Destination = net::Addr(network, net::AddrPort{*ip, metadata.DstPort});
  } else {
    md.Destination = net::Addr(network, dst, metadata.DstPort);
  }
  return md;
}

bool ShouldIgnorePacketError(const Error& err) {
  // Success counts as ignorable too, so callers can pass a result without testing it first.
  if (!err) return true;
  if (err.IsTimeout() || err.IsEOF() || err.IsClosed() || err.IsKind(ErrorKind::kCanceled) ||
      err.IsKind(ErrorKind::kDeadlineExceeded) || err.Is(net::ErrClosedPipe())) {
    return true;
  }
  // A reset is recognised by its message text, so this depends on the wording of the error.
  return err.Message().find("connection reset by peer") != std::string::npos;
}

// The three names differ in nothing but being accepted: the network is not passed on, so "tcp4"
// does not force IPv4. The context is not used either.
Result<net::ConnPtr> Dialer::DialContext(const context::ContextPtr&, std::string_view network,
                                         std::string_view address) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Error::Format("unsupported network {}", network);
  }
  return constant::inner::HandleTcp(t_, std::string(address), proxy_);
}

// Fails for every call, so this dialer serves streams alone.
Result<net::PacketConnPtr> Dialer::ListenPacket(const context::ContextPtr&, std::string_view) const {
  return Error::New("unsupported ListenPacket");
}

}  // namespace ferrox::listener::handler
