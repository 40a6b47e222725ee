#include "component/tls/fingerprint.hpp"

#include <openssl/rand.h>

#include <algorithm>

#include "component/tls/engine/engine_stream.hpp"
#include "component/tls/engine/recipes.hpp"
#include "constant/settings.hpp"
#include "log/log.hpp"

namespace ferrox::component::tls {

namespace fingerprint_detail {

struct Keyword {
  std::string_view keyword;
  std::string_view client, version;
};
constexpr Keyword kKeywords[] = {
    {"chrome", "Chrome", "133"},
    {"firefox", "Firefox", "120"},
    {"safari", "Safari", "16.0"},
    {"ios", "iOS", "14"},
    {"android", "Android", "11"},
    {"edge", "Edge", "85"},
    {"360", "360Browser", "7.5"},
    {"qq", "QQBrowser", "11.1"},
    {"chrome120", "Chrome", "120"},
    {"firefox120", "Firefox", "120"},
    {"safari16", "Safari", "16.0"},
    {"chrome_psk", "Chrome", "100_PSK"},
    {"chrome_psk_shuffle", "Chrome", "106"},
    {"chrome_padding_psk_shuffle", "Chrome", "114_PSK"},
    {"chrome_pq", "Chrome", "115_PQ"},
    {"chrome_pq_psk", "Chrome", "115_PQ_PSK"},
    {"randomized", "Randomized", "0"},
};

uint64_t ProcessSeed() {
  static const uint64_t seed = [] {
    uint64_t s = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&s), sizeof s);
    return s;
  }();
  return seed;
}

std::optional<ClientHelloId> Lookup(std::string_view keyword) {
  for (const auto& k : kKeywords) {
    if (k.keyword == keyword) {
      return ClientHelloId{std::string(k.client), std::string(k.version), k.client == "Randomized" ? ProcessSeed() : 0};
    }
  }
  return std::nullopt;
}

// The per-process pick of "random": chrome 6, safari 3, ios 2, firefox 1.
const std::string& RandomPick() {
  static const std::string pick = [] {
    uint32_t r = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
    const std::pair<const char*, uint32_t> weights[] = {{"chrome", 6}, {"safari", 3}, {"ios", 2}, {"firefox", 1}};
    uint32_t x = r % 12;
    for (auto [name, w] : weights) {
      if (x < w) {
        log::Debugln("initial random HelloID:{}", name);
        return std::string(name);
      }
      x -= w;
    }
    return std::string("chrome");
  }();
  return pick;
}

}  // namespace fingerprint_detail

using namespace fingerprint_detail;

std::optional<ClientHelloId> GetFingerprint(std::string_view keyword) {
  std::string text(keyword.empty() ? constant::CurrentSettings()->global_client_fingerprint : std::string(keyword));
  if (text.empty() || text == "none") return std::nullopt;
  if (text == "random") {
    auto id = Lookup(RandomPick());
    log::Debugln("use initial random HelloID:{}", id->client);
    return id;
  }
  if (auto id = Lookup(text)) {
    log::Debugln("use specified fingerprint:{}", id->client);
    return id;
  }
  log::Warnln("wrong clientFingerprint:{}", text);
  return std::nullopt;
}

Result<StreamPtr> UClient(common::net::ConnPtr inner, ConfigPtr config, const ClientHelloId& id, HelloEdit edit) {
  engine::Recipe recipe;
  if (!engine::RecipeFor(id.client, id.version, id.seed, recipe)) {
    return Error::Format("tls: no ClientHello recipe for {} {}", id.client, id.version);
  }
  if (edit == HelloEdit::kWebsocket) {
    auto& exts = recipe.extensions;
    if (std::find(exts.begin(), exts.end(), engine::ext::kAlpn) == exts.end()) exts.push_back(engine::ext::kAlpn);
    recipe.alpn = std::vector<std::string>{"http/1.1"};
  } else if (edit == HelloEdit::kRemoveX25519MlKem768) {
    std::erase(recipe.groups, engine::kGroupX25519MlKem768);
    std::erase(recipe.key_share_groups, engine::kGroupX25519MlKem768);
  }
  if (config && config->max_version && config->max_version < kVersionTLS13) {
    return Error::New("tls: a browser fingerprint needs TLS 1.3");
  }
  auto s = engine::EngineStream::Client(std::move(inner), std::move(config), std::move(recipe));
  if (!s) return s.error();
  return StreamPtr(std::move(*s));
}

Result<StreamPtr> ClientStream(common::net::ConnPtr inner, ConfigPtr config, HelloEdit edit) {
  if (!config) return Stream::Client(std::move(inner), std::move(config));
  if (auto id = GetFingerprint(config->client_fingerprint)) return UClient(std::move(inner), std::move(config), *id, edit);
  return Stream::Client(std::move(inner), std::move(config));
}

}  // namespace ferrox::component::tls
