/*
 * Decodes one fixed-target entry from YAML, given either as a map, which goes through the
 * structure decoder, or as comma-separated text, which is split and checked here. Both ways fill
 * local values first and assign the members last, so a failed decode leaves the object as it was.
 */
#include "listener/config/fixed_target.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "common/net/netip.hpp"
#include "common/structure/structure.hpp"

namespace ferrox::listener::config {

namespace {
std::vector<std::string> SplitTrim(std::string_view text, char sep) {
  std::vector<std::string> out;
  for (std::string_view part : Split(text, sep)) out.emplace_back(TrimSpace(part));
  return out;
}
}  // namespace

Status Tunnel::UnmarshalYAML(const common::yaml::Value& value) {
  if (!value.IsString()) {
    Tunnel decoded;
    common::structure::Decoder decoder({.TagKey = "yaml", .WeakTypes = false, .KeyRewriter = nullptr});
    TRY_VOID(decoder.Decode(value, &decoded));
    *this = std::move(decoded);
    return {};
  }
  const std::string& text = value.AsString();
  auto parts = SplitTrim(text, ',');
  if (parts.size() < 3 || parts.size() > 4) return Error::Format("invalid tunnel config {}", text);
  std::vector<std::string> network;
  for (auto& item : SplitTrim(parts[0], '/')) {
    if (item != "tcp" && item != "udp") return Error::Format("invalid tunnel network {}", item);
    network.push_back(std::move(item));
  }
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
