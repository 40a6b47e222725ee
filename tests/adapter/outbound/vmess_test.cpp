// The VMess adapter: built from configuration entries (and refused with their texts), then used
// against v2ray's VMess server over TCP and TLS, streams of 64 MiB and 10,000 datagrams through its
// UDP, byte for byte.
#include "adapter/outbound/vmess.hpp"

#include <gtest/gtest.h>

#include "adapter/parser.hpp"
#include "adapter/peers.hpp"
#include "common/convert/base64.hpp"
#include "common/yaml/value.hpp"
#include "component/ca/fingerprint.hpp"
#include "component/tls/engine/hpke.hpp"
#include "listener/fixture.hpp"
#include "listener/inbound/vmess.hpp"
#include "support/adapter_dial.hpp"
#include "support/ech_config.hpp"
#include "support/stream_echo.hpp"
#include "support/test_ca.hpp"
#include "support/udp_server.hpp"
#include "support/v2ray_vmess.hpp"
#include "transport/vmess/conn.hpp"

namespace ferrox::adapter::outbound {
namespace {

using test::Dest;
using test::Dial;

// Two steps with different strictness: the text must be valid YAML, which is checked here, while
// ParseProxy's result goes back untouched so that the caller can compare the refusal text of a bad
// entry.
Result<std::shared_ptr<Proxy>> ParseVmess(const std::string& yaml) {
  auto v = common::yaml::Parse(yaml);
  EXPECT_TRUE(v) << yaml;
  return ParseProxy(*v);
}

TEST(VmessAdapter, EntriesAndTheirRefusals) {
  // The head leaves its YAML brace open after a trailing comma, so each case must supply the
  // remaining keys and the closing brace. A case without the brace would fail in the YAML parser
  // and never reach the VMess checks.
  const std::string head = "{name: v, type: vmess, server: 127.0.0.1, port: 10086, uuid: " +
                           std::string(test::kVmessTestUser) + ", alterId: 0, ";
  struct Case {
    std::string rest;
    std::string error;  // empty: the entry builds
  } cases[] = {
      {"cipher: AES-128-GCM}", ""},
      {"cipher: auto, udp: true, global-padding: true, authenticated-length: true}", ""},
      {"cipher: zero, network: kcp}", ""},  // an unknown carrier is plain TCP
      {"cipher: none, network: tcp, tls: true, servername: a.test, alpn: [h2]}", ""},
      {"cipher: none, udp: true, packet-encoding: xudp}", ""},
      {"cipher: rc4}", "unknown vmess security: rc4"},
      {"cipher: none, network: ws, ws-opts: {path: '/a?ed=2048', max-early-data: 10}}", ""},
      {"cipher: none, network: grpc, grpc-opts: {grpc-service-name: g}}", ""},
      {"cipher: none, network: h2, h2-opts: {path: /p}}", ""},
      {"cipher: none, network: http, http-opts: {method: PUT, path: [/a, /b], headers: {X-A: [b]}}}", ""},
      {"cipher: none, network: ws, ws-opts: {max-early-data: many}}",
       "cannot parse 'ws-opts.max-early-data' as int: invalid syntax"},
  };
  // Accepted entries all report the same address, since server and port come from the shared head.
  // The refusal is compared as a whole, not by prefix, so a change of wording in the parser shows
  // up here.
  for (const Case& c : cases) {
    auto p = ParseVmess(head + c.rest);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.rest << ": " << p.error().Message();
      EXPECT_EQ((*p)->Type(), constant::AdapterType::kVmess);
      EXPECT_EQ((*p)->Addr(), "127.0.0.1:10086");
    } else {
      ASSERT_FALSE(p) << c.rest;
      EXPECT_EQ(p.error().Message(), c.error) << c.rest;
    }
  }
}

// Declared ahead of its definition because the next test already uses it. The default for alter_id
// may stand only once, so it stays here and the definition must not repeat it.
VmessOption Option(uint16_t port, std::string cipher, int alter_id = 0);

// The UDP forms after normalising: XUDP wins over the packet-address form.
TEST(VmessAdapter, UdpFormsNormalised) {
  // The first three fields go in, the last two are expected back. With encoding xudp and the
  // packet-address flag set, only XUDP remains; with encoding packet and the XUDP flag set, XUDP
  // again remains alone. An encoding that is not known, such as other, switches on neither form
  // and is no reason to refuse the entry.
  struct Case {
    std::string encoding;
    bool xudp, packet_addr;
    bool want_xudp, want_packet_addr;
  } cases[] = {
      {"xudp", false, true, true, false},
      {"packet", true, false, true, false},
      {"packetaddr", false, false, false, true},
      {"other", false, false, false, false},
  };
  for (const auto& c : cases) {
    VmessOption o = Option(1, "none");
    o.PacketEncoding = c.encoding;
    o.XUDP = c.xudp;
    o.PacketAddr = c.packet_addr;
    // The results are read from the adapter, not from the local o, because normalising shows in
    // the options the adapter holds. Nothing is dialled, so port 1 is only a filler.
    auto v = test::Made(NewVmess(o));
    EXPECT_EQ(v->Option().XUDP, c.want_xudp) << c.encoding;
    EXPECT_EQ(v->Option().PacketAddr, c.want_packet_addr) << c.encoding;
    // ProxyInfo has to agree with the normalised option, not with the flag that was passed in.
    EXPECT_EQ(v->ProxyInfo().XUDP, c.want_xudp) << c.encoding;
  }
}

// UDP is on for each option built here, so the same helper serves the stream tests and the
// datagram test. Callers add TLS, network or packet encoding to the returned value.
VmessOption Option(uint16_t port, std::string cipher, int alter_id) {
  VmessOption o;
  o.Name = "v";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = std::string(test::kVmessTestUser);
  o.AlterID = alter_id;
  o.Cipher = std::move(cipher);
  o.UDP = true;
  return o;
}

// The destination is the echo server's own loopback port, reached from the far side of the proxy.
// 64 << 20 is 67,108,864 bytes. GoogleTest's ASSERT macros contain a plain return, which a
// coroutine may not have, so a failed dial is recorded with EXPECT and the transfer is skipped by
// hand.
Task<void> EchoBig(constant::ProxyAdapterPtr a, uint16_t echo) {
  auto c = co_await Dial(a, Dest(fmt::format("127.0.0.1:{}", echo)));
  EXPECT_TRUE(c) << c.error().Message();
  if (c) co_await test::ExpectEcho(*c, 11, {}, 64 << 20);
}

TEST(VmessAdapterPeers, StreamsThroughV2rayOverTcpAndTls) {
  FERROX_REQUIRE_PROGRAM("v2ray");
  auto echo = test::NewEchoServer();
  testing::CoRunner run;
  const uint16_t port = test::FreePort();
  // The server runs as a separate process, so its port has to accept connections before the first
  // dial; otherwise the dial would race its start. On failure the process output is the only clue
  // to a rejected configuration.
  test::V2ray plain(test::V2ray::Server(port, 0));
  ASSERT_TRUE(plain.process().WaitForPort(port)) << plain.process().Output();
  run.Run(EchoBig(test::Made(NewVmess(Option(port, "aes-128-gcm"))), echo->Port()), std::chrono::seconds(120));

  test::TestCA ca;
  // Declared before the TLS server so that it is destroyed after it: the certificate and key files
  // stay in place as long as the server object exists.
  test::TempDir dir;
  const test::IssuedCert leaf = ca.IssueLeaf();
  const uint16_t tls_port = test::FreePort();
  // Doubled braces in the format string become single JSON braces. The two plain placeholders take
  // the certificate path first and the key path second.
  test::V2ray tls(test::V2ray::Server(
      tls_port, 0,
      fmt::format(R"({{"network":"tcp","security":"tls","tlsSettings":{{"certificates":[{{"certificateFile":"{}",)"
                  R"("keyFile":"{}"}}]}}}})",
                  dir.Write("cert.pem", ca.ChainPem(leaf)), dir.Write("key.pem", leaf.key_pem))));
  ASSERT_TRUE(tls.process().WaitForPort(tls_port)) << tls.process().Output();
  VmessOption o = Option(tls_port, "chacha20-poly1305");
  o.TLS = true;
  o.ServerName = "localhost";
  // The pin is the fingerprint of the leaf certificate itself, which lets the client accept a
  // certificate from a CA it has no reason to trust. The refusal below depends on the pin being
  // the only option changed.
  o.Cert.Fingerprint = component::ca::CalculateFingerprint(leaf.der);
  run.Run(EchoBig(test::Made(NewVmess(o)), echo->Port()), std::chrono::seconds(120));

  // Without the pin the test CA is not trusted: the dial fails with the server address.
  o.Cert.Fingerprint.clear();
  auto refused = run.Run(Dial(test::Made(NewVmess(o)), Dest(fmt::format("127.0.0.1:{}", echo->Port()))));
  ASSERT_FALSE(refused);
  // The address in the message is the proxy server's, not the echo destination's. Only the
  // beginning is compared, because the rest is the TLS layer's own wording.
  EXPECT_TRUE(refused.error().Message().starts_with(fmt::format("127.0.0.1:{} connect error: ", tls_port)))
      << refused.error().Message();
}

// 10,000 numbered datagrams of varied sizes through v2ray's UDP to an echo, in windows, each
// compared; a datagram for another address is refused and the flow goes on.
Task<void> Datagrams(constant::ProxyAdapterPtr a, uint16_t echo) {
  auto pc = co_await test::Listen(a, Dest(fmt::format("127.0.0.1:{}", echo), constant::NetWork::kUDP));
  EXPECT_TRUE(pc) << pc.error().Message();
  if (!pc) co_return;
  const auto to = test::LoopbackUdp(echo);
  // The refused datagram is sent first, so the whole numbered run that follows shows that the
  // refusal did not end the association.
  auto other = co_await test::WriteTo(*pc, "x", test::LoopbackUdp(echo + 1));
  EXPECT_TRUE(other.err.Is(transport::vmess::ErrMismatchedRemote()));
  // At most 16 datagrams are in flight, as each window is read back before the next is sent.
  // 10,000 / 16 is exactly 625 windows; a size that does not divide 10,000 would send numbers past
  // 9999.
  constexpr int kWindow = 16;
  for (int base = 0; base < 10000; base += kWindow) {
    std::vector<std::string> sent;
    for (int i = base; i < base + kWindow; ++i) {
      const size_t sizes[] = {1, 512, 1400, 37};
      std::string d = fmt::format("{:05}", i);
      // The length never drops below the five digits, so the number is not cut off. For example, i
      // = 5 gives 00005 followed by 507 letters f, 512 bytes in all.
      d.resize(std::max<size_t>(sizes[i % 4], d.size()), static_cast<char>('a' + i % 26));
      // The one-byte size has no room for the number, so the low byte of i replaces it. These
      // values repeat only after 256 datagrams, so they stay distinct within a window.
      if (sizes[i % 4] == 1) d = std::string(1, static_cast<char>(i));
      EXPECT_FALSE((co_await test::WriteTo(*pc, d, to)).err);
      sent.push_back(std::move(d));
    }
    // Replies are expected in the order sent, so a lost, doubled or reordered datagram shows as a
    // mismatch. The first mismatch ends the run, since the later comparisons would be shifted too.
    for (const auto& want : sent) {
      auto got = co_await test::ReadFrom(*pc);
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(got.from, to.String());
      if (got.data != want) {
        ADD_FAILURE() << "datagram differs near " << base;
        co_return;
      }
    }
  }
  (*pc)->Close();
}

TEST(VmessAdapterPeers, DatagramsThroughV2ray) {
  FERROX_REQUIRE_PROGRAM("v2ray");
  test::UdpEcho echo;
  testing::CoRunner run;
  // Client and server get the same alter_id, so each value needs a server of its own, while both
  // ciphers share it. That makes four runs of the full datagram sequence.
  for (int alter_id : {0, 4}) {
    const uint16_t port = test::FreePort();
    test::V2ray v2ray(test::V2ray::Server(port, alter_id));
    ASSERT_TRUE(v2ray.process().WaitForPort(port)) << v2ray.process().Output();
    for (const char* cipher : {"aes-128-gcm", "zero"}) {
      run.Run(Datagrams(test::Made(NewVmess(Option(port, cipher, alter_id))), echo.Port()), std::chrono::seconds(120));
    }
  }
}

}  // namespace
}  // namespace ferrox::adapter::outbound

namespace ferrox::adapter::outbound {
namespace {

// ECH from `ech-opts` on our VMess server over TLS, plain and under WebSocket: a server holding the
// key opens the sealed hello and the stream passes; one without it cannot, and the dial fails rather
// than falling back to the inner name in the clear.
TEST(VmessAdapterPairs, EchSealsTheHelloOverTlsAndWebSocket) {
  auto key = *component::tls::engine::hpke::GenerateKeyPair();
  // The same config bytes go to both sides: wrapped in a list for the client, and next to the
  // private key for the server. The client seals with the public half and only a holder of the
  // private half can open it.
  const auto ech_config = test::EchConfigBytes(3, key.public_key, {{1, 1}}, "public.example");
  const auto list = test::EchConfigListOf({ech_config});
  test::TestCA ca;
  // The leaf covers the sealed name and the public one, so a name missing from the certificate is
  // not what makes the keyless server fail.
  const test::IssuedCert leaf = ca.IssueLeaf({.dns_names = {"inner.example", "public.example"}, .ip_addresses = {}});
  auto echo = test::NewEchoServer();
  testing::CoRunner run;
  for (bool server_has_key : {true, false}) {
    for (std::string network : {"tcp", "ws"}) {
      SCOPED_TRACE(fmt::format("{} {}", network, server_has_key ? "server holds the key" : "server without the key"));
      listener::config::VmessServer record;
      record.Enable = true;
      // Port 0 lets the system choose, and the client reads the real port back from AddrList once
      // the listener exists.
      record.Listen = "127.0.0.1:0";
      record.Users = std::vector<listener::config::VmessUser>{{"alice", std::string(test::kVmessTestUser), 0}};
      record.Stream.Tls.Certificate = ca.ChainPem(leaf);
      record.Stream.Tls.PrivateKey = leaf.key_pem;
      if (network == "ws") record.Stream.WsPath = "/v";
      if (server_has_key) record.Stream.Tls.EchKey = test::EchKeysPem(key.private_key, ech_config);
      auto l = listener::vmess::New(listener::testing::DirectTunnel(), {}, record);
      ASSERT_TRUE(l) << l.error().Message();

      VmessOption o = Option((*l)->AddrList().at(0).Port(), "aes-128-gcm");
      o.TLS = true;
      o.ServerName = "inner.example";
      o.Cert.Fingerprint = component::ca::CalculateFingerprint(leaf.der);
      o.Network = network;
      o.WSOpts.Path = "/v";
      o.ECHOpts.Enable = true;
      o.ECHOpts.Config = common::convert::Base64Encode(
          std::string_view(reinterpret_cast<const char*>(list.data()), list.size()),
          common::convert::Base64Alphabet::kStd);
      auto proxy = test::Made(NewVmess(o));
      auto conn = run.Run(Dial(proxy, Dest(fmt::format("127.0.0.1:{}", echo->Port()))));
      if (server_has_key) {
        ASSERT_TRUE(conn) << conn.error().Message();
        run.Run(test::ExpectEcho(*conn, 21, {}, 1 << 20), std::chrono::seconds(60));
        (*conn)->Close();
      } else {
        // Either a failed dial or an echo that does not return the text counts as not passed. The
        // && keeps the echo from running on a connection that was never made.
        const bool passed = conn && run.Run(test::EchoOnce(*conn, "sealed"), std::chrono::seconds(30)) == "sealed";
        EXPECT_FALSE(passed);
      }
      proxy->Close();
      (*l)->Close();
    }
  }
}

}  // namespace
}  // namespace ferrox::adapter::outbound
