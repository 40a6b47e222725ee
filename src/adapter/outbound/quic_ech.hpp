// ECH for the proxies carried by QUIC: each dial asks the proxy's `ech-opts` configuration for the
// ECHConfigList of its server name, and the QUIC client then seals its hello to it.
#pragma once

#include "component/ech/ech.hpp"
#include "transport/quic/endpoint.hpp"

namespace ferrox::adapter::outbound {

inline Task<Result<std::vector<uint8_t>>> FetchEchConfigList(component::ech::ConfigPtr ech, std::string server_name) {
  auto list = co_await ech->GetEncryptedClientHelloConfigList()(context::Context::Background(), std::move(server_name));
  if (!list) co_return Error::Wrap("resolve ECH config error", list.error());
  co_return std::move(*list);
}

// Nothing to do without a configuration (ECH not enabled).
inline void UseEch(transport::quic::ClientOptions& o, component::ech::ConfigPtr ech) {
  if (!ech) return;
  o.ech = [ech, name = o.server_name] { return FetchEchConfigList(ech, name); };
}

}  // namespace ferrox::adapter::outbound
