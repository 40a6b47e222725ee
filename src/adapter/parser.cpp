#include "adapter/parser.hpp"

#include <map>

#include "adapter/outbound/auto_close.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/outbound/dns.hpp"
#include "adapter/outbound/http.hpp"
#include "adapter/outbound/reject.hpp"
#include "adapter/outbound/shadowsocks.hpp"
#include "adapter/outbound/snell.hpp"
#include "adapter/outbound/socks5.hpp"
#include "adapter/outbound/ssh.hpp"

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
    option.Basic.ProviderName = opt.ProviderName;
    if (Status st = d.Decode(mapping, &option); !st) return st.error();
    auto made = make(option);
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
  static const std::map<std::string, Constructor, std::less<>> kTable{
      {"direct", Entry<outbound::DirectOption>(outbound::NewDirectWithOption)},
      {"reject", Entry<outbound::RejectOption>(outbound::NewRejectWithOption)},
      {"dns", Entry<outbound::DnsOption>(outbound::NewDnsWithOption)},
      {"http", Entry<outbound::HttpOption>(outbound::NewHttp)},
      {"socks5", Entry<outbound::Socks5Option>(outbound::NewSocks5)},
      {"ss", Entry<outbound::ShadowSocksOption>(outbound::NewShadowSocks)},
      {"ssh", Entry<outbound::SshOption>(outbound::NewSsh)},
      {"snell", Entry<outbound::SnellOption>(outbound::NewSnell)},
  };
  return kTable;
}

// The multiplex options the parser reads itself (the rest belongs to the multiplexer).
struct MultiplexEnabled {
  bool Enabled = false;
  FERROX_FIELDS(MultiplexEnabled, FERROX_FIELD(Enabled, R"(proxy:"enabled,omitempty")"))
};

}  // namespace

ProxyOption WithProviderName(std::string name) {
  return [name = std::move(name)](proxyOption& o) { o.ProviderName = name; };
}

Result<std::shared_ptr<Proxy>> ParseProxy(const common::yaml::Value& mapping, const std::vector<ProxyOption>& options) {
  const common::yaml::Value* type = mapping.Find("type");
  if (type == nullptr || !type->IsString()) return Error::New("missing type");
  proxyOption opt;
  for (const auto& apply : options) apply(opt);

  const auto& table = TypeTable();
  auto it = table.find(type->AsString());
  if (it == table.end()) return Error::Format("unsupport proxy type: {}", type->AsString());

  const structure::Decoder decoder(
      structure::DecoderOptions{"proxy", /*WeakTypes=*/true, structure::UnderscoreToHyphen});
  auto adapter = it->second(decoder, mapping, opt);
  if (!adapter) return adapter.error();

  if (const common::yaml::Value* smux = mapping.Find("smux"); smux != nullptr && smux->IsMap()) {
    MultiplexEnabled mux;
    if (Status st = decoder.Decode(*smux, &mux); !st) return st.error();
    if (mux.Enabled) return Error::New("smux: the stream multiplexer is not available in this build");
  }

  return NewProxy(outbound::NewAutoCloseProxyAdapter(std::move(*adapter)));
}

}  // namespace ferrox::adapter
