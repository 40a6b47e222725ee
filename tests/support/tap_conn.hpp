// A stream wrapper that keeps everything written through it, for tests that replay a client's
// bytes (a handshake sent a second time, a probe handed to a fallback).
#pragma once

#include <string>

#include "common/net/wrapper_conn.hpp"

namespace ferrox::testing {

class TapConn final : public common::net::WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  using WrapperConn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override {
    sent.append(reinterpret_cast<const char*>(data.data()), data.size());
    return inner_->Write(data);
  }
  std::string sent;
};

}  // namespace ferrox::testing

// ASSERT_* returns, which a coroutine may not: fails the test and ends the coroutine.
#define CO_ASSERT(cond)                 \
  if (!(cond)) {                        \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                          \
  }
