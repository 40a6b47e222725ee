// One body for every protocol pair of our adapter against our server: a stream to an IP and one
// to a name, byte-exact, then datagrams round-tripped one at a time, byte-exact and from the echo's
// address. A protocol's test file starts its pair (server and adapter) in a row and instantiates
// `ProtocolPair` with its rows; what is its own (fallbacks, flows, refusals) stays in that file.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "constant/adapters.hpp"
#include "listener/fixture.hpp"
#include "listener/protocol_fixture.hpp"

namespace ferrox::listener::testing {

// A running server with the adapter pointed at it. `close` closes the server and waits for it.
struct StartedPair {
  constant::ProxyAdapterPtr proxy;
  std::function<void()> close;
};

struct PairRow {
  std::string name;  // the test's name: letters, digits and underscores
  std::function<StartedPair(const ServerCerts&)> start;
  size_t stream_bytes = 200000;
  std::vector<std::string> datagrams;  // empty: a thousand of mixed sizes and bytes
  std::chrono::seconds bound{120};     // for each transfer
  // Checks of the row's own, after the traffic and before the adapter closes.
  std::function<void(const constant::ProxyAdapterPtr&)> after;
};

class ProtocolPair : public ::testing::TestWithParam<PairRow> {};

inline std::string PairRowName(const ::testing::TestParamInfo<PairRow>& info) { return info.param.name; }

// A server of listener type `L` for `record`, and the adapter `client(port)` makes for its port.
template <typename L, typename Record, typename MakeClient>
StartedPair StartPairOf(const Record& record, MakeClient client) {
  auto l = L::New(DirectTunnel(), {}, record);
  EXPECT_TRUE(l.has_value()) << l.error().Message();
  if (!l) return {};
  std::shared_ptr<L> server = *l;
  return {client(server->AddrList().at(0).Port()), [server] { CloseAndWait(server); }};
}

}  // namespace ferrox::listener::testing
