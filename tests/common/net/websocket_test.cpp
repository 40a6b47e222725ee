#include "common/net/websocket.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ferrox::common::net {
namespace {

// In place and as a copy, across the lengths where the bulk and the tails take over.
TEST(WebSocket, MaskMatchesThePerByteRuleAndUndoesItself) {
  const uint32_t key = 0x37fa213d;
  for (size_t len : {0, 3, 7, 8, 63, 64, 65, 129, 1000}) {
    std::vector<std::byte> data(len);
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<std::byte>(i * 7 + 1);
    auto original = data;
    std::vector<std::byte> copy(len);
    MaskWebSocketCopy(key, copy, original);
    MaskWebSocket(key, data);
    for (size_t i = 0; i < len; ++i) {
      ASSERT_EQ(data[i], original[i] ^ static_cast<std::byte>((key >> (8 * (i % 4))) & 0xFF)) << len << " " << i;
    }
    EXPECT_EQ(copy, data) << len;
    MaskWebSocket(key, data);
    EXPECT_EQ(data, original) << len;
  }
}

TEST(WebSocket, AcceptValue) {
  // The example exchange of RFC 6455 section 1.3.
  EXPECT_EQ(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Only the first 24 characters count.
  EXPECT_EQ(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ==extra"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace ferrox::common::net
