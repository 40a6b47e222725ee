// What the XHTTP client and server share: the two directions of a stream as one connection, and
// the one-way halves it is made of; and the client's HTTP versions (flavours). Not for use outside
// transport/xhttp.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "common/net/conn.hpp"
#include "transport/xhttp/xhttp.hpp"

namespace ferrox::transport::xhttp::detail {

inline const Error& ErrClosedPipe() {
  static const Error e = Error::Sentinel("io: read/write on closed pipe");
  return e;
}

// The two directions of one stream, each closable on its own.
class XConn final : public net::Conn {
 public:
  XConn(net::ConnPtr reader, net::ConnPtr writer, std::function<void()> on_close = nullptr)
      : reader_(std::move(reader)), writer_(std::move(writer)), on_close_(std::move(on_close)) {}
  ~XConn() override { Close(); }
  Task<IoResult> Read(std::span<std::byte> buf) override { return reader_->Read(buf); }
  Task<IoResult> Write(std::span<const std::byte> data) override { return writer_->Write(data); }
  using Conn::Write;
  Error CloseWrite() override { return writer_->CloseWrite(); }
  Error Close() override {
    if (closed_.exchange(true)) return {};
    Error err = Error::Join({writer_->Close(), reader_->Close()});
    if (on_close_) on_close_();
    return err;
  }
  net::Addr LocalAddr() const override { return reader_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return reader_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline d) override { return reader_->SetReadDeadline(d); }
  Error SetWriteDeadline(net::Deadline d) override { return writer_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return reader_->GetExecutor(); }

 private:
  net::ConnPtr reader_, writer_;
  std::function<void()> on_close_;
  std::atomic<bool> closed_{false};
};

// One direction of a stream: its addresses and executor are those of the exchange beside it
// (`peer`); deadlines are kept by the connection that holds both directions.
class OneWay : public net::Conn {
 public:
  explicit OneWay(net::ConnPtr peer) : peer_(std::move(peer)) {}
  net::Addr LocalAddr() const override { return peer_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return peer_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  Executor GetExecutor() const override { return peer_->GetExecutor(); }

 protected:
  net::ConnPtr peer_;
};

}  // namespace ferrox::transport::xhttp::detail

namespace ferrox::transport::xhttp {

// One exchange as the client sees it: writes carry the request body, CloseWrite ends it; reads
// carry the response body once `head` has been awaited (a first read awaits it too).
struct Exchange {
  net::ConnPtr conn;
  std::function<Task<Result<http::Response>>()> head;
};

class Client::Flavour {
 public:
  explicit Flavour(std::string host) : host_(std::move(host)) {}
  virtual ~Flavour() = default;
  // Sends `head` for `path`; without `body` the request has none.
  virtual Task<Result<Exchange>> Open(http::Request head, std::string path, bool body) = 0;
  // A whole request under `ctx`; the answer's body is read and dropped.
  virtual Task<Result<unsigned>> Post(context::ContextPtr ctx, http::Request request, std::string path) = 0;
  virtual void Close() = 0;

 protected:
  const std::string host_;
};

namespace detail {
// The HTTP version of one side's connections, by the record's ALPN list.
Result<std::shared_ptr<Client::Flavour>> MakeFlavour(const Config& config, const Dials& dials);
}  // namespace detail

}  // namespace ferrox::transport::xhttp
