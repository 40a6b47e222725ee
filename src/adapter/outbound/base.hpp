// The shared part of every outbound adapter: its identity and dial settings (Base), the option keys
// every proxy entry may carry (BasicOption), and the dialer made from them.
//
// Adapters are shared by every connection task: after construction a Base changes only its id,
// which is made once on first use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/structure/structure.hpp"
#include "component/dialer/dialer.hpp"
#include "constant/adapters.hpp"
#include "constant/dns.hpp"

namespace ferrox::common::structure {
// ip-version: "dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer" in any letter case; anything
// else reads as dual.
template <>
struct TextCodec<constant::DNSPrefer> {
  static constexpr std::string_view kTypeName = "DNSPrefer";
  static Status Parse(constant::DNSPrefer& out, std::string_view text) {
    if (Error e = constant::UnmarshalText(out, text)) return e;
    return {};
  }
};
}  // namespace ferrox::common::structure

namespace ferrox::adapter::outbound {

class Carrier;

using context::ContextPtr;
using constant::MetadataPtr;

// The outbound package's adapter: the engine's ProxyAdapter plus the dialer options it dials its
// server with and the way it resolves a UDP destination.
class ProxyAdapter : public constant::ProxyAdapter {
 public:
  virtual std::vector<component::dialer::Option> DialOptions() const = 0;
  // Fills the record's DstIP the way this outbound resolves names.
  virtual Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) = 0;
};
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

// The keys every proxy entry may carry, all optional.
struct BasicOption {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int RoutingMark = 0;
  constant::DNSPrefer IPVersion = constant::DNSPrefer::kDual;
  std::string DialerProxy;   // another proxy or group through which the server is reached
  std::string ProviderName;  // set by the parser's caller, never read from the entry
  FERROX_FIELDS(BasicOption,
      FERROX_FIELD(TFO, R"(proxy:"tfo,omitempty")"),
      FERROX_FIELD(MPTCP, R"(proxy:"mptcp,omitempty")"),
      FERROX_FIELD(Interface, R"(proxy:"interface-name,omitempty")"),
      FERROX_FIELD(RoutingMark, R"(proxy:"routing-mark,omitempty")"),
      FERROX_FIELD(IPVersion, R"(proxy:"ip-version,omitempty")"),
      FERROX_FIELD(DialerProxy, R"(proxy:"dialer-proxy,omitempty")"),
      FERROX_FIELD(ProviderName, R"(proxy:"-")"))
};

// How the TLS client of an adapter (or of a Shadowsocks plugin) checks its server, and the client
// certificate it shows: verification off, a pinned fingerprint, a certificate with its key.
struct TLSCertOptions {
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  FERROX_FIELDS(TLSCertOptions,
      FERROX_FIELD(SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty" obfs:"skip-cert-verify,omitempty")"),
      FERROX_FIELD(Fingerprint, R"(proxy:"fingerprint,omitempty" obfs:"fingerprint,omitempty")"),
      FERROX_FIELD(Certificate, R"(proxy:"certificate,omitempty" obfs:"certificate,omitempty")"),
      FERROX_FIELD(PrivateKey, R"(proxy:"private-key,omitempty" obfs:"private-key,omitempty")"))
};

// The dialer an adapter reaches its server with: a socket dialer applying `options`, or, with
// "dialer-proxy", the tunnel's dialer through the proxy of that name.
Result<constant::DialerPtr> NewDialer(const BasicOption& option, std::vector<component::dialer::Option> options);

// A socket dialer as the engine's Dialer interface.
class SocketDialer final : public constant::Dialer {
 public:
  explicit SocketDialer(component::dialer::Dialer d) : d_(std::move(d)) {}
  Task<Result<common::net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override;
  Task<Result<common::net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                        common::net::AddrPort remote) override;

 private:
  component::dialer::Dialer d_;
};

// What a Base is made from: the adapter's identity and the entry's common keys.
struct BaseOption {
  std::string Name;
  std::string Addr;  // "host:port", empty for adapters without a server
  constant::AdapterType Type = constant::AdapterType::kDirect;
  bool UDP = false;
  bool XUDP = false;
  BasicOption Basic;  // dial settings, dialer proxy and provider name
};

// The defaults every adapter inherits: no UDP over streams, no group member, {"type", "id"} as JSON,
// and the TCP dial written once: the connection to the server is opened (openStream: the dialer's
// TCP connection, or the adapter's Carrier with its TLS and transport), the protocol's own step runs
// over it (StreamConnContext), and the result is the adapter's connection. An adapter that dials
// this way writes only its step; one without a server or a step answers "no support".
class Base : public ProxyAdapter, public std::enable_shared_from_this<Base> {
 public:
  explicit Base(BaseOption opt);

  std::string Addr() const override { return addr_; }
  Error Close() override { return {}; }
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  Result<std::string> MarshalJSON() const override;
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override;
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return tp_; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }

  std::vector<component::dialer::Option> DialOptions() const override;
  // Resolves a record without DstIP through the main resolver in force ("can't resolve ip: %w").
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;

  // The protocol's step over a connection open to the server: the stream that carries the
  // connection of `metadata`. "no support" unless the adapter has one.
  virtual Task<Result<common::net::ConnPtr>> StreamConnContext(ContextPtr ctx, common::net::ConnPtr c,
                                                               const constant::Metadata& metadata);

  // A time-ordered UUID made on the first call and kept for the adapter's life.
  std::string Id() const;

  // Called once by the constructor function of an adapter that dials a server: makes the dialer
  // from the entry's keys (NewDialer over DialOptions()) and keeps it; returned for a carrier that
  // dials the same way. From then on ProxyInfo names the entry's dialer proxy, through which the
  // server is reached.
  Result<constant::DialerPtr> MakeDialer();

 protected:
  // Opens the connection to the server and runs StreamConnContext over it. By default the
  // dialer's TCP connection ("%s connect error: %w" when the dial fails; a failed step closes it
  // and is returned unchanged); "no support" without a dialer.
  virtual Task<Result<common::net::ConnPtr>> openStream(ContextPtr ctx, MetadataPtr metadata);
  // openStream through `carrier` (its TLS or transport), a failed step as "%s connect error: %w".
  Task<Result<common::net::ConnPtr>> openThrough(Carrier& carrier, ContextPtr ctx, MetadataPtr metadata);

  const std::string name_;
  const std::string addr_;
  const constant::AdapterType tp_;
  const bool udp_;
  const bool xudp_;
  const BasicOption basic_;
  constant::DialerPtr dialer_;  // made by MakeDialer for the adapters that dial a server

 private:
  mutable std::once_flag id_once_;
  mutable std::string id_;
};

// "no support", returned by adapters for operations they do not offer.
const Error& ErrNoSupport();

// "can't resolve ip: %w".
Error ResolveError(const Error& cause);

}  // namespace ferrox::adapter::outbound
