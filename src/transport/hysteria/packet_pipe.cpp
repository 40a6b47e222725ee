/*
 * Joins two packet connections through a pair of bounded in-memory queues. PacketPipe gives both
 * ends the same two queues in opposite roles, so a write on one end becomes a read on the other.
 * Packets are copied into the queue with their address, and closing or destroying either end shuts
 * both directions.
 */
#include "transport/hysteria/packet_pipe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ferrox::transport::hysteria {

namespace {

using Queue = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                          std::pair<std::vector<std::byte>, common::net::Addr>)>;

class PipeEnd final : public common::net::PacketConn {
 public:
  PipeEnd(Executor ex, std::shared_ptr<Queue> in, std::shared_ptr<Queue> out, common::net::Addr local)
      : ex_(std::move(ex)), in_(std::move(in)), out_(std::move(out)), local_(std::move(local)) {}
  ~PipeEnd() override { Close(); }

  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override {
    // as_tuple delivers a closed queue as an error code rather than an exception, which the next
    // line turns into Error::Closed.
    auto [ec, pkt] = co_await in_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ReadFromResult{0, {}, Error::Closed()};
    // A packet longer than `buf` is cut to fit and its remainder is lost, as with a datagram
    // socket.
    const size_t n = std::min(buf.size(), pkt.first.size());
    std::copy_n(pkt.first.begin(), n, buf.begin());
    co_return ReadFromResult{n, std::move(pkt.second), {}};
  }
  Task<IoResult> WriteTo(std::span<const std::byte> data, const common::net::Addr& to) override {
    if (!out_->is_open()) co_return IoResult{0, Error::Closed()};
    // try_send never waits. Its result is ignored, so a packet dropped by a full queue still
    // counts as written.
    out_->try_send(boost::system::error_code{}, std::pair{std::vector<std::byte>(data.begin(), data.end()), to});
    co_return IoResult{data.size(), {}};
  }
  Error Close() override {
    in_->close();
    out_->close();
    return {};
  }
  common::net::Addr LocalAddr() const override { return local_; }
  // Deadlines have no effect here: a pending read ends with a packet or with Close.
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
  Executor GetExecutor() const override { return ex_; }

 private:
  Executor ex_;
  std::shared_ptr<Queue> in_, out_;
  common::net::Addr local_;
};

}  // namespace

std::pair<common::net::PacketConnPtr, common::net::PacketConnPtr> PacketPipe(const Executor& ex,
                                                                             common::net::Addr local) {
  auto a = std::make_shared<Queue>(ex, 1024);
  auto b = std::make_shared<Queue>(ex, 1024);
  return {std::make_shared<PipeEnd>(ex, a, b, local), std::make_shared<PipeEnd>(ex, b, a, local)};
}

}  // namespace ferrox::transport::hysteria
