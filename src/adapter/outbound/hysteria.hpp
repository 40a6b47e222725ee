// The version 1 Hysteria adapter: TCP streams and UDP sessions over one shared QUIC connection,
// sending at the rate the server grants (Brutal), with optional obfuscation, the video-call
// disguise and port hopping.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.hpp"
#include "component/ech/ech.hpp"
#include "transport/hysteria/v1/client.hpp"

namespace ferrox::adapter::outbound {

// One proxy entry as configured, each member paired with its key below. NewHysteria works on a
// copy, in which it replaces several zero or empty values by defaults.
struct HysteriaOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  // The hop ports as text; when empty, the carrier's hop list stays empty.
  std::string Ports;
  std::string Protocol;
  // Replaces Protocol when set.
  std::string ObfsProtocol;
  // Has to parse to a nonzero rate even when UpSpeed overrides it; Down and DownSpeed follow the
  // same rule.
  std::string Up;
  // In megabits per second, 0 for unset: 8 stands for 1,000,000 bytes per second.
  int UpSpeed = 0;
  std::string Down;
  int DownSpeed = 0;
  // Standard base64; when set, AuthString is ignored.
  std::string Auth;
  std::string AuthString;
  std::string Obfs;
  std::string SNI;
  component::ech::ECHOptions ECHOpts;
  TLSCertOptions Cert;
  std::vector<std::string> ALPN;
  // The fixed window of a stream in bytes; 0 or less selects the growing default.
  int ReceiveWindowConn = 0;
  // The same for the connection as a whole.
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  // Sets the client's fast_open and also the TFO flag of the base options.
  bool FastOpen = false;
  // In seconds; 0 becomes 10.
  int HopInterval = 0;
  FERROX_FIELDS(HysteriaOption,
      FERROX_EMBED(Basic, ""),
      FERROX_FIELD(Name, R"(proxy:"name")"),
      FERROX_FIELD(Server, R"(proxy:"server")"),
      FERROX_FIELD(Port, R"(proxy:"port,omitempty")"),
      FERROX_FIELD(Ports, R"(proxy:"ports,omitempty")"),
      FERROX_FIELD(Protocol, R"(proxy:"protocol,omitempty")"),
      FERROX_FIELD(ObfsProtocol, R"(proxy:"obfs-protocol,omitempty")"),
      FERROX_FIELD(Up, R"(proxy:"up")"),
      FERROX_FIELD(UpSpeed, R"(proxy:"up-speed,omitempty")"),
      FERROX_FIELD(Down, R"(proxy:"down")"),
      FERROX_FIELD(DownSpeed, R"(proxy:"down-speed,omitempty")"),
      FERROX_FIELD(Auth, R"(proxy:"auth,omitempty")"),
      FERROX_FIELD(AuthString, R"(proxy:"auth-str,omitempty")"),
      FERROX_FIELD(Obfs, R"(proxy:"obfs,omitempty")"),
      FERROX_FIELD(SNI, R"(proxy:"sni,omitempty")"),
      FERROX_FIELD(ECHOpts, R"(proxy:"ech-opts,omitempty")"),
      FERROX_EMBED(Cert, ""),
      FERROX_FIELD(ALPN, R"(proxy:"alpn,omitempty")"),
      FERROX_FIELD(ReceiveWindowConn, R"(proxy:"recv-window-conn,omitempty")"),
      FERROX_FIELD(ReceiveWindow, R"(proxy:"recv-window,omitempty")"),
      FERROX_FIELD(DisableMTUDiscovery, R"(proxy:"disable-mtu-discovery,omitempty")"),
      FERROX_FIELD(FastOpen, R"(proxy:"fast-open,omitempty")"),
      FERROX_FIELD(HopInterval, R"(proxy:"hop-interval,omitempty")"))

  // The upload and download rates in bytes per second.
  Result<std::pair<uint64_t, uint64_t>> Speed() const;
};

class Hysteria final : public Base {
 public:
  Hysteria(BaseOption base, HysteriaOption option);
  ~Hysteria() override;

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  // Closes the QUIC connection; later dials fail with "closed".
  Error Close() override;

 private:
  // The factory sets client_ after construction, because the client's carrier hooks need this
  // adapter's dialer.
  friend Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option);
  // The copy with the defaults filled in, not the entry as written.
  const HysteriaOption option_;
  // Set in the last step of NewHysteria, and required by both dial methods. Shared so that the
  // task spawned by Close can outlive the adapter.
  std::shared_ptr<transport::hysteria::v1::Client> client_;
};

Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option);

}  // namespace ferrox::adapter::outbound
