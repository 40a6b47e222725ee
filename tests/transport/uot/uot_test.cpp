// UDP over TCP: the computed vectors of both versions byte for byte, the two address tables kept
// apart, and a client flow against a server flow over an in-memory pipe.
#include "common/net/buffered_conn.hpp"
#include "common/net/deadline/pipe.hpp"
#include "support/bytes_conn.hpp"
#include "support/co_run.hpp"
#include "transport/mux/mux_support.hpp"
#include "transport/uot/uot.hpp"

namespace ferrox::transport::uot {
namespace {

namespace net = common::net;
using ferrox::testing::Bytes;
using ferrox::testing::CoRunner;
using ferrox::testing::Text;
using mux::testing_mux::Hex;
using namespace asio::experimental::awaitable_operators;

net::Addr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return net::Addr::Udp({net::IPAddr::V4(a, b, c, d), port});
}
net::Addr V6Doc(uint16_t port) { return net::Addr::Udp({*net::IPAddr::Parse("2001:db8::1"), port}); }
// The host stays text, so the codecs write it as a length and a name, not as IP bytes.
net::Addr Name(std::string host, uint16_t port) { return net::Addr("udp", std::move(host), port); }

TEST(UoTCodec, DatagramsMatchTheVectors) {
  struct Case {
    net::Addr addr;
    const char* hex;
  };
  const Case cases[] = {
      {V4(8, 8, 8, 8, 53), "00 08080808 0035 0003 616263"},
      {V6Doc(53), "01 20010db8000000000000000000000001 0035 0003 616263"},
      {Name("example.test", 53), "02 0c 6578616d706c652e74657374 0035 0003 616263"},
  };
  for (const auto& c : cases) {
    std::vector<std::byte> out;
    // Both Append functions return an error, so EXPECT_FALSE means success here.
    EXPECT_FALSE(AppendDatagram(Bytes("abc"), &c.addr, out));
    EXPECT_EQ(out, Hex(c.hex)) << c.hex;
    auto d = DecodeDatagram(out, true);
    ASSERT_EQ(d.status, Decoded::kOk) << c.hex;
    EXPECT_EQ(d.consumed, out.size());
    EXPECT_EQ(d.addr, c.addr) << c.hex;
    EXPECT_EQ(Text(d.payload), "abc");
    // Each cut, the empty one included, must ask for more bytes rather than fail, because a stream
    // may deliver a datagram in pieces of any size.
    for (size_t cut = 0; cut < out.size(); ++cut) {
      EXPECT_EQ(DecodeDatagram(std::span(out).first(cut), true).status, Decoded::kNeedMore) << c.hex << " cut " << cut;
    }
  }
  std::vector<std::byte> bare;
  // A null address leaves only length and payload, the form used on a connected flow. The bytes do
  // not say which form they have, so DecodeDatagram must be told with its second argument.
  EXPECT_FALSE(AppendDatagram(Bytes("xyz"), nullptr, bare));
  EXPECT_EQ(bare, Hex("0003 78797a"));
  EXPECT_EQ(Text(DecodeDatagram(bare, false).payload), "xyz");
}

TEST(UoTCodec, RequestsMatchTheVectors) {
  struct Case {
    bool connect;
    net::Addr addr;
    const char* hex;
  };
  const Case cases[] = {
      {false, V4(8, 8, 8, 8, 53), "00 01 08080808 0035"},
      {true, V4(8, 8, 8, 8, 53), "01 01 08080808 0035"},
      {false, V6Doc(53), "00 04 20010db8000000000000000000000001 0035"},
      {false, Name("example.test", 53), "00 03 0c 6578616d706c652e74657374 0035"},
  };
  for (const auto& c : cases) {
    // The caller writes the connect flag (00 or 01) itself; AppendRequestAddr adds only type,
    // address and port. DecodeRequest below reads the flag and the address together.
    std::vector<std::byte> out{std::byte{c.connect}};
    EXPECT_FALSE(AppendRequestAddr(c.addr, out));
    EXPECT_EQ(out, Hex(c.hex)) << c.hex;
    auto d = DecodeRequest(out);
    ASSERT_EQ(d.status, Decoded::kOk) << c.hex;
    EXPECT_EQ(d.consumed, out.size());
    EXPECT_EQ(d.connect, c.connect);
    EXPECT_EQ(d.addr, c.addr);
  }
}

// The same addresses take different type bytes in a datagram and in a request.
TEST(UoTCodec, TheTwoTablesStayApart) {
  // Each inner pair holds the datagram type first, then the request type. 01 is IPv6 in one table
  // and IPv4 in the other, so mixing them up would misread the address length.
  const std::pair<net::Addr, std::pair<uint8_t, uint8_t>> cases[] = {
      {V4(1, 2, 3, 4, 1), {0x00, 0x01}},
      {V6Doc(1), {0x01, 0x04}},
      {Name("a.test", 1), {0x02, 0x03}},
  };
  for (const auto& [addr, types] : cases) {
    std::vector<std::byte> datagram, request;
    EXPECT_FALSE(AppendDatagramAddr(addr, datagram));
    EXPECT_FALSE(AppendRequestAddr(addr, request));
    EXPECT_EQ(static_cast<uint8_t>(datagram[0]), types.first) << addr.String();
    EXPECT_EQ(static_cast<uint8_t>(request[0]), types.second) << addr.String();
  }
}

TEST(UoTCodec, RefusesWhatCannotBeFramed) {
  const std::pair<std::vector<std::byte>, const char*> datagrams[] = {
      {Hex("03 08080808 0035 0000"), "UoT: unknown address type 3"},
      {Hex("02 00 0035 0000"), "UoT: empty domain name"},
  };
  for (const auto& [wire, error] : datagrams) {
    auto d = DecodeDatagram(wire, true);
    // kError, unlike kNeedMore, is final: no further bytes could make these inputs valid.
    ASSERT_EQ(d.status, Decoded::kError) << error;
    EXPECT_EQ(d.err.Message(), error);
  }
  const std::pair<std::vector<std::byte>, const char*> requests[] = {
      {Hex("02 01 08080808 0035"), "UoT: unknown connect flag 2"},
      {Hex("00 00 08080808 0035"), "UoT: unknown address type 0"},  // the datagram table's IPv4
      {Hex("00 03 00 0035"), "UoT: empty domain name"},
  };
  for (const auto& [wire, error] : requests) {
    auto d = DecodeRequest(wire);
    ASSERT_EQ(d.status, Decoded::kError) << error;
    EXPECT_EQ(d.err.Message(), error);
  }
  // Both refused appends share this buffer, so the one check at the end covers the oversized
  // payload and the oversized name. A name is refused before even its type byte is written.
  std::vector<std::byte> out;
  std::vector<std::byte> big(kMaxPayload + 1);
  auto to = V4(1, 1, 1, 1, 1);
  EXPECT_TRUE(AppendDatagram(big, &to, out));
  auto long_name = Name(std::string(256, 'a'), 1);
  EXPECT_TRUE(AppendDatagram(Bytes("x"), &long_name, out));
  EXPECT_TRUE(out.empty());  // nothing half-written
}

TEST(UoTCodec, MagicNames) {
  EXPECT_EQ(VersionOfDestination("sp.udp-over-tcp.arpa"), 1);
  EXPECT_EQ(VersionOfDestination("sp.v2.udp-over-tcp.arpa"), 2);
  // 0 means an ordinary host, not a request for UDP over TCP.
  EXPECT_EQ(VersionOfDestination("example.test"), 0);
}

// One mode of the protocol. The server is given only the version from it, so it has to learn the
// connect flag and destination from the stream.
struct Flow {
  const char* what;
  Options client;
  const char* first_write;  // what the server side's stream receives first, for "abc" to 8.8.8.8:53
};

TEST(UoTConn, ClientAndServerFlowsCarryDatagramsBothWays) {
  const Flow flows[] = {
      {"v1", {.version = 1}, "00 08080808 0035 0003 616263"},
      {"v2 non-connect", {.version = 2, .destination = V4(8, 8, 8, 8, 53)}, "00 01 08080808 0035 00 08080808 0035 0003 616263"},
      {"v2 connect", {.version = 2, .connect = true, .destination = V4(8, 8, 8, 8, 53)}, "01 01 08080808 0035 0003 616263"},
  };
  for (const auto& f : flows) {
    CoRunner run;
    run.Run([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = net::deadline::Pipe(ex);
      auto client = std::make_shared<UotConn>(a, f.client);
      // The first write is read raw to pin its bytes, then handed to the server ahead of the rest.
      const auto want = Hex(f.first_write);
      // Sized to the expected bytes, so ReadFull stops at the end of the first datagram and takes
      // nothing that follows.
      std::vector<std::byte> got(want.size());
      auto read_raw = [&]() -> Task<void> { co_await net::ReadFull(*b, got); };
      auto write = [&]() -> Task<void> { co_await client->WriteTo(Bytes("abc"), V4(8, 8, 8, 8, 53)); };
      // The write and the raw read run side by side, so neither has to finish before the other can
      // start.
      co_await (read_raw() && write());
      EXPECT_EQ(got, want) << f.what;
      // The raw read has already taken the request and the first datagram off the pipe. The cached
      // connection gives them back first; without it the server would begin in the middle of the
      // flow.
      auto server = std::make_shared<UotConn>(net::NewCachedConn(b, got), Options{.version = f.client.version, .server = true});
      std::array<std::byte, 64> buf;
      auto r = co_await server->ReadFrom(buf);
      EXPECT_FALSE(r.err) << f.what << ": " << r.err.Message();
      EXPECT_EQ(Text(std::span(buf).first(r.n)), "abc") << f.what;
      // On a connected flow the datagram carries no address, so this one comes from the request.
      EXPECT_EQ(r.from, V4(8, 8, 8, 8, 53)) << f.what;

      // Then a second destination (where the mode has
      // addresses) and a datagram larger than the pooled 16 KiB buffers.
      const auto large = mux::testing_mux::RandomPayload(20000, 5);
      // True for version 1 and for version 2 without connect, where each datagram has its own
      // address.
      const bool addressed = f.client.version == 1 || !f.client.connect;
      // A connected flow has no place on the wire for another destination, so it stays with the
      // one from its request.
      const auto second = addressed ? Name("example.test", 5353) : V4(8, 8, 8, 8, 53);
      std::vector<std::byte> rbuf(70000);
      auto send = [&]() -> Task<IoResult> { co_return co_await client->WriteTo(large, second); };
      auto [w2, r2] = co_await (send() && server->ReadFrom(rbuf));
      EXPECT_FALSE(w2.err) << f.what;
      EXPECT_EQ(r2.n, large.size()) << f.what;
      EXPECT_TRUE(std::equal(large.begin(), large.end(), rbuf.begin())) << f.what;
      EXPECT_EQ(r2.from, second) << f.what;
      EXPECT_EQ(server->Destination(), f.client.version == 1 ? V4(0, 0, 0, 0, 0) : V4(8, 8, 8, 8, 53)) << f.what;

      // The source differs from any destination used so far, so the client's result shows whether
      // it came off the wire or from the client's own options.
      auto reply = [&]() -> Task<IoResult> { co_return co_await server->WriteTo(Bytes("xyz"), V4(9, 9, 9, 9, 99)); };
      auto [w3, r3] = co_await (reply() && client->ReadFrom(buf));
      EXPECT_FALSE(r3.err) << f.what;
      EXPECT_EQ(Text(std::span(buf).first(r3.n)), "xyz") << f.what;
      EXPECT_EQ(r3.from, addressed ? V4(9, 9, 9, 9, 99) : V4(8, 8, 8, 8, 53)) << f.what;
      client->Close();
      server->Close();
    }());
  }
}

// A client flow read before its first write (whose request goes out lazily) gets datagrams: the
// reply must not be taken for a request.
TEST(UoTConn, ClientReadsRepliesBeforeItsFirstWrite) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::deadline::Pipe(ex);
    auto client = std::make_shared<UotConn>(a, Options{.version = 2, .destination = V4(8, 8, 8, 8, 53)});
    std::array<std::byte, 64> buf;
    auto reply = [&]() -> Task<void> { co_await b->Write(Hex("00 09090909 0063 0003 78797a")); };
    // reply gives no value, so the && yields the ReadFrom result alone. The client has written
    // nothing at this point.
    auto r = co_await (client->ReadFrom(buf) && reply());
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(Text(std::span(buf).first(r.n)), "xyz");
    EXPECT_EQ(r.from, V4(9, 9, 9, 9, 99));
    client->Close();
    b->Close();
  }());
}

TEST(UoTConn, ServerReportsABadRequestAndTheEndOfAFlow) {
  // The first input stops after two of the four IPv4 bytes and gives an unexpected EOF. The second
  // ends before any byte, a plain EOF. The third is long enough but has an address type outside
  // the request table.
  const std::pair<const char*, const char*> cases[] = {
      {"00 01 0808", "read UoT request: unexpected EOF"},
      {"", "read UoT request: EOF"},
      {"00 05 08080808 0035", "read UoT request: UoT: unknown address type 5"},
  };
  for (const auto& [hex, error] : cases) {
    CoRunner run;
    run.Run([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto in = std::make_shared<ferrox::testing::BytesConn>(ex, std::string(Text(Hex(hex))));
      UotConn server(in, {.version = 2, .server = true});
      std::array<std::byte, 8> buf;
      auto r = co_await server.ReadFrom(buf);
      EXPECT_EQ(r.err.Message(), error);
    }());
  }
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // A datagram cut by the end of the stream is dropped, and the flow ends.
    auto in = std::make_shared<ferrox::testing::BytesConn>(ex, std::string(Text(Hex("00 01020304 0001 0002 6869 00 0102"))));
    UotConn server(in, {.version = 1, .server = true});
    std::array<std::byte, 8> buf;
    // The whole datagram must be delivered although the stream ends badly behind it; the error
    // belongs to the next read.
    auto r = co_await server.ReadFrom(buf);
    EXPECT_EQ(Text(std::span(buf).first(r.n)), "hi");
    EXPECT_TRUE((co_await server.ReadFrom(buf)).err.Is(Error::UnexpectedEOF()));
  }());
}

// Over a real TCP connection (so reads split datagrams anywhere): datagrams of random sizes up to
// the largest an IP path carries arrive whole, in order, with their addresses.
TEST(UoTConn, ManyDatagramsOfRandomSizesOverTcp) {
  // Neither flow is connected, so each datagram carries its own address and the receiver can check
  // it.
  const Options clients[] = {{.version = 1}, {.version = 2, .destination = V4(10, 0, 0, 1, 53)}};
  for (const auto& client_options : clients) {
    CoRunner run;
    run.Run([&]() -> Task<void> {
      auto [a, b] = co_await mux::testing_mux::TcpPair();
      auto client = std::make_shared<UotConn>(a, client_options);
      auto server = std::make_shared<UotConn>(b, Options{.version = client_options.version, .server = true});
      constexpr int kDatagrams = 1000;
      // A fixed seed gives the same sizes on every run, so a failure can be repeated.
      uint32_t seed = 12345;
      // Unsigned arithmetic wraps modulo 2^32, which is intended in this generator.
      auto next = [&seed] { return seed = seed * 1664525 + 1013904223; };
      std::vector<size_t> sizes;
      // Every hundredth datagram, from the first on, has the full 65507 bytes: 65535 less 20 for
      // the IPv4 header and 8 for UDP. The others range from 0 to 65507, so empty datagrams are
      // allowed too. The list is filled before the transfer because both sides read it.
      for (int i = 0; i < kDatagrams; ++i) sizes.push_back(i % 100 == 0 ? 65507 : next() % 65508);
      auto send = [&]() -> Task<void> {
        for (int i = 0; i < kDatagrams; ++i) {
          // The index is the seed, so the receiver can build the same payload again without
          // sharing any data with the sender.
          auto payload = mux::testing_mux::RandomPayload(sizes[i], i);
          // The last octet runs from 1 to 250 and starts over: i = 249 gives 250, i = 250 gives 1.
          // Neighbouring datagrams therefore differ in address, and a swapped or stale one is
          // noticed.
          auto r = co_await client->WriteTo(payload, V4(10, 0, 0, static_cast<uint8_t>(i % 250 + 1), 53));
          EXPECT_FALSE(r.err) << i;
        }
      };
      int good = 0;
      auto receive = [&]() -> Task<void> {
        std::vector<std::byte> buf(65535);
        for (int i = 0; i < kDatagrams; ++i) {
          auto r = co_await server->ReadFrom(buf);
          // After an error the flow is over; stopping leaves good below kDatagrams, and the check
          // at the end fails.
          if (r.err) break;
          const auto want = mux::testing_mux::RandomPayload(sizes[i], i);
          // Datagram i must match in length, bytes and address, which also checks the order, since
          // a lost or swapped one would be compared with the wrong payload.
          if (r.n == want.size() && std::equal(want.begin(), want.end(), buf.begin()) &&
              r.from == V4(10, 0, 0, static_cast<uint8_t>(i % 250 + 1), 53)) {
            ++good;
          }
        }
      };
      // Both must run together. The sizes average about 32 KB, some 32 MB in all, far more than
      // socket buffers usually hold, so a sender without a reader would stall.
      co_await (send() && receive());
      EXPECT_EQ(good, kDatagrams) << "version " << client_options.version;
      client->Close();
      server->Close();
    }(), std::chrono::seconds(120));
  }
}

}  // namespace
}  // namespace ferrox::transport::uot
