/*
 * Answers DNS traffic inside the process instead of dialing a server. A stream gets one end of an
 * in-memory pipe whose other end is served by the DNS relay. A datagram session starts a detached
 * task for each accepted query, and the tasks pass their replies to the readers through a channel.
 * Closing the session cancels the shared context and closes that channel, which ends the tasks and
 * the waiting reads.
 */
#include "adapter/outbound/dns.hpp"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/outbound/conn.hpp"
#include "common/buf/pooled_buffer.hpp"
#include "common/net/deadline/pipe.hpp"
#include "common/net/packet/packet_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "component/resolver/relay.hpp"
#include "context/context.hpp"
#include "log/log.hpp"

namespace ferrox::adapter::outbound {

namespace {

using common::net::Addr;

const common::net::IPAddr& PlaceholderIP() {
  static const auto ip = common::net::IPAddr::V4(127, 0, 0, 2);
  return ip;
}

// One answered query waiting for a reader; its buffer goes back to the pool with it.
struct dnsPacket {
  common::buf::PooledBuffer put;
  // Bytes of the reply in `put`, whose block is allocated at the full size limit.
  size_t n = 0;
  // Where the query was sent, given to the reader as the reply's source.
  Addr addr;
};

// Replies come out in the order the relays finish, not the order of the writes.
class dnsPacketConn final : public common::net::PacketConn {
 public:
  using Queue = asio::experimental::concurrent_channel<void(boost::system::error_code, dnsPacket)>;

  // With a capacity of 1, one finished reply can wait without a reader; further tasks stay
  // suspended in their send. The context hangs off the background one, so the session is not bound
  // to the context of the call that opened it.
  explicit dnsPacketConn(Executor ex) : ex_(ex), response_(std::make_shared<Queue>(ex, 1)) {
    std::tie(ctx_, cancel_) = context::WithCancel(context::Context::Background());
  }
  ~dnsPacketConn() override { Close(); }

  Task<IoResult> WriteTo(std::span<const std::byte> data, const Addr& to) override {
    if (ctx_->IsDone()) co_return IoResult{0, Error::Closed()};
    // A 2048-byte query is still relayed; one of 2049 bytes is reported as fully written but gets
    // no reply.
    if (data.size() > kDnsPacketLimit) co_return IoResult{data.size(), {}};  // dropped without a trace
    // Taken at full size, not the query's size, because the reply may be written over the query in
    // the same block.
    auto buf = common::buf::PooledBuffer::Get(kDnsPacketLimit);
    std::memcpy(buf.data(), data.data(), data.size());
    // The task gets its own copy of the data and shared references to context and queue, never
    // `this`, so it may outlive both the caller's span and this object.
    common::runtime::Spawn(ex_, Answer(ctx_, response_, std::move(buf), data.size(), to), "dns adapter query");
    co_return IoResult{data.size(), {}};
  }

  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override {
    auto [ec, p] = co_await response_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ReadFromResult{0, {}, Error::Closed()};
    // A reply longer than `buf` is cut: 600 bytes read into 512 give 512, and the rest is lost.
    size_t n = std::min(p.n, buf.size());
    std::memcpy(buf.data(), p.put.data(), n);
    co_return ReadFromResult{n, std::move(p.addr), {}};
  }

  Task<common::net::packet::WaitReadResult> WaitReadFrom() override {
    auto [ec, p] = co_await response_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return common::net::packet::WaitReadResult{{}, {}, {}, Error::Closed()};
    // The span points into the pooled block, whose ownership then moves into the result, so the
    // data is usable only while that buffer is held.
    std::span<std::byte> data(p.put.data(), p.n);
    co_return common::net::packet::WaitReadResult{data, std::move(p.put), std::move(p.addr), {}};
  }

  Error Close() override {
    // Cancelling first lets a task that has not sent yet see the end and stop; closing the queue
    // then releases blocked senders and readers. The destructor repeats this after an explicit
    // Close.
    cancel_();
    response_->close();
    return {};
  }
  Addr LocalAddr() const override { return Addr::Udp({common::net::IPAddr::V4(127, 0, 0, 1), 53}); }
  Error SetDeadline(common::net::Deadline) override { return {}; }
  Error SetReadDeadline(common::net::Deadline) override { return {}; }
  Error SetWriteDeadline(common::net::Deadline) override { return {}; }
  Executor GetExecutor() const override { return ex_; }

 private:
  // Relays one query into its own buffer and queues the reply, waiting for a reader or the close.
  static Task<void> Answer(context::ContextPtr parent, std::shared_ptr<Queue> queue, common::buf::PooledBuffer buf,
                           size_t n, Addr to) {
    // A child of the session's context, so a query ends at the time limit or at Close, whichever
    // comes first.
    auto [ctx, cancel] = context::WithTimeout(parent, kDnsQueryTimeout);
    auto* area = reinterpret_cast<uint8_t*>(buf.data());
    auto packed = co_await component::resolver::RelayDnsPacket(ctx, std::span<const uint8_t>(area, n),
                                                                std::span<uint8_t>(area, kDnsPacketLimit),
                                                                static_cast<int>(kDnsPacketLimit));
    cancel();
    // A failed or oversized answer is dropped, which looks to the client like a lost datagram.
    if (!packed || packed->size() > kDnsPacketLimit) co_return;
    size_t len = packed->size();
    // A reply built elsewhere is copied in; the size check above guarantees that it fits.
    if (!packed->InPlace()) std::memcpy(area, packed->data(), len);
    if (parent->IsDone()) co_return;
    // Named first: g++ 12 mishandles temporaries built inside a co_await expression.
    dnsPacket reply{std::move(buf), len, std::move(to)};
    // The tuple form returns a closed queue as an error code instead of throwing, and the code is
    // ignored since nobody is left to read.
    auto send = queue->async_send(boost::system::error_code{}, std::move(reply), asio::as_tuple(asio::use_awaitable));
    co_await std::move(send);
  }

  Executor ex_;
  std::shared_ptr<Queue> response_;
  context::ContextPtr ctx_;
  context::CancelFunc cancel_;
};

}  // namespace

Task<Result<constant::ConnPtr>> Dns::DialContext(ContextPtr, MetadataPtr) {
  auto ex = co_await asio::this_coro::executor;
  auto [near, far] = common::net::deadline::Pipe(ex);
  // The lambda captures nothing and takes the pipe end as a parameter, which lives in the
  // coroutine frame; a capture would dangle once the temporary lambda is gone.
  common::runtime::Spawn(
      ex,
      [](common::net::ConnPtr c) -> Task<void> {
        (void)co_await component::resolver::RelayDnsConn(context::Context::Background(), std::move(c), Duration::zero());
      }(far),
      "dns adapter stream");
  co_return NewConn(near, *this);
}

Task<Result<constant::PacketConnPtr>> Dns::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  log::Debugln("[DNS] hijack udp:{} from {}", metadata->RemoteAddress(),
               common::net::JoinHostPort(metadata->SrcIP.Unmap().String(), std::to_string(metadata->SrcPort)));
  co_await ResolveUDP(ctx, metadata);
  auto ex = co_await asio::this_coro::executor;
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return newPacketConn(std::make_shared<dnsPacketConn>(ex), self);
}

Task<Error> Dns::ResolveUDP(ContextPtr, MetadataPtr metadata) {
  // No lookup is made for a host name; an address already present is kept.
  if (!metadata->DstIP.IsValid()) metadata->DstIP = PlaceholderIP();
  co_return Error{};
}

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option) {
  return std::make_shared<Dns>(
      BaseOption{.Name = option.Name, .Type = constant::AdapterType::kDns, .UDP = true, .Basic = option.Basic});
}

}  // namespace ferrox::adapter::outbound
