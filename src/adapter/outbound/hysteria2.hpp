// The Hysteria2 adapter: TCP streams and UDP sessions over one shared QUIC connection
// authenticated by HTTP/3, optionally obfuscated by Salamander and hopping over a port range.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.hpp"
#include "component/ech/ech.hpp"
#include "transport/hysteria/v2/client.hpp"

namespace ferrox::adapter::outbound {

// One proxy entry as configured. NewHysteria2 changes only a copy of it, so the caller's entry
// keeps its zero and empty values.
struct Hysteria2Option {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  // May be 0 when Ports yields at least one port.
  int Port = 0;
  // Ranges whose ends both count; every port in them joins the carrier's hop list.
  std::string Ports;
  // In seconds, and adjusted only when there are hop ports: 0 becomes 30, other values below 5
  // become 5.
  int HopInterval = 0;
  // A rate as text, turned into a number by StringToBps; Down is read the same way.
  std::string Up;
  std::string Down;
  std::string Password;
  // Either empty or "salamander"; other values fail the construction.
  std::string Obfs;
  // Required once Obfs is set, unused otherwise.
  std::string ObfsPassword;
  // Falls back to Server for the name used in the QUIC settings.
  std::string SNI;
  component::ech::ECHOptions ECHOpts;
  TLSCertOptions Cert;
  // An empty list is replaced by the HTTP/3 protocol name, as the login runs over HTTP/3.
  std::vector<std::string> ALPN;
  // Negative values count as 0.
  int CWND = 0;
  // 0 selects the transport's default.
  int UdpMTU = 0;
  // 0 keeps the window that the shared QUIC settings start with; the initial connection window
  // works alike.
  uint64_t InitialStreamReceiveWindow = 0;
  // Handed to QUIC unchanged, even when 0, as is the connection maximum.
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
  FERROX_FIELDS(Hysteria2Option,
      FERROX_EMBED(Basic, ""),
      FERROX_FIELD(Name, R"(proxy:"name")"),
      FERROX_FIELD(Server, R"(proxy:"server")"),
      FERROX_FIELD(Port, R"(proxy:"port,omitempty")"),
      FERROX_FIELD(Ports, R"(proxy:"ports,omitempty")"),
      FERROX_FIELD(HopInterval, R"(proxy:"hop-interval,omitempty")"),
      FERROX_FIELD(Up, R"(proxy:"up,omitempty")"),
      FERROX_FIELD(Down, R"(proxy:"down,omitempty")"),
      FERROX_FIELD(Password, R"(proxy:"password,omitempty")"),
      FERROX_FIELD(Obfs, R"(proxy:"obfs,omitempty")"),
      FERROX_FIELD(ObfsPassword, R"(proxy:"obfs-password,omitempty")"),
      FERROX_FIELD(SNI, R"(proxy:"sni,omitempty")"),
      FERROX_FIELD(ECHOpts, R"(proxy:"ech-opts,omitempty")"),
      FERROX_EMBED(Cert, ""),
      FERROX_FIELD(ALPN, R"(proxy:"alpn,omitempty")"),
      FERROX_FIELD(CWND, R"(proxy:"cwnd,omitempty")"),
      FERROX_FIELD(UdpMTU, R"(proxy:"udp-mtu,omitempty")"),
      FERROX_FIELD(InitialStreamReceiveWindow, R"(proxy:"initial-stream-receive-window,omitempty")"),
      FERROX_FIELD(MaxStreamReceiveWindow, R"(proxy:"max-stream-receive-window,omitempty")"),
      FERROX_FIELD(InitialConnectionReceiveWindow, R"(proxy:"initial-connection-receive-window,omitempty")"),
      FERROX_FIELD(MaxConnectionReceiveWindow, R"(proxy:"max-connection-receive-window,omitempty")"))
};

class Hysteria2 final : public Base {
 public:
  Hysteria2(BaseOption base, Hysteria2Option option);
  ~Hysteria2() override;

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  // Closes the QUIC connection ("proxy removed"); later dials fail with "closed".
  Error Close() override;
  // Returns a reference to the member, so a caller that may outlive the adapter has to copy the
  // pointer.
  const std::shared_ptr<transport::hysteria::v2::Client>& client() const { return client_; }

 private:
  // Lets the factory fill client_, which cannot exist before the adapter's dialer does.
  friend Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option);
  // Holds the adjusted copy, for example with the hop interval already raised.
  const Hysteria2Option option_;
  // Stays null if construction fails early; shared with the closing task.
  std::shared_ptr<transport::hysteria::v2::Client> client_;
};

Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option);

}  // namespace ferrox::adapter::outbound
