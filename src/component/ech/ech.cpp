/*
 * Supplies a client handshake with its ECHConfigList. Parse picks the source once, fixed bytes
 * from the options or a DNS lookup, and wraps it in a function held by a Config; ClientHandle
 * awaits that function for each handshake and writes the result into the TLS config.
 */
#include "component/ech/ech.hpp"

#include "common/structure/structure.hpp"
#include "component/resolver/resolver.hpp"

namespace ferrox::component::ech {

Result<ConfigPtr> ECHOptions::Parse() const {
  if (!Enable) return ConfigPtr{};
  if (!Config.empty()) {
    std::vector<uint8_t> list;
    std::string why;
    if (!common::structure::detail::DecodeBase64(Config, list, why)) {
      return Error::Format("base64 decode ech config string failed: {}", why);
    }
    // The text is decoded once and each call returns a copy. A coroutine lambda reaches its
    // captures through the closure, so the Config must stay alive until the task ends.
    return std::make_shared<const ech::Config>(
        [list = std::move(list)](ContextPtr, std::string) -> Task<Result<std::vector<uint8_t>>> { co_return list; });
  }
  return std::make_shared<const ech::Config>(
      [query = QueryServerName](ContextPtr ctx, std::string server_name) -> Task<Result<std::vector<uint8_t>>> {
        std::string name = query.empty() ? std::move(server_name) : query;
        // CurrentDns is asked at each handshake, not when the options are parsed.
        co_return co_await resolver::ResolveECHWithResolver(std::move(ctx), std::move(name),
                                                            resolver::CurrentDns()->proxy_server_lookup);
      });
}

Task<Error> Config::ClientHandle(ContextPtr ctx, tls::Config& config) const {
  // On failure the TLS config is left unchanged.
  auto list = co_await get_config_list_(std::move(ctx), config.server_name);
  if (!list) co_return Error::Wrap("resolve ECH config error", list.error());
  config.encrypted_client_hello_config_list = std::move(*list);
  // ECH exists only in TLS 1.3; an unset (zero) bound stays unset.
  if (config.min_version != 0 && config.min_version < tls::kVersionTLS13) config.min_version = tls::kVersionTLS13;
  // A maximum of TLS 1.2 (0x0303) becomes TLS 1.3 (0x0304).
  if (config.max_version != 0 && config.max_version < tls::kVersionTLS13) config.max_version = tls::kVersionTLS13;
  co_return Error{};
}

Task<Error> ClientHandle(const ConfigPtr& ech, ContextPtr ctx, tls::Config& config) {
  if (!ech) co_return Error{};
  co_return co_await ech->ClientHandle(std::move(ctx), config);
}

}  // namespace ferrox::component::ech
