/*
 * Decodes a tunnel entry from either a mapping or a one-line text of the form
 * "network,address,target[,proxy]". In both forms the record is changed after its checks have
 * passed, so a refused entry leaves it as it was.
 */
#include "listener/config/tunnel.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "common/net/netip.hpp"
#include "common/structure/structure.hpp"

namespace ferrox::listener::config {

namespace {
// Keeps empty parts: "a,,b" gives three and an empty text gives one, so callers can rely on a
// first element.
std::vector<std::string> SplitTrim(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = text.find(sep, start);
    std::string_view part = text.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    out.emplace_back(part);
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}
}  // namespace

Status Tunnel::UnmarshalYAML(const common::yaml::Value& value) {
  if (!value.IsString()) {
    Tunnel decoded;
    // Weak typing is off, so the decoder is not asked to convert between types.
    common::structure::Decoder decoder({.TagKey = "yaml", .WeakTypes = false, .KeyRewriter = nullptr});
    TRY_VOID(decoder.Decode(value, &decoded));
    *this = std::move(decoded);
    return {};
  }
  const std::string& text = value.AsString();
  auto parts = SplitTrim(text, ',');
  // "tcp/udp, a:53, b:53" gives three parts and an empty Proxy; a fourth part names the proxy.
  if (parts.size() < 3 || parts.size() > 4) return Error::Format("invalid tunnel config {}", text);
  std::vector<std::string> network;
  for (auto& item : SplitTrim(parts[0], '/')) {
    if (item != "tcp" && item != "udp") return Error::Format("invalid tunnel network {}", item);
    network.push_back(std::move(item));
  }
  // Checks that host and port can be split, without resolving the host.
  for (size_t i : {1, 2}) {
    if (!common::net::SplitHostPort(parts[i])) return Error::Format("invalid tunnel target or address {}", parts[i]);
  }
  Network = std::move(network);
  Address = parts[1];
  Target = parts[2];
  Proxy = parts.size() == 4 ? parts[3] : std::string();
  return {};
}

}  // namespace ferrox::listener::config
