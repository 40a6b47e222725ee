// A stream whose peer is a script: reads hand out the given input (a few bytes per read, so that
// every parser meets split reads), then EOF; writes are recorded. For codec tests and fuzz targets.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "common/net/conn.hpp"

namespace ferrox::testing {

class BytesConn final : public common::net::Conn {
 public:
  BytesConn(Executor ex, std::string input, size_t chunk = 3)
      : ex_(std::move(ex)), in_(std::move(input)), chunk_(chunk) {}

  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (off_ == in_.size()) co_return IoResult{0, Error::EOF_()};
    const size_t n = std::min({buf.size(), chunk_, in_.size() - off_});
    std::copy_n(reinterpret_cast<const std::byte*>(in_.data() + off_), n, buf.data());
    off_ += n;
    co_return IoResult{n, {}};
  }
  Task<IoResult> Write(std::span<const std::byte> data) override {
    out_.append(reinterpret_cast<const char*>(data.data()), data.size());
    co_return IoResult{data.size(), {}};
  }
  using common::net::Conn::Write;
  Error Close() override { return {}; }
  common::net::Addr LocalAddr() const override { return local_; }
  common::net::Addr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(common::net::Deadline) override { return {}; }
  Error SetWriteDeadline(common::net::Deadline) override { return {}; }
  Executor GetExecutor() const override { return ex_; }

  const std::string& Written() const { return out_; }
  size_t Consumed() const { return off_; }
  common::net::Addr local_;
  common::net::Addr remote_;

 private:
  Executor ex_;
  std::string in_;
  size_t chunk_;
  size_t off_ = 0;
  std::string out_;
};

}  // namespace ferrox::testing
