// The single-session multiplex framing the WebSocket plugin of Shadowsocks can put on top of its
// WebSocket: one session (id 0) opened by the first write, data frames both ways, an end frame on
// close.
#pragma once

#include <atomic>
#include <vector>

#include "common/net/wrapper_conn.hpp"

namespace ferrox::transport::v2ray_plugin {

// "invalid metalen"
const Error& ErrInvalidMetaLen();

class Mux final : public common::net::WrapperConn {
 public:
  explicit Mux(common::net::ConnPtr conn);

  Task<IoResult> Read(std::span<std::byte> buf) override;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  using WrapperConn::Write;
  // Sends the end frame (bounded by one second) and closes the connection.
  Error Close() override;

 private:
  std::vector<std::byte> buf_;  // the next write; holds the opening frame until the first write
  size_t remain_ = 0;           // bytes of the current incoming data frame not read yet
  std::atomic<bool> closed_{false};
};

}  // namespace ferrox::transport::v2ray_plugin
