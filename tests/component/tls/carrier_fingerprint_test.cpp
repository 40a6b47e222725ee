// The hello a proxy's TLS sends: a loopback server captures the first record of a Trojan or AnyTLS
// proxy's connection and tshark tells which browser it imitates, from the proxy's
// `client-fingerprint` or the global default; REALITY without a browser is refused before anything
// is sent.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "adapter/outbound/anytls.hpp"
#include "adapter/outbound/trojan.hpp"
#include "common/net/read_full.hpp"
#include "common/net/tcp_listener.hpp"
#include "component/tls/fingerprint.hpp"
#include "hello_decode.hpp"
#include "support/adapter_dial.hpp"
#include "support/co_run.hpp"
#include "support/peer_process.hpp"
#include "support/settings_edit.hpp"

namespace ferrox::component::tls {
namespace {

struct Captured {
  std::vector<uint8_t> record;
  std::string dial_error;
};

// Dials through `proxy` to a loopback listener that keeps the first record it reads.
Captured CaptureThrough(testing::CoRunner& run, std::shared_ptr<common::net::TcpListener> listener,
                        constant::ProxyAdapterPtr proxy) {
  return run.Run([](std::shared_ptr<common::net::TcpListener> l, constant::ProxyAdapterPtr p) -> Task<Captured> {
    using namespace asio::experimental::awaitable_operators;
    Captured out;
    auto client = [&]() -> Task<void> {
      auto c = co_await test::Dial(p, test::Dest("127.0.0.1:80"));
      out.dial_error = c ? "" : c.error().Message();
      l->Close();
    };
    auto server = [&]() -> Task<void> {
      auto accepted = co_await l->Accept();
      if (!accepted) co_return;
      std::vector<std::byte> buf(5);
      if ((co_await common::net::ReadFull(**accepted, buf)).err) co_return;
      buf.resize(5 + (std::to_integer<size_t>(buf[3]) << 8 | std::to_integer<size_t>(buf[4])));
      if ((co_await common::net::ReadFull(**accepted, std::span(buf).subspan(5))).err) co_return;
      for (auto b : buf) out.record.push_back(std::to_integer<uint8_t>(b));
      (*accepted)->Close();
    };
    co_await (client() && server());
    co_return out;
  }(std::move(listener), std::move(proxy)));
}

// The proxy of `kind` to `port` with the case's browser keyword.
constant::ProxyAdapterPtr MakeProxy(std::string_view kind, uint16_t port, const char* keyword, bool reality) {
  if (kind == "anytls") {
    adapter::outbound::AnyTLSOption o;
    o.Name = "a";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Password = "pw";
    o.SNI = "example.com";
    o.ClientFingerprint = keyword;
    o.ALPN = {"h2", "http/1.1"};  // as Trojan offers by default, so both hellos compare with one list
    return test::Made(adapter::outbound::NewAnyTLS(o));
  }
  adapter::outbound::TrojanOption o;
  o.Name = "t";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = "pw";
  o.SNI = "example.com";
  o.ClientFingerprint = keyword;
  if (reality) o.RealityOpts.PublicKey = "8u7cMsna9kVCp9XtbpDMBHkSQFuViw9nBB8XxOtQCSw";
  return test::Made(adapter::outbound::NewTrojan(o));
}

TEST(CarrierFingerprint, ProxiesSendTheChosenBrowsersHello) {
  FERROX_REQUIRE_PROGRAM("tshark");
  FERROX_REQUIRE_PROGRAM("text2pcap");
  const std::vector<std::string> chrome = {"t13d1516h2_8daaf6152771_d8a2da3f94cd", "t13d1517h2_8daaf6152771_fca9c764716e"};
  const std::vector<std::string> firefox = {"t13d1715h2_5b57614c22b0_5c2c66f702b0"};
  struct Case {
    const char* keyword;
    const char* global;
    bool reality;
    std::vector<std::string> ja4;  // empty: not a browser's hello
    std::string error;             // a refusal before any byte
  } cases[] = {
      {"chrome", "", false, chrome, ""},
      {"", "firefox", false, firefox, ""},
      {"chrome", "firefox", false, chrome, ""},
      {"none", "firefox", false, {}, ""},
      {"none", "firefox", true, {}, "REALITY needs a browser fingerprint: set `client-fingerprint` on the proxy"},
      {"", "", true, {}, "REALITY needs a browser fingerprint: set `client-fingerprint` on the proxy"},
  };
  test::TempDir dir;
  testing::CoRunner run;
  for (std::string_view kind : {"trojan", "anytls"}) {
    for (const Case& c : cases) {
      if (kind == "anytls" && c.reality) continue;  // AnyTLS has no REALITY
      SCOPED_TRACE(fmt::format("{}: {} / {} / {}", kind, c.keyword, c.global, c.reality));
      auto listener = common::net::TcpListener::Listen(run.executor(), {asio::ip::address_v4::loopback(), 0});
      ASSERT_TRUE(listener);
      auto proxy = MakeProxy(kind, (*listener)->LocalEndpoint().port(), c.keyword, c.reality);
      ASSERT_TRUE(proxy);
      ferrox::testing::SetSetting(&constant::Settings::global_client_fingerprint, c.global);
      Captured got = CaptureThrough(run, *listener, proxy);
      ferrox::testing::SetSetting(&constant::Settings::global_client_fingerprint, "");
      if (!c.error.empty()) {
        EXPECT_TRUE(got.record.empty());
        EXPECT_NE(got.dial_error.find(c.error), std::string::npos) << got.dial_error;
        continue;
      }
      ASSERT_FALSE(got.record.empty()) << got.dial_error;
      const std::string ja4 = test::DecodeWithTshark(dir, got.record).ja4;
      if (c.ja4.empty()) {
        for (const auto& browser : {chrome, firefox}) {
          EXPECT_EQ(std::find(browser.begin(), browser.end(), ja4), browser.end()) << ja4;
        }
      } else {
        EXPECT_NE(std::find(c.ja4.begin(), c.ja4.end(), ja4), c.ja4.end()) << ja4;
      }
      proxy->Close();
    }
  }
}

}  // namespace
}  // namespace ferrox::component::tls
