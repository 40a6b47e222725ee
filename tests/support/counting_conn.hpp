// A wrapper that counts the bytes passing its own Read and Write and declares both directions
// replaceable, as the statistics wrapper over every proxied connection does: a copy that goes
// beneath it leaves the counts where they were.
#pragma once

#include "common/net/wrapper_conn.hpp"

namespace ferrox::testing {

struct CountingConn : common::net::WrapperConn {
  using WrapperConn::WrapperConn;
  using Conn::Write;
  Task<IoResult> Read(std::span<std::byte> buf) override {
    IoResult r = co_await inner_->Read(buf);
    read += r.n;
    co_return r;
  }
  Task<IoResult> Write(std::span<const std::byte> d) override {
    IoResult r = co_await inner_->Write(d);
    written += r.n;
    co_return r;
  }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  size_t read = 0, written = 0;
};

}  // namespace ferrox::testing
