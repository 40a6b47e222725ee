/*
 * Gives both Hysteria adapters their certificate check and connects the carrier to the adapter's
 * resolver and dialer. HysteriaQuicOptions picks one of three ways to judge the server and adds a
 * client certificate if configured. BindCarrier installs two hooks that share one slot: resolving
 * stores the server's address there, and opening a socket reads it, so resolving has to come first
 * for the socket to match the address.
 */
#include "adapter/outbound/hysteria_quic.hpp"

#include "adapter/outbound/quic_tls.hpp"
#include "adapter/outbound/util.hpp"
#include "base/clock.hpp"
#include "component/ca/config.hpp"
#include "component/ca/fingerprint.hpp"
#include "component/ca/keypair.hpp"
#include "component/ca/keypair_pem.hpp"
#include "component/ca/verify.hpp"

namespace ferrox::adapter::outbound {

Result<transport::quic::ClientOptions> HysteriaQuicOptions(std::string server_name, const TLSCertOptions& cert,
                                                           std::vector<std::string> alpn) {
  const std::string& fingerprint = cert.Fingerprint;
  const std::string& certificate = cert.Certificate;
  const std::string& private_key = cert.PrivateKey;
  transport::quic::ClientOptions o;
  o.server_name = std::move(server_name);
  o.alpn = std::move(alpn);
  // A fingerprint wins over SkipCertVerify: with both set, the pin is still checked.
  if (!fingerprint.empty()) {
    auto pin = component::ca::NewFingerprintVerifier(fingerprint, [] { return GetClock().Now(); });
    if (!pin) return pin.error();
    // The verifier is copied into the callback, which is used after this function has returned.
    o.verify = [pin = *pin](std::span<const std::span<const std::byte>> chain, const std::string& name) {
      return pin.Verify(DerChainOf(chain), name);
    };
  } else if (cert.SkipCertVerify) {
    o.insecure = true;
  } else {
    // The pool and the clock are read at each check, not fixed when the options are built.
    o.verify = [](std::span<const std::span<const std::byte>> chain, const std::string& name) {
      return component::ca::VerifyChainDer(DerChainOf(chain), *component::ca::GetCertPool(), name,
                                           GetClock().Now(), component::ca::KeyUsage::kServerAuth);
    };
  }
  // One of the two alone also goes to the loader, which judges the pair, and is not silently
  // dropped here.
  if (!certificate.empty() || !private_key.empty()) {
    auto loader = TRY(component::ca::NewTLSKeyPairLoader(certificate, private_key));
    auto pem = TRY(component::ca::EncodeKeyPairPem(*loader()));
    o.cert_chain_pem = std::move(pem.chain);
    o.key_pem = std::move(pem.key);
  }
  return o;
}

void BindCarrier(transport::hysteria::CarrierOptions& carrier, constant::DialerPtr dialer, constant::DNSPrefer prefer) {
  // Shared by both hooks, which outlive this call. The atomic pointer hands over address and port
  // as one value; it is null until the first successful resolve.
  auto server = std::make_shared<std::atomic<std::shared_ptr<const common::net::AddrPort>>>();
  // The port is copied now, so carrier.port has to be set before the call.
  carrier.resolve = [prefer, port = carrier.port, server](std::string host) -> Task<Result<common::net::IPAddr>> {
    common::net::AddrPort ap;
    if (auto ip = common::net::IPAddr::TryParse(host)) {
      // Unmap turns an IPv4-mapped IPv6 address into plain IPv4, so that the socket is opened for
      // the right family.
      ap = {ip->Unmap(), port};
    } else {
      // The hook receives no context from the carrier, so the lookup is not bound to the dial that
      // caused it.
      auto r = co_await resolveUDPAddr(context::Context::Background(),
                                       common::net::JoinHostPort(host, std::to_string(port)), prefer);
      if (!r) co_return r.error();
      ap = {r->addr.Unmap(), port};
    }
    server->store(std::make_shared<const common::net::AddrPort>(ap));
    co_return ap.addr;
  };
  carrier.listen = [dialer, server]() -> Task<Result<common::net::PacketConnPtr>> {
    auto remote = server->load();
    co_return co_await dialer->ListenPacket(context::Context::Background(), "udp", "",
                                            remote ? *remote : common::net::AddrPort{});
  };
}

}  // namespace ferrox::adapter::outbound
