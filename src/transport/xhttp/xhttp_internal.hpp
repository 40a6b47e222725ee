// What the XHTTP client and server share: the two directions of a stream as one connection, and
// the one-way halves it is made of. Not for use outside transport/xhttp.
#pragma once

#include <atomic>
#include <functional>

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
