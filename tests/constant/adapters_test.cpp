/*
 * Checks how a connection's route is recorded and printed, how a proxy's delay history turns into
 * JSON, and what a wrapped datagram remembers. Small fakes fill in the interfaces: NamedAdapter
 * supplies a name and a provider name, ChainOnly collects both through AppendToChains, and
 * MovingPacket sits behind NewPacketAdapter. Chains grow from the dialed node outward to the
 * enclosing group, so the order of the AppendToChains calls decides the text.
 */
#include "constant/adapters.hpp"

#include <gtest/gtest.h>

#include "common/json/writer.hpp"
#include "constant/tunnel.hpp"

namespace ferrox::constant {
namespace {

TEST(Chain, TextAndLast) {
  EXPECT_EQ(Chain{}.String(), "");
  EXPECT_EQ(Chain{}.Last(), "");
  EXPECT_EQ(Chain{"node-1"}.String(), "node-1");
  EXPECT_EQ((Chain{"node-1", "Auto"}.String()), "Auto[node-1]");
  // Last() gives the element appended first, here "c". String() puts the final element in front
  // and the first in brackets, so the middle "b" is missing from "a[c]" but still present in the
  // JSON array.
  Chain c{"c", "b", "a"};  // appended in that order
  EXPECT_EQ(c.String(), "a[c]");
  EXPECT_EQ(c.Last(), "c");
  EXPECT_EQ(common::json::Marshal(c), R"(["c","b","a"])");
}

TEST(DelayHistory, JSON) {
  // The fraction is written without trailing zeros: 500000000 ns becomes ".5", and 0 ns leaves the
  // fraction out. A delay of 0 is still written as an entry.
  ProxyState state{true, {{Time::Date(2024, 1, 2, 3, 4, 5, 500000000), 120}, {Time::Date(2024, 1, 2, 3, 5, 5, 0), 0}}};
  EXPECT_EQ(common::json::Marshal(state),
            R"({"alive":true,"history":[{"time":"2024-01-02T03:04:05.5Z","delay":120},)"
            R"({"time":"2024-01-02T03:05:05Z","delay":0}]})");
}

// An adapter that answers only what the chains ask.
class NamedAdapter : public ProxyAdapter {
 public:
  NamedAdapter(std::string name, std::string provider) : name_(std::move(name)), provider_(std::move(provider)) {}
  std::string Addr() const override { return {}; }
  Error Close() override { return {}; }
  Task<Result<ConnPtr>> DialContext(context::ContextPtr, MetadataPtr) override { co_return Error::New("unused"); }
  bool IsL3Protocol(const Metadata&) const override { return false; }
  Task<Result<PacketConnPtr>> ListenPacketContext(context::ContextPtr, MetadataPtr) override {
    co_return Error::New("unused");
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {.ProviderName = provider_}; }
  bool SupportUDP() const override { return false; }
  bool SupportUOT() const override { return false; }
  AdapterType Type() const override { return AdapterType::kDirect; }
  ProxyPtr Unwrap(const Metadata&, bool) override { return nullptr; }

 private:
  std::string name_;
  std::string provider_;
};

class ChainOnly : public Connection {
 public:
  std::string RemoteDestination() const override { return {}; }
};

TEST(Connection, ChainsKeepEqualLength) {
  ChainOnly conn;
  conn.AppendToChains(NamedAdapter("node-1", "sub"));
  // An empty provider name is still appended. Otherwise the provider list would be one shorter and
  // index 1 would no longer describe "Auto".
  conn.AppendToChains(NamedAdapter("Auto", ""));
  EXPECT_EQ(conn.Chains(), (Chain{"node-1", "Auto"}));
  EXPECT_EQ(conn.ProviderChains(), (Chain{"sub", ""}));
  EXPECT_EQ(conn.Chains().String(), "Auto[node-1]");
}

// Connections dialed alike on one thread hold one list of names; another route gets its own.
TEST(Connection, DialedAlikeShareTheirChain) {
  ChainOnly a, b, c;
  for (ChainOnly* conn : {&a, &b}) {
    conn->AppendToChains(NamedAdapter("node-1", ""));
    conn->AppendToChains(NamedAdapter("Auto", ""));
  }
  c.AppendToChains(NamedAdapter("node-2", ""));
  // The returned handles are compared here, not the names behind them, so equality means that both
  // connections lead to one list object.
  EXPECT_EQ(ShareChain(a.Chains()), ShareChain(b.Chains()));
  EXPECT_NE(ShareChain(a.Chains()), ShareChain(c.Chains()));
  EXPECT_EQ(*ShareChain(c.Chains()), (Chain{"node-2"}));
  EXPECT_EQ(b.Chains(), (Chain{"node-1", "Auto"}));
  EXPECT_EQ(b.ProviderChains(), (Chain{"", ""}));
}

// A datagram whose client address can change after it was wrapped.
class MovingPacket : public UDPPacket {
 public:
  std::span<const std::byte> Data() const override { return {}; }
  void Drop() override { ++drops; }
  common::net::Addr LocalAddr() const override { return from; }
  Task<IoResult> WriteBack(std::span<const std::byte>, const common::net::Addr&) override { co_return IoResult{}; }

  common::net::Addr from = common::net::Addr::Udp(*common::net::AddrPort::Parse("10.0.0.2:5353"));
  int drops = 0;
};

TEST(PacketAdapter, KeyTakenOnce) {
  auto packet = std::make_shared<MovingPacket>();
  auto metadata = std::make_shared<Metadata>();
  PacketAdapterPtr adapter = NewPacketAdapter(packet, metadata);
  packet->from = common::net::Addr::Udp(*common::net::AddrPort::Parse("10.0.0.3:1"));
  EXPECT_EQ(adapter->Key(), "10.0.0.2:5353");
  EXPECT_EQ(adapter->LocalAddr().String(), "10.0.0.3:1");
  EXPECT_EQ(adapter->Metadata(), metadata);
  adapter->Drop();
  EXPECT_EQ(packet->drops, 1);
  EXPECT_FALSE(adapter->InAddr());
}

}  // namespace
}  // namespace ferrox::constant
