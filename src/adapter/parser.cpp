/*
 * Turns a configuration entry into a Proxy by looking up its type in a table of constructors.
 * Entry builds the table's values: closures that decode the YAML into the type's own option record
 * and call the matching outbound function. ParseProxy checks the type, runs that closure, applies
 * an enabled smux block to the adapter and wraps the result for automatic closing. The first step
 * that fails ends the work, and its error is returned.
 */
#include "adapter/parser.hpp"

#include <map>

#include "adapter/outbound/auto_close.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/outbound/dns.hpp"
#include "adapter/outbound/http.hpp"
#include "adapter/outbound/multiplex.hpp"
#include "adapter/outbound/reject.hpp"
#include "adapter/outbound/shadowsocks.hpp"
#include "adapter/outbound/shadowsocksr.hpp"
#include "adapter/outbound/vmess.hpp"
#include "adapter/outbound/socks5.hpp"
#include "adapter/outbound/sudoku.hpp"
#include "adapter/outbound/trojan.hpp"
#include "adapter/outbound/anytls.hpp"
#include "adapter/outbound/mieru.hpp"
#include "adapter/outbound/trusttunnel.hpp"
#include "adapter/outbound/tuic.hpp"
#include "adapter/outbound/vless.hpp"
#include "adapter/outbound/snell.hpp"
#include "adapter/outbound/ssh.hpp"
#include "adapter/outbound/masque.hpp"
#include "adapter/outbound/wireguard.hpp"
#include "adapter/outbound/hysteria.hpp"
#include "adapter/outbound/hysteria2.hpp"

namespace ferrox::adapter {

namespace structure = common::structure;

namespace {

using Constructor =
    std::function<Result<outbound::ProxyAdapterPtr>(const structure::Decoder&, const common::yaml::Value&, const proxyOption&)>;

// Decodes the entry into `Option` (with the provider name preset) and calls `make`.
template <typename Option, typename Make>
Constructor Entry(Make make) {
  return [make](const structure::Decoder& d, const common::yaml::Value& mapping,
                const proxyOption& opt) -> Result<outbound::ProxyAdapterPtr> {
    Option option;
    // The name comes from the caller's options and must be set before make reads the record.
    option.Basic.ProviderName = opt.ProviderName;
    if (Status st = d.Decode(mapping, &option); !st) return st.error();
    auto made = make(option);
    // Constructors may return a Result or a bare pointer. The choice is made at compile time
    // because made.has_value() would not compile for a pointer.
    if constexpr (requires { made.has_value(); }) {
      if (!made) return made.error();
      return outbound::ProxyAdapterPtr(*made);
    } else {
      return outbound::ProxyAdapterPtr(made);
    }
  };
}

// The proxy types this build can make. Protocol adapters join here as they are built.
const std::map<std::string, Constructor, std::less<>>& TypeTable() {
  // Built once, on the first call, and then shared by reference. Keys are compared exactly, so
  // "SS" does not find "ss".
  static const std::map<std::string, Constructor, std::less<>> kTable{
      {"direct", Entry<outbound::DirectOption>(outbound::NewDirectWithOption)},
      {"reject", Entry<outbound::RejectOption>(outbound::NewRejectWithOption)},
      {"dns", Entry<outbound::DnsOption>(outbound::NewDnsWithOption)},
      {"http", Entry<outbound::HttpOption>(outbound::NewHttp)},
      {"socks5", Entry<outbound::Socks5Option>(outbound::NewSocks5)},
      {"ss", Entry<outbound::ShadowSocksOption>(outbound::NewShadowSocks)},
      {"sudoku", Entry<outbound::SudokuOption>(outbound::NewSudoku)},
      {"trojan", Entry<outbound::TrojanOption>(outbound::NewTrojan)},
      {"vless", Entry<outbound::VlessOption>(outbound::NewVless)},
      {"ssr", Entry<outbound::ShadowSocksROption>(outbound::NewShadowSocksR)},
      {"vmess", Entry<outbound::VmessOption>(outbound::NewVmess)},
      {"ssh", Entry<outbound::SshOption>(outbound::NewSsh)},
      {"snell", Entry<outbound::SnellOption>(outbound::NewSnell)},
      {"wireguard", Entry<outbound::WireGuardOption>(outbound::NewWireGuard)},
      {"anytls", Entry<outbound::AnyTLSOption>(outbound::NewAnyTLS)},
      {"mieru", Entry<outbound::MieruOption>(outbound::NewMieru)},
      {"trusttunnel", Entry<outbound::TrustTunnelOption>(outbound::NewTrustTunnel)},
      {"tuic", Entry<outbound::TuicOption>(outbound::NewTuic)},
      {"hysteria", Entry<outbound::HysteriaOption>(outbound::NewHysteria)},
      {"hysteria2", Entry<outbound::Hysteria2Option>(outbound::NewHysteria2)},
      {"masque", Entry<outbound::MasqueOption>(outbound::NewMasque)},
  };
  return kTable;
}

}  // namespace

ProxyOption WithProviderName(std::string name) {
  // The name is copied, not moved, on each call, so one option can serve many entries.
  return [name = std::move(name)](proxyOption& o) { o.ProviderName = name; };
}

Result<std::shared_ptr<Proxy>> ParseProxy(const common::yaml::Value& mapping, const std::vector<ProxyOption>& options) {
  const common::yaml::Value* type = mapping.Find("type");
  // A type that is present but not a string gives the same error as an absent one.
  if (type == nullptr || !type->IsString()) return Error::New("missing type");
  proxyOption opt;
  // Options run in order, so a later one overwrites what an earlier one set.
  for (const auto& apply : options) apply(opt);

  const auto& table = TypeTable();
  auto it = table.find(type->AsString());
  if (it == table.end()) return Error::Format("unsupport proxy type: {}", type->AsString());

  const structure::Decoder decoder(
      structure::DecoderOptions{"proxy", /*WeakTypes=*/true, structure::UnderscoreToHyphen});
  auto adapter = it->second(decoder, mapping, opt);
  if (!adapter) return adapter.error();

  // A smux value that is absent or not a map is ignored. A map is decoded before Enabled is looked
  // at, so a malformed one refuses the entry even if multiplexing was to stay off.
  if (const common::yaml::Value* smux = mapping.Find("smux"); smux != nullptr && smux->IsMap()) {
    outbound::MultiplexOption mux;
    if (Status st = decoder.Decode(*smux, &mux); !st) return st.error();
    if (mux.Enabled) {
      // The plain adapter is given up here, so a failure refuses the whole entry instead of going
      // on without multiplexing.
      auto wrapped = outbound::NewMultiplexAdapter(mux, std::move(*adapter));
      if (!wrapped) return wrapped.error();
      *adapter = std::move(*wrapped);
    }
  }

  return NewProxy(outbound::NewAutoCloseProxyAdapter(std::move(*adapter)));
}

}  // namespace ferrox::adapter
