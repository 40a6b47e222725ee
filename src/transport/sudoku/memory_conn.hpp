// A connection over bytes in memory: reads take the given bytes and then meet the end of stream,
// writes collect. It lets the handshake code decode a flight it already holds (table probing, the
// early handshake's request) and produce a flight that travels elsewhere (the early handshake's
// answers), through the same layers as on a socket.
#pragma once

#include <algorithm>
#include <span>
#include <vector>

#include "common/net/conn.hpp"

namespace ferrox::transport::sudoku {

class MemoryConn final : public common::net::Conn {
 public:
  // `data` must outlive the connection.
  MemoryConn(Executor ex, std::span<const std::byte> data) : ex_(std::move(ex)), data_(data) {}

  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (data_.empty()) co_return IoResult{0, Error::EOF_()};
    const size_t n = std::min(buf.size(), data_.size());
    std::copy_n(data_.begin(), n, buf.begin());
    data_ = data_.subspan(n);
    co_return IoResult{n, {}};
  }
  using Conn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override {
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    written_.insert(written_.end(), p, p + data.size());
    co_return IoResult{data.size(), {}};
  }
  Error Close() override { return {}; }
  common::net::Addr LocalAddr() const override { return {}; }
  common::net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(common::net::Deadline) override { return {}; }
  Error SetWriteDeadline(common::net::Deadline) override { return {}; }
  Executor GetExecutor() const override { return ex_; }

  const std::vector<uint8_t>& Written() const { return written_; }

 private:
  Executor ex_;
  std::span<const std::byte> data_;
  std::vector<uint8_t> written_;
};

}  // namespace ferrox::transport::sudoku
