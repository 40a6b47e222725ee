// Every ShadowsocksR obfs plugin with every protocol plugin, our client layering (obfs, stream
// cipher, protocol) against our server side over loopback; the plugins' own wire forms and
// refusals.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "transport/shadowsocks/core/cipher.hpp"
#include "transport/shadowsocks/shadowstream/conn.hpp"
#include "transport/shadowsocks_support.hpp"
#include "transport/ssr/obfs/obfs.hpp"
#include "transport/ssr/protocol/protocol.hpp"
#include "support/loopback_pair.hpp"
#include "support/bytes_conn.hpp"

namespace ferrox::transport::ssr_obfs_test {

using namespace testing_ss;
using namespace asio::experimental::awaitable_operators;
using ferrox::testing::BytesConn;
using ferrox::testing::CoRunner;
namespace stream = shadowsocks::shadowstream;
namespace obfs = ssr::obfs;
namespace protocol = ssr::protocol;
using Bytes = std::vector<std::byte>;

TEST(SsrObfs, EveryObfsWithEveryProtocolOverLoopback) {
  const Bytes key = shadowsocks::core::Kdf("ssr password", 16);
  auto cipher = *stream::AESCTR(key);
  for (const char* obfs_name : {"plain", "http_simple", "http_post", "random_head", "tls1.2_ticket_auth"}) {
    for (const char* proto_name :
         {"origin", "auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"}) {
      SCOPED_TRACE(std::string(obfs_name) + " + " + proto_name);
      // Picked anew for each pair, so no plugin state carries over. The overhead that comes back
      // with the obfs goes into the protocol's base.
      auto picked = *obfs::PickObfs(obfs_name, obfs::Base{"example.com", 443, key, 16, ""});
      protocol::Base base{key, picked.overhead, ""};
      auto proto = *protocol::PickProtocol(proto_name, base);
      CoRunner run;
      // The closure is a temporary of this statement, and the coroutine reaches its locals through
      // it, so Run has to finish the coroutine before it returns.
      run.Run([&]() -> Task<void> {
        auto [a, b] = co_await test::LoopbackConnPair();
        auto ca = std::make_shared<stream::Conn>(picked.obfs->StreamConn(a), cipher);
        // The protocol layer is keyed with the IV that the cipher layer sends, so the IV is fixed
        // here, before the first write.
        auto client = proto->StreamConn(ca, *ca->ObtainWriteIV());
        // Address type 1, four address bytes, then the port with its high byte first: 0, 80 is
        // port 80. Seven bytes in all.
        const Bytes target = {std::byte{1}, std::byte{192}, std::byte{0}, std::byte{2}, std::byte{1}, std::byte{0},
                              std::byte{80}};
        const Bytes payload = RandomPayload(150000, 2);
        auto serve = [&]() -> Task<void> {
          auto sb = std::make_shared<stream::Conn>(picked.obfs->ServerConn(b), cipher);
          // The server can't build its protocol layer until the client's IV has come in through
          // obfs and cipher, so it waits here for the client's first write.
          auto iv = co_await sb->ObtainReadIV();
          if (!iv) {
            // Not ASSERT_*, which expands to a plain return and doesn't compile in a coroutine.
            ADD_FAILURE() << iv.error().Message();
            co_return;
          }
          auto server = proto->StreamConn(sb, *iv, true);
          Bytes got(target.size() + payload.size());
          // One read covers both client writes: the server sees a byte stream of 7 + 150000 bytes,
          // with no trace of where a write ended.
          EXPECT_FALSE((co_await ReadFull(*server, got)).err);
          EXPECT_TRUE(std::equal(target.begin(), target.end(), got.begin()));
          EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got.begin() + target.size()));
          EXPECT_FALSE((co_await server->Write(payload)).err);
        };
        auto talk = [&]() -> Task<void> {
          // The adapter's order: the target alone first, then the data; the reply read after.
          EXPECT_FALSE((co_await client->Write(target)).err);
          auto write = [&]() -> Task<void> { EXPECT_FALSE((co_await client->Write(payload)).err); };
          auto read = [&]() -> Task<void> {
            Bytes echo(payload.size());
            EXPECT_FALSE((co_await ReadFull(*client, echo)).err);
            EXPECT_TRUE(echo == payload);
          };
          co_await (write() && read());
        };
        // Both ends share one executor and must run together, since each waits for bytes from the
        // other. The sockets are closed once both have finished.
        co_await (serve() && talk());
        a->Close();
        b->Close();
      }());
    }
  }
  EXPECT_EQ(obfs::PickObfs("tls1.2_ticket_fastauth", obfs::Base{}).value().overhead, 5);
  // Names are matched with their case, and the error quotes the name as it was given.
  EXPECT_EQ(obfs::PickObfs("Plain", obfs::Base{}).error().Message(), "Obfs Plain not supported");
}

// The raw bytes that one first write through the named client plugin puts on the connection below.
std::string Written(obfs::Base base, const char* name, Bytes first) {
  CoRunner run;
  auto raw = std::make_shared<BytesConn>(run.executor(), "");
  // The picked result ends with this statement, so the connection must hold on its own whatever it
  // still needs of the plugin.
  auto conn = obfs::PickObfs(name, base)->obfs->StreamConn(raw);
  run.Run([&]() -> Task<void> { EXPECT_FALSE((co_await conn->Write(first)).err); }());
  return raw->Written();
}

TEST(SsrObfs, HttpRequestForms) {
  // A short first write goes into the path whole; port 80 leaves the port off the Host line.
  const std::string get = Written({"h.example", 80, {}, 16, ""}, "http_simple", Bytes(110, std::byte{0xab}));
  EXPECT_TRUE(get.starts_with("GET /%ab%ab")) << get;
  EXPECT_NE(get.find(" HTTP/1.1\r\nHost: h.example\r\nUser-Agent: "), std::string::npos);
  // "GET /" is 5 characters and each byte takes 3 as "%ab", so 110 bytes end at 335; no further
  // escape may follow.
  EXPECT_EQ(get.find("%ab", 5 + 110 * 3), std::string::npos);
  // A long one: 46 to 110 bytes in the path, the rest behind the head.
  const std::string post = Written({"h.example", 8080, {}, 16, ""}, "http_post", Bytes(200, std::byte{0xcd}));
  EXPECT_TRUE(post.starts_with("POST /%cd")) << post;
  // "POST /" is 6 characters: a blank found at 156 means (156 - 6) / 3 = 50 bytes in the path. If
  // it isn't found, the huge npos fails the range check below.
  const size_t in_path = (post.find(" HTTP/1.1") - 6) / 3;
  EXPECT_TRUE(in_path >= 46 && in_path <= 110) << in_path;
  EXPECT_NE(post.find("Host: h.example:8080\r\n"), std::string::npos);
  EXPECT_NE(post.find("Content-Type: multipart/form-data; boundary="), std::string::npos);
  // What follows the blank line is the body; with the bytes in the path it must add up to the 200
  // written.
  EXPECT_EQ(post.size() - post.find("\r\n\r\n") - 4, 200 - in_path);
  // Hosts and custom headers from the parameter.
  const std::string custom = Written({"h.example", 80, {}, 0, "a.test,b.test#X-One: 1\\nX-Two: 2"}, "http_simple",
                                     Bytes(1, std::byte{1}));
  // The host is drawn from the list, so either one is right.
  EXPECT_TRUE(custom.find("Host: a.test\r\n") != std::string::npos || custom.find("Host: b.test\r\n") != std::string::npos);
  // The parameter holds a backslash and an n, two characters, which the plugin turns into a line
  // break. Custom headers take the place of the default ones, hence no User-Agent.
  EXPECT_NE(custom.find("\r\nX-One: 1\r\nX-Two: 2\r\n\r\n"), std::string::npos) << custom;
  EXPECT_EQ(custom.find("User-Agent"), std::string::npos);
}

TEST(SsrObfs, RandomHeadAndClientHelloForms) {
  // The length is drawn at random, so several heads are looked at.
  for (int i = 0; i < 20; ++i) {
    const std::string head = Written({}, "random_head", Bytes(10, std::byte{7}));
    ASSERT_TRUE(head.size() >= 8 && head.size() <= 103) << head.size();
    auto b = std::as_bytes(std::span(head));
    // The last four bytes are the complement of the CRC-32 of all bytes before them, low byte
    // first. As they close the output, nothing is sent behind the head yet.
    EXPECT_EQ(~ssr::tools::Crc32(b.first(b.size() - 4)), ssr::tools::LE32(b.data() + b.size() - 4));
  }
  // The hello's length fields agree with its size; a name ending in a digit is left out.
  for (const char* param : {"", "cdn.example", "a.example,1.2.3.4"}) {
    const std::string hello = Written({"server.example", 443, Bytes(16, std::byte{1}), 16, param}, "tls1.2_ticket_auth",
                                      Bytes(3000, std::byte{2}));
    // Length of the name in the hello: "server.example" is 14, "cdn.example" 11. The digit rule
    // looks at the end of the whole parameter, so the list drops a.example too.
    const size_t s = std::string_view(param) == "a.example,1.2.3.4" ? 0 : std::string_view(param).empty() ? 14 : 11;
    // Checked first, because the unsigned subtraction below would wrap. The 3000 payload bytes are
    // held back: the longest hello allowed here is 191 + 14 + 384 = 589 bytes.
    ASSERT_GE(hello.size(), 191u + s + 128) << param;
    const size_t t = hello.size() - 191 - s;
    EXPECT_TRUE(t >= 128 && t <= 384 && t % 16 == 0) << t;
    // Bytes 3 and 4 give the size without the 5 header bytes, high byte first. With s = 14 and t =
    // 128 the hello is 333 bytes and the field 328, or 01 48.
    EXPECT_EQ(size_t(uint8_t(hello[3])) << 8 | uint8_t(hello[4]), 186 + s + t);
  }
}

}  // namespace ferrox::transport::ssr_obfs_test
