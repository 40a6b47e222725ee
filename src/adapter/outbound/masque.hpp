// The MASQUE adapter: the engine's TCP connections and UDP sessions travel as IP packets of a
// user-space stack through an IP tunnel (an extended CONNECT on HTTP/3, the packets in QUIC
// datagrams). The client shows a certificate made from its own ECDSA key and accepts the server
// by its public key alone. The tunnel opens on the first dial and again on the dial after it ended;
// the stack lives as long as the adapter.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.hpp"
#include "component/resolver/resolver.hpp"
#include "common/netstack/stack.hpp"
#include "common/runtime/async_mutex.hpp"
#include "transport/quic/endpoint.hpp"

namespace ferrox::adapter::outbound {

// Where the tunnel goes when the entry names neither `uri` nor `sni`.
inline constexpr std::string_view kMasqueDefaultURI = "https://masque.example/";
inline constexpr std::string_view kMasqueDefaultSNI = "masque.example";

struct MasqueOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string PrivateKey;
  std::string PublicKey;
  std::string Ip;
  std::string Ipv6;
  std::string URI;
  std::string SNI;
  int MTU = 0;
  bool UDP = false;
  std::string CongestionController;
  int CWND = 0;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  FERROX_FIELDS(MasqueOption,
      FERROX_EMBED(Basic, ""),
      FERROX_FIELD(Name, R"(proxy:"name")"),
      FERROX_FIELD(Server, R"(proxy:"server")"),
      FERROX_FIELD(Port, R"(proxy:"port")"),
      FERROX_FIELD(PrivateKey, R"(proxy:"private-key")"),
      FERROX_FIELD(PublicKey, R"(proxy:"public-key")"),
      FERROX_FIELD(Ip, R"(proxy:"ip,omitempty")"),
      FERROX_FIELD(Ipv6, R"(proxy:"ipv6,omitempty")"),
      FERROX_FIELD(URI, R"(proxy:"uri,omitempty")"),
      FERROX_FIELD(SNI, R"(proxy:"sni,omitempty")"),
      FERROX_FIELD(MTU, R"(proxy:"mtu,omitempty")"),
      FERROX_FIELD(UDP, R"(proxy:"udp,omitempty")"),
      FERROX_FIELD(CongestionController, R"(proxy:"congestion-controller,omitempty")"),
      FERROX_FIELD(CWND, R"(proxy:"cwnd,omitempty")"),
      FERROX_FIELD(RemoteDnsResolve, R"(proxy:"remote-dns-resolve,omitempty")"),
      FERROX_FIELD(Dns, R"(proxy:"dns,omitempty")"))

  // The local prefixes from `ip` and `ipv6`, in that order.
  Result<std::vector<common::net::Prefix>> Prefixes() const;
};

class Masque final : public Base {
 public:
  Masque(BaseOption base, MasqueOption option);
  ~Masque() override;

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return true; }
  Error Close() override;

  // For tests: the stack's MTU, how many tunnels have been opened, whether one is up.
  size_t StackMtu() const { return stack_ ? stack_->Mtu() : 0; }
  int SessionsOpened() const { return sessions_.load(std::memory_order_acquire); }
  bool Running() const;

  // What one tunnel and the stack share; the packet pumps and the stack's output hold it.
  struct Shared;

 private:
  friend Result<std::shared_ptr<Masque>> NewMasque(const MasqueOption& option);

  // Opens the tunnel when none is up.
  Task<Error> run(ContextPtr ctx);

  MasqueOption option_;
  std::string uri_;
  transport::quic::ClientOptions quic_;
  common::netstack::StackPtr stack_;
  // The own resolver of `remote-dns-resolve`, whose queries travel through this adapter.
  std::shared_ptr<component::resolver::Resolver> resolver_;
  context::ContextPtr runCtx_;
  context::CancelFunc runCancel_;
  common::runtime::AsyncMutex runMutex_;
  std::shared_ptr<Shared> shared_;
  std::atomic<int> sessions_{0};
};

Result<std::shared_ptr<Masque>> NewMasque(const MasqueOption& option);

}  // namespace ferrox::adapter::outbound
