// The SOCKS5 adapter: CONNECT and UDP ASSOCIATE through danted and microsocks, byte-exact both ways,
// and the association's edge cases against a scripted server with a relay socket of the test's own.
#include "adapter/outbound/socks5.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "adapter/peers.hpp"
#include "support/adapter_dial.hpp"
#include "transport/socks_test_util.hpp"

namespace ferrox::adapter::outbound::socks5_test {
namespace {

using test::Datagram;
using test::Dest;
using test::Dial;
using test::EchoOnce;
using test::Listen;
using test::LoopbackUdp;
using test::Made;
using test::ReadFrom;
using test::WriteTo;
using testing::Hex;
using ferrox::testing::ToHex;

Socks5Option Option(uint16_t port, std::string user = "", std::string pass = "") {
  Socks5Option o;
  o.Name = "s5";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UserName = std::move(user);
  o.Password = std::move(pass);
  o.UDP = true;
  return o;
}

TEST(Socks5AdapterPeers, Microsocks) {
  FERROX_REQUIRE_PROGRAM("microsocks");
  auto ms = test::StartMicrosocks("u", "pw");
  ASSERT_TRUE(ms->Ok());
  auto echo = test::NewEchoServer();
  ferrox::testing::CoRunner run;
  auto target = Dest(fmt::format("127.0.0.1:{}", echo->Port()));

  auto conn = run.Run(Dial(Made(NewSocks5(Option(ms->port, "u", "pw"))), target));
  ASSERT_TRUE(conn) << conn.error().Message();
  const std::string all = test::AllBytes();
  EXPECT_EQ(run.Run(EchoOnce(*conn, all)), all);
  EXPECT_EQ((*conn)->Chains(), constant::Chain{"s5"});
  (*conn)->Close();

  auto wrong = run.Run(Dial(Made(NewSocks5(Option(ms->port, "u", "bad"))), target));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "rejected username/password");

  // TCP only: UDP ASSOCIATE is refused with reply code 7.
  auto udp = run.Run(Listen(Made(NewSocks5(Option(ms->port, "u", "pw"))), Dest("127.0.0.1:53", constant::NetWork::kUDP)));
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().Message(), "client hanshake error: SOCKS error: 7");
}

TEST(Socks5AdapterPeers, DantedConnectAndUdpAssociate) {
  FERROX_REQUIRE_PROGRAM("danted");
  FERROX_REQUIRE_PROGRAM("unshare");
  auto dante = test::StartDanted("ferroxsocks", "s3cret");
  ASSERT_TRUE(dante->Ok());
  auto echo = test::NewEchoServer();
  test::UdpEcho udp_echo;
  ferrox::testing::CoRunner run;
  auto adapter = Made(NewSocks5(Option(dante->port, "ferroxsocks", "s3cret")));

  auto conn = run.Run(Dial(adapter, Dest(fmt::format("127.0.0.1:{}", echo->Port()))));
  ASSERT_TRUE(conn) << conn.error().Message() << "\n" << dante->process->Output();
  const std::string all = test::AllBytes();
  EXPECT_EQ(run.Run(EchoOnce(*conn, all)), all);
  (*conn)->Close();

  auto pc = run.Run(Listen(adapter, Dest(fmt::format("127.0.0.1:{}", udp_echo.Port()), constant::NetWork::kUDP)));
  ASSERT_TRUE(pc) << pc.error().Message() << "\n" << dante->process->Output();
  EXPECT_EQ((*pc)->Chains(), constant::Chain{"s5"});
  for (const std::string& payload : {std::string("hello over udp"), test::AllBytes(4)}) {
    IoResult w = run.Run(WriteTo(*pc, payload, LoopbackUdp(udp_echo.Port())));
    ASSERT_FALSE(w.err) << w.err.Message();
    EXPECT_EQ(w.n, payload.size() + 10);  // the header and the IPv4 address count
    Datagram d = run.Run(ReadFrom(*pc));
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(ToHex(d.data), ToHex(payload));
    EXPECT_EQ(d.from, LoopbackUdp(udp_echo.Port()).String());
  }
  (*pc)->Close();

  auto bad = run.Run(Dial(Made(NewSocks5(Option(dante->port, "ferroxsocks", "wrong"))), Dest("127.0.0.1:1")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "rejected username/password");
}

// A SOCKS5 server that answers UDP ASSOCIATE with `bound` (hex of the address) and then keeps the
// control connection open until the client closes it, or closes it at once.
struct ScriptedSocks {
  ScriptedSocks(std::string bound, bool close_at_once) {
    server = std::make_unique<test::TcpServer>([bound = std::move(bound), close_at_once](int fd) {
      char buf[64];
      if (recv(fd, buf, 3, MSG_WAITALL) != 3 || !test::SendAll(fd, Hex("05 00"))) return;
      if (recv(fd, buf, 10, MSG_WAITALL) != 10 || !test::SendAll(fd, Hex("05 00 00") + Hex(bound))) return;
      if (!close_at_once) test::ReadUntil(fd, "never sent");
    });
  }
  std::unique_ptr<test::TcpServer> server;
};

// The test's own relay endpoint.
struct Relay {
  Relay() {
    fd = test::BindLoopback(SOCK_DGRAM, port);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Relay() { close(fd); }
  // Receives one datagram and remembers its sender.
  std::string Receive() {
    char buf[65536];
    peer_len = sizeof peer;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  }
  void SendBack(const std::string& data) {
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_len);
  }
  std::string PortHex() const { return fmt::format("{:02x} {:02x}", port >> 8, port & 0xff); }
  int fd = -1;
  uint16_t port = 0;
  sockaddr_storage peer{};
  socklen_t peer_len = 0;
};

TEST(Socks5AdapterUdp, RelayEndpointAndDatagramChecks) {
  Relay relay;
  // 0.0.0.0 as the bound address: datagrams go to the server's own IP with the bound port.
  ScriptedSocks server("01 00 00 00 00 " + relay.PortHex(), false);
  ferrox::testing::CoRunner run;
  auto pc = run.Run(Listen(Made(NewSocks5(Option(server.server->Port()))), Dest("1.2.3.4:53", constant::NetWork::kUDP)));
  ASSERT_TRUE(pc) << pc.error().Message();

  IoResult w = run.Run(WriteTo(*pc, "0123456789", common::net::Addr::Udp({common::net::IPAddr::V4(1, 2, 3, 4), 53})));
  ASSERT_FALSE(w.err) << w.err.Message();
  EXPECT_EQ(ToHex(relay.Receive()), ToHex(Hex("00 00 00 01 01 02 03 04 00 35") + "0123456789"));

  // A datagram from anyone but the relay is dropped; the relay's next one is read.
  Relay stranger;
  sendto(stranger.fd, "\0\0\0\x01\x01\x02\x03\x04\x00\x35spoof", 15, 0, reinterpret_cast<sockaddr*>(&relay.peer),
         relay.peer_len);
  relay.SendBack(Hex("00 00 00 01 05 06 07 08 00 35") + "answer");
  Datagram d = run.Run(ReadFrom(*pc));
  EXPECT_EQ(d.err, "");
  EXPECT_EQ(d.data, "answer");
  EXPECT_EQ(d.from, "5.6.7.8:53");

  relay.SendBack(Hex("00 00 00 03 01 61 00 35") + "x");
  EXPECT_EQ(run.Run(ReadFrom(*pc)).err, "parse udp addr error");
  relay.SendBack(Hex("00 00 01 01 05 06 07 08 00 35") + "x");
  EXPECT_EQ(run.Run(ReadFrom(*pc)).err, "discarding fragmented payload");
  (*pc)->Close();
}

TEST(Socks5AdapterUdp, AssociationEnds) {
  ferrox::testing::CoRunner run;
  auto udp = Dest("1.2.3.4:53", constant::NetWork::kUDP);

  ScriptedSocks named("03 01 61 13 88", false);
  auto refused = run.Run(Listen(Made(NewSocks5(Option(named.server->Port()))), udp));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid UDP bind address");

  // The server closing the control connection ends the association: a pending read fails.
  Relay relay;
  ScriptedSocks closing("01 7f 00 00 01 " + relay.PortHex(), true);
  auto pc = run.Run(Listen(Made(NewSocks5(Option(closing.server->Port()))), udp));
  ASSERT_TRUE(pc) << pc.error().Message();
  Datagram d = run.Run(ReadFrom(*pc));
  EXPECT_NE(d.err, "");
  IoResult w = run.Run(WriteTo(*pc, "late", common::net::Addr::Udp({common::net::IPAddr::V4(1, 2, 3, 4), 53})));
  EXPECT_TRUE(w.err);
}

}  // namespace
}  // namespace ferrox::adapter::outbound::socks5_test
