// The TUIC adapter: a pool of TUIC clients over QUIC, version 4 when a token is configured and
// version 5 (UUID and password) otherwise; UDP rides QUIC datagrams or streams, or, on request,
// one TUIC stream with UDP-over-TCP framing.
#pragma once

#include <string>
#include <vector>

#include "adapter/outbound/base.hpp"
#include "component/ech/ech.hpp"
#include "transport/tuic/pool.hpp"

namespace ferrox::adapter::outbound {

// Settings of one TUIC proxy as read from the configuration. Each member is paired below in
// FERROX_FIELDS with the key it is written under, so a new setting needs both a member and an
// entry there.
struct TuicOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Token;
  std::string UUID;
  std::string Password;
  std::string Ip;
  int HeartbeatInterval = 0;
  // Optional, so that a list left out stays distinct from one given as empty; a plain vector would
  // make the two look alike.
  std::optional<std::vector<std::string>> ALPN;
  bool ReduceRtt = false;
  int RequestTimeout = 0;
  std::string UdpRelayMode;
  std::string CongestionController;
  bool DisableSni = false;
  int MaxUdpRelayPacketSize = 0;
  bool FastOpen = false;
  int MaxOpenStreams = 0;
  int CWND = 0;
  TLSCertOptions Cert;
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  int MaxDatagramFrameSize = 0;
  std::string SNI;
  component::ech::ECHOptions ECHOpts;
  bool UDPOverStream = false;
  int UDPOverStreamVersion = 0;
  // Basic and Cert are embedded under an empty key, so their own keys stand beside the ones here
  // and must not clash with them. Some keys differ from the member name, such as `recv-window` for
  // ReceiveWindow, so renaming a member need not change what users write.
  FERROX_FIELDS(TuicOption,
      FERROX_EMBED(Basic, ""),
      FERROX_FIELD(Name, R"(proxy:"name")"),
      FERROX_FIELD(Server, R"(proxy:"server")"),
      FERROX_FIELD(Port, R"(proxy:"port")"),
      FERROX_FIELD(Token, R"(proxy:"token,omitempty")"),
      FERROX_FIELD(UUID, R"(proxy:"uuid,omitempty")"),
      FERROX_FIELD(Password, R"(proxy:"password,omitempty")"),
      FERROX_FIELD(Ip, R"(proxy:"ip,omitempty")"),
      FERROX_FIELD(HeartbeatInterval, R"(proxy:"heartbeat-interval,omitempty")"),
      FERROX_FIELD(ALPN, R"(proxy:"alpn,omitempty")"),
      FERROX_FIELD(ReduceRtt, R"(proxy:"reduce-rtt,omitempty")"),
      FERROX_FIELD(RequestTimeout, R"(proxy:"request-timeout,omitempty")"),
      FERROX_FIELD(UdpRelayMode, R"(proxy:"udp-relay-mode,omitempty")"),
      FERROX_FIELD(CongestionController, R"(proxy:"congestion-controller,omitempty")"),
      FERROX_FIELD(DisableSni, R"(proxy:"disable-sni,omitempty")"),
      FERROX_FIELD(MaxUdpRelayPacketSize, R"(proxy:"max-udp-relay-packet-size,omitempty")"),
      FERROX_FIELD(FastOpen, R"(proxy:"fast-open,omitempty")"),
      FERROX_FIELD(MaxOpenStreams, R"(proxy:"max-open-streams,omitempty")"),
      FERROX_FIELD(CWND, R"(proxy:"cwnd,omitempty")"),
      FERROX_EMBED(Cert, ""),
      FERROX_FIELD(ReceiveWindowConn, R"(proxy:"recv-window-conn,omitempty")"),
      FERROX_FIELD(ReceiveWindow, R"(proxy:"recv-window,omitempty")"),
      FERROX_FIELD(DisableMTUDiscovery, R"(proxy:"disable-mtu-discovery,omitempty")"),
      FERROX_FIELD(MaxDatagramFrameSize, R"(proxy:"max-datagram-frame-size,omitempty")"),
      FERROX_FIELD(SNI, R"(proxy:"sni,omitempty")"),
      FERROX_FIELD(ECHOpts, R"(proxy:"ech-opts,omitempty")"),
      FERROX_FIELD(UDPOverStream, R"(proxy:"udp-over-stream,omitempty")"),
      FERROX_FIELD(UDPOverStreamVersion, R"(proxy:"udp-over-stream-version,omitempty")"))
};

// One TUIC outbound, whose own state is the option record, the client settings and the client
// pool.
class Tuic final : public Base {
 public:
  // Receives no client settings and no pool, and a constructor cannot return a Result; a setup
  // step that may fail therefore fits in NewTuic, which can report an error.
  Tuic(BaseOption base, TuicOption option);

  // Context and record come by value, so the coroutine frame keeps its own pointers to them while
  // it is suspended.
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;

  // The option record with its defaults, and the client settings made from it.
  const TuicOption& option() const { return option_; }
  const transport::tuic::ClientOptions& client_options() const { return client_options_; }
  // Dereferences the pointer, so the pool must be set before the first call. The reference lasts
  // as long as the pool does, and it is mutable although the method is const.
  transport::tuic::PoolClient& pool() const { return *pool_; }

 private:
  // Friendship opens the private members to the factory, which can complete the object after
  // constructing it.
  friend Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option);
  // Takes no record, so the outcome cannot depend on the destination being served.
  Task<Result<transport::tuic::DialResult>> Dial(ContextPtr ctx);

  // Not const, so the stored copy can still be adjusted after construction.
  TuicOption option_;
  transport::tuic::ClientOptions client_options_;
  std::shared_ptr<transport::tuic::PoolClient> pool_;
};

// Reads the caller's record through a const reference; changes to settings belong in the adapter's
// own copy.
Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option);

}  // namespace ferrox::adapter::outbound
