// The device's configuration: "key=value" lines, as the userspace configuration protocol's set
// operation has them, applied on the strand.
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "base/text.hpp"
#include "transport/wireguard/device.hpp"

namespace ferrox::transport::wireguard {

using common::net::AddrPort;
using common::net::Prefix;

namespace {

// The length is checked first, so exactly 64 hex digits are accepted, without separators.
Result<Bytes32> HexKey(std::string_view hex) {
  Bytes32 k{};
  size_t n = 0;
  if (hex.size() != 64 || sodium_hex2bin(k.data(), k.size(), hex.data(), hex.size(), nullptr, &n, nullptr) != 0 ||
      n != 32) {
    return Error::Format("invalid key {}", hex);
  }
  return k;
}

}  // namespace

Task<Error> Device::IpcSet(std::string text) {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(
      opt_.strand,
      [self, text = std::move(text)]() -> Task<Error> {
        Peer* peer = nullptr;
        bool skip = false;
        Obfuscation saved = self->obfs_;
        for (std::string_view line : Split(text, '\n')) {
          if (line.empty()) continue;
          const size_t eq = line.find('=');
          if (eq == std::string_view::npos) co_return Error::Format("invalid line {}", line);
          if (Error e = self->applyLine(line.substr(0, eq), line.substr(eq + 1), peer, skip)) {
            self->obfs_ = saved;
            co_return e;
          }
        }
        // Checked once after the last line, so the settings are judged as a set and their order in
        // the text does not matter.
        if (Error e = self->obfs_.Validate()) {
          self->obfs_ = saved;
          co_return e;
        }
        co_return Error{};
      },
      asio::use_awaitable);
}

Error Device::applyLine(std::string_view key, std::string_view value, Peer*& peer, bool& skip) {
  if (key == "public_key") {
    auto k = HexKey(value);
    if (!k) return k.error();
    // A public key opens a new peer section, which ends any skipping left from the one before.
    skip = false;
    peer = nullptr;
    for (auto& p : peers_)
      if (p->keys.pub == *k) peer = p.get();
    if (!peer) {
      auto p = std::make_unique<Peer>();
      p->keys = RemoteKeys::For(*k, Bytes32{});
      // The raw pointer stays valid when peers_ grows, because the vector holds unique_ptrs and
      // the Peer itself does not move.
      peer = p.get();
      peers_.push_back(std::move(p));
    }
    return {};
  }
  // Device keys are recognised only while no peer is selected, so they belong before the first
  // public_key.
  if (!peer) {
    if (key == "private_key") {
      auto k = HexKey(value);
      if (!k) return k.error();
      self_ = KeyPair::FromPrivate(*k);
      // The derivation used for a peer's public key is applied to our own, giving the keys for
      // messages addressed to us.
      const RemoteKeys own = RemoteKeys::For(self_.pub, {});
      mac1_self_ = own.mac1_key;
      cookie_key_self_ = own.cookie_key;
      return {};
    }
    if (key == "listen_port" || key == "fwmark" || key == "replace_peers") return {};
    if (opt_.obfuscated) {
      auto set = obfs_.Set(key, value);
      if (!set) return set.error();
      if (*set) return {};
    }
    return Error::Format("invalid device key {}", key);
  }
  if (skip) return {};
  if (key == "update_only") {
    // The peer was just made by this text: an update of a peer that does not exist adds nothing.
    if (value == "true" && peer->keys.psk == Bytes32{} && !peer->endpoint && peer->allowed.empty()) {
      std::erase_if(peers_, [&](const auto& p) { return p.get() == peer && !p->current; });
      // The pointer may now refer to an erased peer; skip keeps the following lines off it until
      // the next public_key.
      skip = true;
    }
    return {};
  }
  if (key == "endpoint") {
    auto ap = AddrPort::Parse(value);
    if (!ap) return Error::Wrap("invalid endpoint", ap.error());
    // Unmapped like the sender addresses in handleFrom, and writeRaw then takes its IPv4 branch.
    peer->endpoint = ap->addr.Is4In6() ? AddrPort{ap->addr.Unmap(), ap->port} : *ap;
    return {};
  }
  if (key == "preshared_key") {
    auto k = HexKey(value);
    if (!k) return k.error();
    // Replaces the peer's handshake keys only; existing sessions hold their own.
    peer->keys = RemoteKeys::For(peer->keys.pub, *k);
    return {};
  }
  if (key == "allowed_ip") {
    auto pf = Prefix::Parse(value);
    if (!pf) return Error::Wrap("invalid allowed_ip", pf.error());
    // Appended without a duplicate check. For equal prefix lengths peerFor keeps the first match,
    // so the peer added earlier wins.
    peer->allowed.push_back(pf->Masked());
    return {};
  }
  if (key == "replace_allowed_ips") {
    if (value == "true") peer->allowed.clear();
    return {};
  }
  if (key == "persistent_keepalive_interval") {
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // The whole value must be a number: "25s" stops before its end and is refused, as is 70000.
    // Zero turns the keepalive off in tick.
    if (ec != std::errc() || p != value.data() + value.size() || v > 65535) {
      return Error::Format("invalid persistent_keepalive_interval {}", value);
    }
    peer->keepalive_s = v;
    return {};
  }
  if (key == "protocol_version") return value == "1" ? Error{} : Error::Format("invalid protocol_version {}", value);
  if (key == "remove") {
    // The comma puts the reset under the same condition as the erase, which frees the peer.
    if (value == "true") std::erase_if(peers_, [&](const auto& p) { return p.get() == peer; }), peer = nullptr;
    skip = true;
    return {};
  }
  return Error::Format("invalid peer key {}", key);
}

}  // namespace ferrox::transport::wireguard
