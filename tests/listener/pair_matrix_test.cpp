/*
 * Runs one test body for each row that a protocol's test file supplies. CoRunner drives every dial
 * and transfer to its end before the next begins, so a failure points at one step. The row's
 * `after` check sees an adapter that is still open, and on the full path the adapter closes before
 * the server. The guard is built right after the pair, so an ASSERT that returns early still
 * closes the server.
 */
#include "listener/pair_matrix.hpp"

#include "support/adapter_dial.hpp"
#include "support/co_run.hpp"
#include "support/stream_echo.hpp"
#include "transport/shadowsocks_support.hpp"

namespace ferrox::listener::testing {
namespace {

using ferrox::testing::CoRunner;
namespace ss_test = transport::testing_ss;

std::vector<std::string> MixedDatagrams() {
  std::vector<std::string> out;
  // Ten of the thousand (0, 100, ... 900) are AllBytes; the numbered texts differ, so a swapped
  // reply shows.
  for (int i = 0; i < 1000; ++i) out.push_back(i % 100 == 0 ? test::AllBytes(4) : fmt::format("datagram {}", i));
  return out;
}

// Closes the server however the test ends.
struct ServerGuard {
  // A reference: the StartedPair must be declared before the guard to outlive it.
  std::function<void()>& close;
  ~ServerGuard() {
    // Empty after a failed start; calling it would throw inside a destructor.
    if (close) close();
  }
};

TEST_P(ProtocolPair, StreamsAndDatagramsByteExact) {
  const PairRow& row = GetParam();
  ServerCerts certs;
  StartedPair pair = row.start(certs);
  ServerGuard guard{pair.close};
  ASSERT_TRUE(pair.proxy);
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  ss_test::UdpEcho udp_echo(run.executor());

  auto conn = run.Run(test::Dial(pair.proxy, test::Dest(fmt::format("127.0.0.1:{}", echo.Port()))));
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->Chains(), constant::Chain{pair.proxy->Name()});
  run.Run(test::ExpectEcho(*conn, 1, {}, row.stream_bytes), row.bound);
  auto named = run.Run(test::Dial(pair.proxy, test::Dest(fmt::format("localhost:{}", echo.Port()))));
  ASSERT_TRUE(named) << named.error().Message();
  run.Run(test::ExpectEcho(*named, 2, {}, 100000), row.bound);

  const auto to = test::LoopbackUdp(udp_echo.Port());
  auto pc = run.Run(test::Listen(pair.proxy, test::Dest(to.String(), constant::NetWork::kUDP)));
  ASSERT_TRUE(pc) << pc.error().Message();
  const std::vector<std::string> datagrams = row.datagrams.empty() ? MixedDatagrams() : row.datagrams;
  run.Run([&]() -> Task<void> {
    for (const std::string& payload : datagrams) {
      test::Datagram d = co_await test::RoundTrip(*pc, payload, to);
      EXPECT_EQ(d.data, payload) << payload.size() << " bytes sent";
      EXPECT_EQ(d.from, to.String());
      if (d.data != payload) break;
    }
  }(), row.bound);
  (*pc)->Close();
  if (row.after) row.after(pair.proxy);
  pair.proxy->Close();
}

}  // namespace
}  // namespace ferrox::listener::testing
