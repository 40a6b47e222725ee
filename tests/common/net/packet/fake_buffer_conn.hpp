// A packet connection that offers network buffers, fed by the test: reads wait until the test
// pushes a datagram; writes count how many run at once.
#pragma once

#include <cstring>
#include <deque>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/net/packet/packet_conn.hpp"

namespace ferrox::testing {

using common::net::Addr;
using common::net::Deadline;
using common::net::PacketConn;
namespace packet = common::net::packet;
namespace buf = common::buf;

// A packet connection with the plain operations only.
struct PlainPacketConn final : PacketConn {
  explicit PlainPacketConn(Executor ex) : ex(std::move(ex)) {}
  Task<ReadFromResult> ReadFrom(std::span<std::byte>) override { co_return ReadFromResult{}; }
  Task<IoResult> WriteTo(std::span<const std::byte>, const Addr&) override { co_return IoResult{}; }
  Error Close() override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
  Executor GetExecutor() const override { return ex; }
  Executor ex;
};

struct FakeDatagram {
  std::string bytes;
  Addr destination;
  Error err;
  bool null_buffer = false;  // the waiter hands out no buffer at all
  bool borrowed = false;     // the waiter's buffer is not pool-managed
};

// With `buffers` false it offers the buffer operations through the defaults only, as a plain
// connection does; the counters tell which road each datagram took.
class FakeBufferConn : public PacketConn {
 public:
  explicit FakeBufferConn(Executor ex, bool buffers = true) : ex_(ex), signal_(ex), buffers_(buffers) {}

  void Push(FakeDatagram d) {
    queue_.push_back(std::move(d));
    signal_.cancel();
  }

  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override {
    ++span_reads;
    auto d = co_await Next();
    const size_t n = std::min(buf.size(), d.bytes.size());
    std::memcpy(buf.data(), d.bytes.data(), n);
    co_return ReadFromResult{n, d.destination, d.err};
  }
  Task<IoResult> WriteTo(std::span<const std::byte> data, const Addr&) override {
    ++span_writes;
    co_await Writing();
    co_return IoResult{data.size(), {}};
  }
  Task<ReadPacketResult> ReadPacket(buf::Buffer& buffer) override {
    if (!buffers_) co_return co_await PacketConn::ReadPacket(buffer);
    ++buffer_reads;
    read_saw_write = read_saw_write || in_flight > 0;
    auto d = co_await Next();
    (void)buffer.WriteString(d.bytes);
    co_return ReadPacketResult{d.destination, d.err};
  }
  Task<Error> WritePacket(buf::Buffer& buffer, const Addr& destination) override {
    if (!buffers_) co_return co_await PacketConn::WritePacket(buffer, destination);
    ++buffer_writes;
    co_await Writing();
    buffer.Release();
    co_return Error{};
  }
  bool NativePacketBuffers() const override { return buffers_; }
  Error Close() override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline d) override {
    write_deadline = d;
    return {};
  }
  Executor GetExecutor() const override { return ex_; }

  int in_flight = 0, max_in_flight = 0;
  int span_reads = 0, span_writes = 0, buffer_reads = 0, buffer_writes = 0;
  bool read_saw_write = false;
  Deadline write_deadline;

 protected:
  Task<FakeDatagram> Next() {
    while (queue_.empty()) {
      signal_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    FakeDatagram d = std::move(queue_.front());
    queue_.pop_front();
    co_return d;
  }
  Task<void> Writing() {
    max_in_flight = std::max(max_in_flight, ++in_flight);
    for (int i = 0; i < 3; ++i) co_await asio::post(ex_, asio::use_awaitable);  // let others run
    --in_flight;
  }

 private:
  Executor ex_;
  asio::steady_timer signal_;
  std::deque<FakeDatagram> queue_;
  bool buffers_;
};

// The same connection handing out its own buffers (with room for framing around the data).
class FakeWaiterConn : public FakeBufferConn {
 public:
  using FakeBufferConn::FakeBufferConn;
  packet::PacketReadWaiterPtr CreateReadWaiter() override {
    return std::make_shared<Waiter>(std::static_pointer_cast<FakeWaiterConn>(shared_from_this()));
  }

  std::byte* last_array = nullptr;  // where the data of the last buffer handed out lies
  std::string borrowed_storage;
  int initialized = 0;

 private:
  struct Waiter final : packet::PacketReadWaiter {
    explicit Waiter(std::shared_ptr<FakeWaiterConn> c) : conn(std::move(c)) {}
    bool InitializeReadWaiter(const common::net::ReadWaitOptions&) override {
      ++conn->initialized;
      return false;  // every buffer handed out is the caller's
    }
    Task<WaitReadPacketResult> WaitReadPacket() override {
      auto d = co_await conn->Next();
      WaitReadPacketResult r{buf::Buffer(), d.destination, d.err};
      if (d.borrowed) {
        conn->borrowed_storage = d.bytes;
        r.buffer = buf::Buffer::As(std::as_writable_bytes(std::span(conn->borrowed_storage)));
      } else if (!d.null_buffer) {
        r.buffer = buf::Buffer::NewWithHeadroom(8, d.bytes.size() + 1, 4);
        (void)r.buffer.WriteString(d.bytes);
      }
      conn->last_array = r.buffer.Bytes().data();
      co_return r;
    }
    std::shared_ptr<FakeWaiterConn> conn;
  };
};

}  // namespace ferrox::testing
