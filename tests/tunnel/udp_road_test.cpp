// The UDP road: back-pressure and drops in the worker and session queues, the session's end 60 s
// after the last datagram (on the clock seam), replies that carry the address the client sent to,
// and separate sessions for separate clients.
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "common/buf/pooled_buffer.hpp"
#include "common/runtime/event.hpp"
#include "support/co_run.hpp"
#include "support/dns_edit.hpp"
#include "component/resolver/resolver.hpp"
#include "tunnel/fakes.hpp"
#include "tunnel/nat.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::tunnel {
namespace {

using ferrox::testing::Bytes;
using ferrox::testing::CoRunner;
using ferrox::testing::Text;
using testing::Eventually;
using testing::FakeProxy;
namespace net = common::net;

// What one client received back, and how many of its datagrams were released.
struct Client {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> replies;  // payload, source shown to the client
  std::atomic<int> drops{0};
  std::atomic<int> failures{0};  // dial failures told to its datagrams

  size_t Replies() {
    std::lock_guard lock(mu);
    return replies.size();
  }
};

class FakeDatagram final : public constant::UDPPacket {
 public:
  FakeDatagram(std::shared_ptr<Client> client, net::Addr from, std::string data)
      : client_(std::move(client)), from_(std::move(from)), data_(std::move(data)) {}
  std::span<const std::byte> Data() const override { return Bytes(data_); }
  void Drop() override { ++client_->drops; }
  void HandshakeFailure(const Error&) override { ++client_->failures; }
  net::Addr LocalAddr() const override { return from_; }
  Task<IoResult> WriteBack(std::span<const std::byte> data, const net::Addr& addr) override {
    std::lock_guard lock(client_->mu);
    client_->replies.emplace_back(Text(data), addr.String());
    co_return IoResult{data.size(), {}};
  }

 private:
  std::shared_ptr<Client> client_;
  net::Addr from_;
  std::string data_;
};

// An outbound datagram session: records what is sent, answers each datagram from the address it
// went to when `echo` is on, resolves "svc.test", and ends a read whose deadline (on the clock
// seam) has passed.
class FakeOutbound final : public constant::PacketConn {
 public:
  explicit FakeOutbound(Executor ex, bool echo) : ex_(std::move(ex)), echo_(echo) {}

  std::atomic<int> resolves{0};
  std::atomic<int> reads{0};  // WaitReadFrom calls begun

  std::vector<std::pair<std::string, std::string>> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  size_t SentCount() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }
  bool Closed() const { return closed_; }
  net::Deadline ReadDeadline() {
    std::lock_guard lock(mu_);
    return deadline_;
  }

  Task<ReadFromResult> ReadFrom(std::span<std::byte>) override { co_return ReadFromResult{0, {}, Error::New("unused")}; }
  Task<net::packet::WaitReadResult> WaitReadFrom() override {
    ++reads;
    asio::steady_timer timer(ex_);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return net::packet::WaitReadResult{{}, {}, {}, Error::Closed()};
        if (!replies_.empty()) {
          auto [data, from] = replies_.front();
          replies_.erase(replies_.begin());
          auto put = common::buf::PooledBuffer::Get(data.size());
          std::memcpy(put.span().data(), data.data(), data.size());
          auto span = put.span().first(data.size());
          co_return net::packet::WaitReadResult{span, std::move(put), from, {}};
        }
        if (deadline_.Passed()) {
          co_return net::packet::WaitReadResult{{}, {}, {}, Error::Timeout()};
        }
      }
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  Task<IoResult> WriteTo(std::span<const std::byte> data, const net::Addr& to) override {
    std::lock_guard lock(mu_);
    sent_.emplace_back(Text(data), to.String());
    if (echo_) replies_.emplace_back("re:" + Text(data), to);
    co_return IoResult{data.size(), {}};
  }
  Task<Error> ResolveUDP(context::ContextPtr, constant::MetadataPtr md) override {
    ++resolves;
    if (md->Host != "svc.test") co_return Error::New("no such host");
    md->DstIP = *net::IPAddr::TryParse("203.0.113.10");
    co_return Error{};
  }
  Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return {};
  }
  net::Addr LocalAddr() const override { return {}; }
  Error SetReadDeadline(net::Deadline d) override {
    std::lock_guard lock(mu_);
    deadline_ = d;
    return {};
  }
  Error SetWriteDeadline(net::Deadline) override { return {}; }
  Executor GetExecutor() const override { return ex_; }
  std::string RemoteDestination() const override { return ""; }

 private:
  Executor ex_;
  bool echo_;
  std::mutex mu_;
  bool closed_ = false;
  net::Deadline deadline_ = net::kNoDeadline;
  std::vector<std::pair<std::string, std::string>> sent_;
  std::vector<std::pair<std::string, net::Addr>> replies_;
};

constant::MetadataPtr Record(const net::AddrPort& src, const std::string& dst_ip, uint16_t port) {
  auto md = std::make_shared<constant::Metadata>();
  md->NetWork = constant::NetWork::kUDP;
  md->Type = constant::Type::kSocks5;
  md->SrcIP = src.addr;
  md->SrcPort = src.port;
  md->DstIP = *net::IPAddr::TryParse(dst_ip);
  md->DstPort = port;
  return md;
}

net::AddrPort Src(const char* ip, uint16_t port) { return {*net::IPAddr::TryParse(ip), port}; }

class UdpRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    tunnel_->OnRunning();
    proxy_->listen = [this](context::ContextPtr, constant::MetadataPtr) -> Task<Result<constant::PacketConnPtr>> {
      if (gate_) co_await gate_->Wait();
      if (refuse_) co_return component::resolver::ErrIPNotFound();  // an error that ends the retries
      auto out = std::make_shared<FakeOutbound>(co_await asio::this_coro::executor, echo_);
      out->AppendToChains(*proxy_);
      {
        std::lock_guard lock(mu_);
        outbounds_.push_back(out);
      }
      co_return constant::PacketConnPtr(out);
    };
    tunnel_->UpdateProxies({{"DIRECT", proxy_}}, {});
  }
  // Sessions end before the manager they count into goes away.
  void TearDown() override {
    run_.Run([&]() -> Task<void> {
      for (size_t i = 0; i < Outbounds(); ++i) Outbound(i)->Close();
      EXPECT_TRUE(co_await Eventually([&] { return manager_.GetSnapshot().Connections.empty(); }));
    }());
  }
  void Send(const std::shared_ptr<Client>& c, const net::AddrPort& src, const std::string& dst, uint16_t port,
            std::string payload) {
    tunnel_->HandleUDPPacket(std::make_shared<FakeDatagram>(c, net::Addr::Udp(src), std::move(payload)),
                             Record(src, dst, port));
  }
  std::shared_ptr<FakeOutbound> Outbound(size_t i) {
    std::lock_guard lock(mu_);
    return i < outbounds_.size() ? outbounds_[i] : nullptr;
  }
  size_t Outbounds() {
    std::lock_guard lock(mu_);
    return outbounds_.size();
  }

  statistic::Manager manager_;
  TunnelPtr tunnel_ = std::make_shared<Tunnel>(manager_);
  std::shared_ptr<FakeProxy> proxy_ = std::make_shared<FakeProxy>("DIRECT");
  std::shared_ptr<common::runtime::Event> gate_;
  bool echo_ = true;
  bool refuse_ = false;
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeOutbound>> outbounds_;
  CoRunner run_;
};

// 200 datagrams of one client before its dial completes: 128 wait in the session queue, the worker
// waits holding the 129th, 64 wait in the worker queue, and 7 are dropped.
TEST_F(UdpRoad, QueuesHoldAndDropAsSpecified) {
  gate_ = std::make_shared<common::runtime::Event>();
  echo_ = false;
  auto client = std::make_shared<Client>();
  const auto src = Src("10.0.0.2", 40000);
  run_.Run([&]() -> Task<void> {
    Send(client, src, "203.0.113.10", 53, "1");
    EXPECT_TRUE(co_await Eventually([&] { return proxy_->dials.load() == 1; }));
    for (int i = 2; i <= 129; ++i) {
      EXPECT_TRUE(co_await Eventually([&] { return tunnel_->QueuedDatagrams() == 0; })) << i;
      Send(client, src, "203.0.113.10", 53, std::to_string(i));
    }
    EXPECT_TRUE(co_await Eventually([&] { return tunnel_->QueuedDatagrams() == 0; }));
    for (int i = 130; i <= 200; ++i) Send(client, src, "203.0.113.10", 53, std::to_string(i));
    EXPECT_EQ(tunnel_->QueuedDatagrams(), 64);
    EXPECT_EQ(client->drops.load(), 7);

    gate_->Set();
    EXPECT_TRUE(co_await Eventually([&] { return Outbounds() == 1 && Outbound(0)->SentCount() == 193; }));
    auto sent = Outbound(0)->Sent();
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i], std::make_pair(std::to_string(i + 1), std::string("203.0.113.10:53")));
    }
    EXPECT_TRUE(co_await Eventually([&] { return client->drops.load() == 200; }));  // each released once
  }());
  EXPECT_EQ(proxy_->dials.load(), 1);
}

TEST_F(UdpRoad, SessionEndsSixtySecondsAfterTheLastDatagramEitherWay) {
  ScopedManualClock clock;
  echo_ = false;
  auto client = std::make_shared<Client>();
  const auto src = Src("10.0.0.2", 40001);
  auto nat = std::static_pointer_cast<Table>(tunnel_->NatTable());
  const std::string key = net::Addr::Udp(src).String();
  run_.Run([&]() -> Task<void> {
    Send(client, src, "203.0.113.10", 53, "a");
    // The reply reader sets its own end before its first read: wait for it before time moves on.
    EXPECT_TRUE(co_await Eventually(
        [&] { return Outbounds() == 1 && Outbound(0)->SentCount() == 1 && Outbound(0)->reads.load() > 0; }));
    EXPECT_EQ(manager_.GetSnapshot().Connections.size(), 1u);

    clock->Advance(std::chrono::seconds(59));
    Send(client, src, "203.0.113.10", 53, "b");  // pushes the end to 60 s from now
    const net::Deadline end = net::Deadline::At(clock->Monotonic() + std::chrono::seconds(60));
    // The session moves its end right after the write: wait for both before time moves on.
    EXPECT_TRUE(co_await Eventually(
        [&] { return Outbound(0)->SentCount() == 2 && Outbound(0)->ReadDeadline() == end; }));
    clock->Advance(std::chrono::seconds(59));
    EXPECT_FALSE(co_await Eventually([&] { return nat->Get(key) == nullptr; }, std::chrono::milliseconds(50)));

    clock->Advance(std::chrono::seconds(2));  // 61 s after the last datagram
    EXPECT_TRUE(co_await Eventually([&] { return nat->Get(key) == nullptr; }));
    EXPECT_TRUE(Outbound(0)->Closed());
    EXPECT_EQ(manager_.GetSnapshot().Connections.size(), 0u);

    Send(client, src, "203.0.113.10", 53, "c");  // a new session with a new dial
    EXPECT_TRUE(co_await Eventually([&] { return Outbounds() == 2 && Outbound(1)->SentCount() == 1; }));
  }());
  EXPECT_EQ(proxy_->dials.load(), 2);
}

TEST_F(UdpRoad, RepliesComeFromTheAddressTheClientSentTo) {
  auto enhancer = std::make_shared<testing::FakeEnhancer>();
  enhancer->names = {{"198.18.0.1", "svc.test"}};
  ferrox::testing::EditDns([&](component::resolver::DnsState& s) { s.enhancer = enhancer; });
  auto client = std::make_shared<Client>();
  const auto src = Src("10.0.0.2", 40002);
  run_.Run([&]() -> Task<void> {
    Send(client, src, "198.18.0.1", 53, "q1");
    EXPECT_TRUE(co_await Eventually([&] { return client->Replies() == 1; }));
    Send(client, src, "198.18.0.1", 53, "q2");
    EXPECT_TRUE(co_await Eventually([&] { return client->Replies() == 2; }));
  }());
  ferrox::testing::ResetDns();
  // The session dialed the name; datagrams went to its address, replies show the fake IP.
  EXPECT_EQ(Outbound(0)->Sent(), (std::vector<std::pair<std::string, std::string>>{{"q1", "203.0.113.10:53"},
                                                                                    {"q2", "203.0.113.10:53"}}));
  EXPECT_EQ(client->replies, (std::vector<std::pair<std::string, std::string>>{{"re:q1", "198.18.0.1:53"},
                                                                                {"re:q2", "198.18.0.1:53"}}));
  EXPECT_EQ(Outbound(0)->resolves.load(), 1);  // the second datagram used the stored address
  auto snapshot = manager_.GetSnapshot();
  EXPECT_EQ(snapshot.Connections.size(), 1u);
  if (!snapshot.Connections.empty()) { EXPECT_EQ(snapshot.Connections[0]->Metadata->Host, "svc.test"); }
}

// The inbound hears of a failed dial through the datagram that started the session, and only once.
TEST_F(UdpRoad, FailedDialIsToldToTheFirstDatagram) {
  refuse_ = true;
  auto client = std::make_shared<Client>();
  const auto src = Src("10.0.0.2", 40003);
  run_.Run([&]() -> Task<void> {
    Send(client, src, "203.0.113.10", 53, "q");
    EXPECT_TRUE(co_await Eventually([&] { return client->failures.load() == 1 && client->drops.load() == 1; }));
  }());
  EXPECT_EQ(proxy_->dials.load(), 1);
  EXPECT_EQ(Outbounds(), 0u);
}

// A session keeps the tunnel it works for: here the dial fails after every other holder has let
// the tunnel go, and the session still tells the client and leaves the table.
TEST_F(UdpRoad, ASessionOutlivesEveryOtherHolderOfItsTunnel) {
  gate_ = std::make_shared<common::runtime::Event>();
  refuse_ = true;
  auto client = std::make_shared<Client>();
  auto nat = std::static_pointer_cast<Table>(tunnel_->NatTable());
  const auto src = Src("10.0.0.2", 40004);
  const std::string key = net::Addr::Udp(src).String();
  std::weak_ptr<Tunnel> weak = tunnel_;
  run_.Run([&]() -> Task<void> {
    Send(client, src, "203.0.113.10", 53, "q");
    EXPECT_TRUE(co_await Eventually([&] { return proxy_->dials.load() == 1 && tunnel_->QueuedDatagrams() == 0; }));
    tunnel_.reset();
    gate_->Set();
    EXPECT_TRUE(co_await Eventually([&] { return weak.expired(); }));
  }());
  EXPECT_EQ(client->failures.load(), 1);
  EXPECT_EQ(nat->Get(key), nullptr);
}

TEST_F(UdpRoad, TwoClientsBehindOneInboundEachGetTheirOwnReplies) {
  auto a = std::make_shared<Client>();
  auto b = std::make_shared<Client>();
  run_.Run([&]() -> Task<void> {
    Send(a, Src("10.0.0.2", 1000), "203.0.113.10", 53, "from-a");
    Send(b, Src("10.0.0.3", 1000), "203.0.113.10", 53, "from-b");
    EXPECT_TRUE(co_await Eventually([&] { return a->Replies() == 1 && b->Replies() == 1; }));
  }());
  EXPECT_EQ(a->replies, (std::vector<std::pair<std::string, std::string>>{{"re:from-a", "203.0.113.10:53"}}));
  EXPECT_EQ(b->replies, (std::vector<std::pair<std::string, std::string>>{{"re:from-b", "203.0.113.10:53"}}));
  EXPECT_EQ(Outbounds(), 2u);  // one session per client address
}

}  // namespace
}  // namespace ferrox::tunnel
