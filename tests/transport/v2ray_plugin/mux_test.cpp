// The single-session multiplex framing of the WebSocket plugin: what goes out on the first and
// later writes, and which incoming frames carry data.
#include <gtest/gtest.h>

#include "support/bytes_conn.hpp"
#include "support/co_run.hpp"
#include "support/hex_bytes.hpp"
#include "support/loopback_pair.hpp"
#include "transport/v2ray_plugin/mux.hpp"

namespace ferrox::transport::v2ray_plugin {
namespace {

using ferrox::testing::BytesConn;
using ferrox::testing::CoRunner;

std::string Raw(std::string_view hex) {
  auto b = test::HexBytes(hex);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(V2rayPluginMux, WritesOpenTheSessionOnce) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto wire = std::make_shared<BytesConn>(co_await asio::this_coro::executor, "");
    Mux mux(wire);
    co_await mux.Write(std::string(100, 'a'));
    // Opening frame (14 bytes), then the data frame's 6 header bytes, its length and the payload.
    EXPECT_EQ(wire->Written().size(), 14u + 8u + 100u);
    EXPECT_EQ(wire->Written().substr(0, 22), Raw("000c0000010001000001 7f000001 00040000020100 64"));
    co_await mux.Write(std::string_view(""));
    EXPECT_EQ(wire->Written().substr(122), Raw("0004000002010000"));
  }());
}

TEST(V2rayPluginMux, ReadsOnlyDataFrames) {
  struct Case {
    const char* wire;
    const char* data;  // what the reads give before the end
    bool invalid_meta;
  };
  const Case cases[] = {
      // Keep-alive (its padding too), an end frame and a data-less keep frame are passed over.
      {"0004000004010003aaaaaa 000400000300 000400000200 00040000020100026869", "hi", false},
      // A new-session frame's address metadata is skipped, not read as the next frame.
      {"000c0000010001000001 7f000001 00040000020100017a", "z", false},
      // Metadata length 512 is accepted; 513 is not.
      {"", "z", false},
      {"0201000002010001 7a", "", true},
  };
  for (const auto& c : cases) {
    CoRunner run;
    run.Run([&]() -> Task<void> {
      // The empty row: a keep frame whose metadata is the full 512 bytes.
      const std::string in = *c.wire ? Raw(c.wire) : Raw("0200000002 01") + std::string(508, '\0') + Raw("00017a");
      auto wire = std::make_shared<BytesConn>(co_await asio::this_coro::executor, in);
      Mux mux(wire);
      Error end;
      auto got = co_await test::ReadToEnd(mux, &end);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), got.size()), c.data) << c.wire;
      EXPECT_EQ(end.Is(ErrInvalidMetaLen()), c.invalid_meta) << end.Message();
    }());
  }
}

}  // namespace
}  // namespace ferrox::transport::v2ray_plugin
