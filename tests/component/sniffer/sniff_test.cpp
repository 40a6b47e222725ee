/*
 * Checks how a host name is taken from the first bytes of a TCP connection, for HTTP requests and
 * TLS ClientHellos. The table tests pass bytes straight to SniffHTTP and SniffTLS and compare the
 * outcome as one string made by Describe. The parameterized test starts real client programs
 * against a loopback listener and lets the dispatcher sniff the accepted connection. For TLS it
 * then parses the peeked record again without the dispatcher.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "component/sniffer/dispatcher.hpp"
#include "component/sniffer/sniff.hpp"
#include "hello_builder.hpp"
#include "support/co_run.hpp"
#include "support/peer_process.hpp"

namespace ferrox::component::sniffer {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::hello::Bytes;

// A view only: the string behind it must outlive the span.
std::span<const uint8_t> B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Folds success and failure into one string, so a table needs a single column for the expected
// outcome.
std::string Describe(const Result<std::string>& r) { return r ? "host " + *r : "error " + r.error().Message(); }

TEST(SniffHTTP, HostHeader) {
  struct Case {
    std::string request;
    std::string want;  // "host …" or "error …"
  };
  // A host loses its port and is lower-cased, and an address is refused with or without brackets
  // or port. Brackets around something that is no address stay part of the name. A space before
  // the colon keeps the header from matching. Four unknown letters leave the question open, while
  // nine are rejected.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n", "host example.com"},
      {"get / HTTP/1.1\r\nhost: Example.COM\r\n\r\n", "host example.com"},
      {"POST /x HTTP/1.1\r\nUser-Agent: a\r\nHOST:  name.example \r\n\r\n", "host name.example"},
      {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n", "error host is ip"},
      {"GET / HTTP/1.1\r\nHost: 192.0.2.1\r\n\r\n", "error host is ip"},
      {"GET / HTTP/1.1\r\nHost: [2001:db8::1]\r\n\r\n", "error host is ip"},
      {"GET / HTTP/1.1\r\nHost: [example]\r\n\r\n", "host [example]"},
      {"GET / HTTP/1.1\r\nHost : example.com\r\n\r\n", "error not enough information for making a decision"},
      {"GE", "error not enough information for making a decision"},
      {"GETX", "host-less"},
      {"XXXX", "error not enough information for making a decision"},
      {"XXXXXXXXX", "error not an HTTP method"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n", "error not enough information for making a decision"},
      {"GET / HTTP/1.1\r\nHost: a:b:c\r\n\r\n", "error address a:b:c: too many colons in address"},
      // The scan goes on past the blank line ("\r" alone has no colon) until a truly empty line.
      {"GET / HTTP/1.1\r\n\r\nHost: late.example\r\n", "host late.example"},
  };
  for (const auto& c : cases) {
    auto r = SniffHTTP(B(c.request));
    // A marker, not an expected text: for this request only BeginWithHTTPMethod is checked, and
    // the result of SniffHTTP is not compared.
    if (c.want == "host-less") {
      EXPECT_FALSE(BeginWithHTTPMethod(B(c.request))) << c.request;
      continue;
    }
    EXPECT_EQ(Describe(r), c.want) << c.request;
  }
}

TEST(SniffTLS, RecordAndClientHelloChecks) {
  const Bytes hello = testing::hello::ClientHello("Www.Example.com");
  const Bytes record = testing::hello::TlsRecord(hello);
  // Takes the bytes by value, so each broken variant starts from an intact copy and differs in one
  // byte.
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  // Offsets inside `hello`: session id length at 38, suites length at 71, compression at 77,
  // extensions length at 79.
  Bytes long_ext = testing::hello::TlsRecord(with(hello, 80, static_cast<uint8_t>(hello[80] + 1)));
  // Sets the low byte of the suites length from 4 to 3; suites are two bytes each, so an odd
  // length cannot be right.
  Bytes odd_suites = testing::hello::TlsRecord(with(hello, 72, 3));
  // One more than the 32 bytes TLS allows for a session id.
  Bytes big_session = testing::hello::TlsRecord(with(hello, 38, 33));
  Bytes announced(record.begin(), record.begin() + 5);
  // 0x0200 is 512; with the 5-byte record header that makes the 517 in the expected message.
  announced[3] = 0x02;  // 512 bytes announced, 100 present
  announced[4] = 0x00;
  // The 100 bytes include the header, so 95 of the 512 announced are there.
  announced.resize(100, 0);

  struct Case {
    const char* name;
    Bytes data;
    std::string want;
  };
  // TLS names keep their case, unlike HTTP hosts. A hello without a server name is well formed and
  // still gives an error, so a caller never gets an empty host as a success.
  const Case cases[] = {
      {"whole record", record, "host Www.Example.com"},
      {"three bytes", {22, 3, 1}, "error not enough information for making a decision"},
      {"need more", announced,
       "error not enough information for making a decision, need at least length: 517"},
      {"not a handshake", with(record, 0, 23), "error not TLS header"},
      {"trailing dot", testing::hello::TlsRecord(testing::hello::ClientHello("example.com.")),
       "error not client hello"},
      {"no server name", testing::hello::TlsRecord(testing::hello::ClientHello("")), "error not TLS header"},
      {"extensions one byte too long", long_ext, "error not client hello"},
      {"odd cipher-suite length", odd_suites, "error not client hello"},
      {"session id over 32", big_session, "error not enough information for making a decision"},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(SniffTLS(c.data)), c.want) << c.name;
  auto need = SniffTLS(announced);
  // Fatal on purpose: without this payload the error does not tell the caller how much more to
  // read.
  ASSERT_NE(need.error().Payload<NeedAtLeastData>(), nullptr);
  // The more specific error still matches ErrNoClue, so code that tests only for that one also
  // sees it as undecided.
  EXPECT_TRUE(need.error().Is(ErrNoClue()));
  // Every prefix of a good ClientHello gives an error, never a read past its end.
  for (size_t n = 0; n < hello.size(); ++n) EXPECT_FALSE(ReadClientHello(std::span(hello).first(n)).has_value());
}

// Real clients: each connects to a loopback listener of the test, and the dispatcher sniffs the
// accepted connection as the tunnel would; the captured first record must parse on its own too.
struct ClientCase {
  const char* name;
  std::vector<std::string> argv;  // "{port}" is replaced
  std::string want;
  // TLS by default; only the plain HTTP case names its type.
  Type type = Type::kTLS;
};

class RealClientHello : public ::testing::TestWithParam<ClientCase> {};

TEST_P(RealClientHello, SniffedFromTheWire) {
  const ClientCase& c = GetParam();
  FERROX_REQUIRE_PROGRAM(c.argv[0]);
  testing::CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port. The listener is bound before the client starts, so
    // the client cannot come too early.
    auto listener = common::net::TcpListener::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(listener.has_value());
    const std::string port = std::to_string((*listener)->LocalEndpoint().port());
    std::vector<std::string> argv = c.argv;
    for (auto& a : argv) {
      // Replaces every occurrence, as the curl cases name the port twice. 6 is the length of the
      // placeholder, and the loop ends because a port number never contains it.
      for (size_t at; (at = a.find("{port}")) != std::string::npos;) a.replace(at, 6, port);
    }
    // Lives until the coroutine ends, which keeps the client's side of the connection up while it
    // is sniffed.
    test::PeerProcess peer(argv);
    asio::steady_timer bound(ex, 10s);
    // The first operation to finish cancels the other. Index 0 is the accept, so a client that
    // never connects costs 10 s instead of hanging the test.
    auto accepted = co_await ((*listener)->Accept() || bound.async_wait(asio::use_awaitable));
    (*listener)->Close();
    if (accepted.index() != 0 || !std::get<0>(accepted)) {
      // The fatal ASSERT macros use a plain return, which a coroutine does not allow; hence the
      // reported failure followed by co_return.
      ADD_FAILURE() << c.name << ": no connection";
      co_return;
    }
    auto conn = common::net::BufferedConn::New(*std::get<0>(accepted));

    Config config{.Enable = true, .ParsePureIp = true};
    config.Sniffers[c.type] = SnifferConfig{.OverrideDest = true};
    auto [dispatcher, err] = NewDispatcher(config);
    EXPECT_FALSE(err);
    constant::Metadata m;
    m.DstIP = common::net::IPAddr::Parse("192.0.2.10").value();
    // The usual port of the protocol, not the one the listener got, so the metadata looks like a
    // connection to a real server.
    m.DstPort = c.type == Type::kTLS ? 443 : 80;
    EXPECT_TRUE(co_await dispatcher->TCPSniff(conn, m)) << c.name;
    EXPECT_EQ(m.Host, c.want) << c.name;
    EXPECT_FALSE(m.DstIP.IsValid());
    // Sniffing must leave the bytes in the buffer: whatever reads the connection next needs the
    // client's first bytes too.
    EXPECT_TRUE(conn->Peeked());

    if (c.type == Type::kTLS) {
      auto [head, head_err] = co_await conn->Peek(5);
      // Bytes 3 and 4 of the record header give the payload length, high byte first: 0x02 0x00
      // would make 5 + 512 = 517 bytes in all.
      const size_t whole = 5 + (static_cast<size_t>(head[3]) << 8 | static_cast<size_t>(head[4]));
      auto [record, record_err] = co_await conn->Peek(whole);
      EXPECT_FALSE(record_err);
      // Peek starts again at the first byte, so this is the whole record, header included.
      auto direct = SniffTLS({reinterpret_cast<const uint8_t*>(record.data()), record.size()});
      EXPECT_EQ(Describe(direct), "host " + c.want) << c.name;
    }
    conn->Close();
  }());
}

// Covers TLS 1.2 and 1.3, with and without ALPN, because these change the hello's extensions. The
// curl cases map their name to loopback with --resolve, so no DNS is needed. In the HTTP case the
// mixed-case host is expected in lower case. The case names become part of the test names, so they
// must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Clients, RealClientHello,
    ::testing::Values(
        ClientCase{"openssl_tls12_no_alpn",
                   {"openssl", "s_client", "-connect", "127.0.0.1:{port}", "-servername", "openssl12.example",
                    "-tls1_2"},
                   "openssl12.example"},
        ClientCase{"openssl_tls13_alpn",
                   {"openssl", "s_client", "-connect", "127.0.0.1:{port}", "-servername", "openssl13.example",
                    "-tls1_3", "-alpn", "h2,http/1.1"},
                   "openssl13.example"},
        ClientCase{"gnutls_tls13_alpn",
                   {"gnutls-cli", "--insecure", "-p", "{port}", "--sni-hostname", "gnutls13.example", "--alpn",
                    "h2", "127.0.0.1"},
                   "gnutls13.example"},
        ClientCase{"gnutls_tls12_no_alpn",
                   {"gnutls-cli", "--insecure", "-p", "{port}", "--sni-hostname", "gnutls12.example", "--priority",
                    "NORMAL:-VERS-ALL:+VERS-TLS1.2", "127.0.0.1"},
                   "gnutls12.example"},
        ClientCase{"curl_tls12_no_alpn",
                   {"curl", "-sk", "--max-time", "10", "--resolve", "curl12.example:{port}:127.0.0.1", "--tlsv1.2",
                    "--tls-max", "1.2", "--no-alpn", "https://curl12.example:{port}/"},
                   "curl12.example"},
        ClientCase{"curl_tls13_alpn",
                   {"curl", "-sk", "--max-time", "10", "--resolve", "curl13.example:{port}:127.0.0.1", "--tlsv1.3",
                    "--http2", "https://curl13.example:{port}/"},
                   "curl13.example"},
        ClientCase{"curl_http1",
                   {"curl", "-s", "--max-time", "10", "--resolve", "Curl.Example:{port}:127.0.0.1",
                    "http://Curl.Example:{port}/"},
                   "curl.example", Type::kHTTP}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ferrox::component::sniffer
