// Small stand-ins for the tunnel tests: a DIRECT (the shared fake proxy) that dials with the
// engine's dialer, a rule built from a function, a dialed connection over any stream, and a tap
// on the log feed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/net/tcp_listener.hpp"
#include "common/observable/subscription.hpp"
#include "component/dialer/dialer.hpp"
#include "component/resolver/resolver.hpp"
#include "constant/adapters.hpp"
#include "constant/rule.hpp"
#include "log/log.hpp"
#include "support/co_run.hpp"
#include "support/fake_proxy.hpp"

namespace ferrox::tunnel::testing {

namespace net = common::net;

// A dialed stream over any connection; `replaceable`: a copy may go beneath it, as beneath the
// engine's own outbound connections.
class DialedConn final : public constant::Conn {
 public:
  explicit DialedConn(net::ConnPtr inner, bool need_handshake = false, bool replaceable = false)
      : inner_(std::move(inner)), need_handshake_(need_handshake), replaceable_(replaceable) {}
  bool ReaderReplaceable() const override { return replaceable_; }
  bool WriterReplaceable() const override { return replaceable_; }
  Task<IoResult> Read(std::span<std::byte> buf) override { return inner_->Read(buf); }
  Task<IoResult> Write(std::span<const std::byte> data) override {
    {
      std::lock_guard lock(mu_);
      writes_.push_back(data.size());
    }
    return inner_->Write(data);
  }
  using net::Conn::Write;
  Error CloseWrite() override { return inner_->CloseWrite(); }
  Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Error SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return inner_->GetExecutor(); }
  net::ConnPtr Upstream() const override { return inner_; }
  std::optional<bool> NeedHandshake() const override {
    if (!need_handshake_) return std::nullopt;
    std::lock_guard lock(mu_);
    return writes_.empty();
  }
  std::string RemoteDestination() const override {
    const net::Addr a = inner_->RemoteAddr();
    return a.IP() ? a.IP()->addr.String() : a.Host();
  }
  // Sizes of the writes made through this connection, in order.
  std::vector<size_t> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  net::ConnPtr inner_;
  bool need_handshake_;
  bool replaceable_;
  mutable std::mutex mu_;
  std::vector<size_t> writes_;
};

using test::FakeProxy;

// A DIRECT that dials the record's destination with the engine's dialer.
inline std::shared_ptr<FakeProxy> MakeDirect(std::string name = "DIRECT", bool need_handshake = false,
                                             bool replaceable = false) {
  auto p = std::make_shared<FakeProxy>(name);
  FakeProxy* self = p.get();
  p->dial = [self, need_handshake, replaceable](context::ContextPtr ctx,
                                                constant::MetadataPtr md) -> Task<Result<constant::ConnPtr>> {
    auto c = co_await component::dialer::DialContext(ctx, "tcp", md->RemoteAddress());
    if (!c) co_return c.error();
    auto conn = std::make_shared<DialedConn>(*c, need_handshake, replaceable);
    conn->AppendToChains(*self);
    co_return constant::ConnPtr(conn);
  };
  return p;
}

class FakeRule : public constant::Rule {
 public:
  using MatchFn = std::function<Task<bool>(constant::Metadata&, const constant::RuleMatchHelper&)>;
  FakeRule(constant::RuleType type, std::string payload, std::string adapter, MatchFn fn = nullptr)
      : type_(type), payload_(std::move(payload)), adapter_(std::move(adapter)), fn_(std::move(fn)) {}
  std::string Adapter() const override { return adapter_; }
  Task<constant::RuleMatch> Match(constant::Metadata& md, const constant::RuleMatchHelper& helper) override {
    bool matched = fn_ ? co_await fn_(md, helper) : true;
    co_return constant::RuleMatch{matched, adapter_};
  }
  std::string Payload() const override { return payload_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return type_; }

 private:
  constant::RuleType type_;
  std::string payload_;
  std::string adapter_;
  MatchFn fn_;
};

// Collects the log feed's records as "level msg".
class LogTap {
 public:
  explicit LogTap(const Executor& ex) : sub_(log::Subscribe(ex)) {}
  ~LogTap() { log::UnSubscribe(sub_); }
  // Everything published since the last call.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    while (auto e = sub_->TryReceive()) out.push_back(std::string(e->Type()) + " " + e->payload);
    return out;
  }
  // Records of Take() that are not debug lines.
  std::vector<std::string> TakeLoud() {
    std::vector<std::string> out;
    for (auto& line : Take()) {
      if (!line.starts_with("debug ")) out.push_back(std::move(line));
    }
    return out;
  }

 private:
  log::Subscription sub_;
};

inline Result<std::shared_ptr<net::TcpListener>> ListenLoopback(const Executor& ex, uint16_t port = 0) {
  return net::TcpListener::Listen(ex, {asio::ip::make_address("127.0.0.1"), port});
}

// A port on loopback that nobody listens on: dials to it are refused.
inline uint16_t RefusedPort(const Executor& ex) {
  auto l = ListenLoopback(ex);
  const uint16_t port = (*l)->LocalEndpoint().port();
  (*l)->Close();
  return port;
}

using ferrox::testing::Eventually;

// A record from 192.168.1.5:50000 to `host` (a name or an address) and `port`.
inline constant::MetadataPtr Record(std::string host, uint16_t port = 443,
                                    constant::Type type = constant::Type::kSocks5) {
  auto md = std::make_shared<constant::Metadata>();
  md->Type = type;
  md->SrcIP = *net::IPAddr::TryParse("192.168.1.5");
  md->SrcPort = 50000;
  if (auto ip = net::IPAddr::TryParse(host)) {
    md->DstIP = *ip;
  } else {
    md->Host = std::move(host);
  }
  md->DstPort = port;
  return md;
}

// Fake and recorded addresses: every address under 198.18.0.0/16 is fake; `names` maps address
// texts to the names they stand for.
struct FakeEnhancer : component::resolver::Enhancer {
  std::map<std::string, std::string> names;

  bool FakeIPEnabled() const override { return true; }
  std::pair<std::string, bool> FindHostByIP(const net::IPAddr& ip) const override {
    auto it = names.find(ip.String());
    if (it == names.end()) return {"", false};
    return {it->second, true};
  }
  Error FlushFakeIP() override { return {}; }
  bool IsFakeBroadcastIP(const net::IPAddr&) const override { return false; }
  bool IsFakeIP(const net::IPAddr& ip) const override { return ip.String().starts_with("198.18."); }
  bool MappingEnabled() const override { return true; }
  void StoreFakePoolState() override {}
};

}  // namespace ferrox::tunnel::testing
