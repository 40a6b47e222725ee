// One entry of the "listeners" list into an inbound listener, by its type.
#include "listener/registry.hpp"

#include "common/structure/structure.hpp"
#include "listener/inbound/anytls.hpp"
#include "listener/inbound/entries.hpp"
#include "listener/inbound/hysteria2.hpp"
#include "listener/inbound/mieru.hpp"
#include "listener/inbound/shadowsocks.hpp"
#include "listener/inbound/sudoku.hpp"
#include "listener/inbound/trojan.hpp"
#include "listener/inbound/trusttunnel.hpp"
#include "listener/inbound/tuic.hpp"
#include "listener/inbound/vless.hpp"
#include "listener/inbound/vmess.hpp"

namespace ferrox::listener {

namespace {

// The one key of a `tun` entry that is neither a base key nor a key of the top-level section.
struct TunInet4 {
  std::vector<common::net::Prefix> Inet4Address;
  FERROX_FIELDS(TunInet4, FERROX_FIELD(Inet4Address, R"(inbound:"inet4-address,omitempty")"))
};

}  // namespace

Result<constant::InboundListenerPtr> ParseListener(const common::yaml::Value& entry) {
  const common::yaml::Value* type = entry.IsMap() ? entry.Find("type") : nullptr;
  if (!type || !type->IsString()) return Error::New("missing type");
  const std::string& kind = type->AsString();
  const common::structure::Decoder decoder(
      common::structure::DecoderOptions{"inbound", /*WeakTypes=*/true, common::structure::UnderscoreToHyphen});
  auto decode = [&](auto option, auto make) -> Result<constant::InboundListenerPtr> {
    if (Status st = decoder.Decode(entry, &option); !st) return st.error();
    return make(std::move(option));
  };
  if (kind == "http") return decode(inbound::HTTPOption{}, inbound::NewHTTP);
  if (kind == "socks" || kind == "mixed") {
    inbound::SocksOption o;
    o.UDP = true;
    return decode(std::move(o), kind == "socks" ? inbound::NewSocks : inbound::NewMixed);
  }
  if (kind == "redir") return decode(inbound::RedirOption{}, inbound::NewRedir);
  if (kind == "tproxy") {
    inbound::TProxyOption o;
    o.UDP = true;
    return decode(std::move(o), inbound::NewTProxy);
  }
  if (kind == "tunnel") return decode(inbound::TunnelOption{}, inbound::NewTunnel);
  if (kind == "tun") {
    inbound::TunOption o;
    // Every TUN key starts empty, zero or off here, but the hijack list.
    o.Tun = config::TunOptions{.AutoRoute = false, .AutoDetectInterface = false, .RecvMsgX = false};
    o.Tun.DNSHijack = {"0.0.0.0:53"};
    const common::structure::Decoder tun_keys(
        common::structure::DecoderOptions{"yaml", /*WeakTypes=*/true, common::structure::UnderscoreToHyphen});
    if (Status st = tun_keys.Decode(entry, &o.Tun); !st) return st.error();
    if (Status st = decoder.Decode(entry, &o.Base); !st) return st.error();
    TunInet4 inet4;
    if (Status st = decoder.Decode(entry, &inet4); !st) return st.error();
    o.Inet4Address = std::move(inet4.Inet4Address);
    return inbound::NewTun(std::move(o));
  }
  if (kind == "shadowsocks") {
    inbound::ShadowSocksOption o;
    o.Server.Udp = true;
    return decode(std::move(o), inbound::NewShadowSocks);
  }
  if (kind == "sudoku") return decode(inbound::SudokuOption{}, inbound::NewSudoku);
  if (kind == "trojan") return decode(inbound::TrojanOption{}, inbound::NewTrojan);
  if (kind == "vless") return decode(inbound::VlessOption{}, inbound::NewVless);
  if (kind == "vmess") return decode(inbound::VmessOption{}, inbound::NewVmess);
  if (kind == "anytls") return decode(inbound::AnyTLSOption{}, inbound::NewAnyTLS);
  if (kind == "mieru") return decode(inbound::MieruOption{}, inbound::NewMieru);
  if (kind == "trusttunnel") return decode(inbound::TrustTunnelOption{}, inbound::NewTrustTunnel);
  if (kind == "tuic") return decode(inbound::DefaultTuicOption(), inbound::NewTuic);
  if (kind == "hysteria2") return decode(inbound::Hysteria2Option{}, inbound::NewHysteria2);
  return Error::Format("unsupport proxy type: {}", kind);
}

}  // namespace ferrox::listener
