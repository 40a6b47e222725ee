// A stream for fuzz targets that hands out its bytes in reads of varying sizes (driven by a step
// byte of the input), then the end of the stream; writes go nowhere.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/net/conn.hpp"

namespace ferrox::fuzz {

class ScriptConn final : public common::net::Conn {
 public:
  ScriptConn(Executor ex, std::vector<std::byte> data, uint8_t step) : ex_(ex), data_(std::move(data)), step_(step) {}
  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (off_ == data_.size()) co_return IoResult{0, Error::EOF_()};
    size_t n = std::min({buf.size(), data_.size() - off_, static_cast<size_t>(step_ % 61 * 97 + 1)});
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    ++step_;
    co_return IoResult{n, {}};
  }
  Task<IoResult> Write(std::span<const std::byte> d) override { co_return IoResult{d.size(), {}}; }
  using Conn::Write;
  Error Close() override { return {}; }
  common::net::Addr LocalAddr() const override { return {}; }
  common::net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(common::net::Deadline) override { return {}; }
  Error SetWriteDeadline(common::net::Deadline) override { return {}; }
  Executor GetExecutor() const override { return ex_; }

 private:
  Executor ex_;
  std::vector<std::byte> data_;
  size_t off_ = 0;
  uint8_t step_;
};

}  // namespace ferrox::fuzz
