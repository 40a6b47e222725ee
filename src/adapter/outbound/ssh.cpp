/*
 * Sends each proxied connection as a stream of one shared SSH client. NewSsh checks the private
 * key and the host keys up front; DialContext then asks connect for a live client, which is reused
 * until it has ended and replaced on the next dial. Two locks divide the work: `cMutex_` lets one
 * caller at a time establish a session, and `clientMu_` guards only the client pointer, so Close
 * need not wait for a handshake.
 */
#include "adapter/outbound/ssh.hpp"

#include <libssh/libssh.h>

#include <fstream>
#include <random>
#include <sstream>

#include "adapter/outbound/conn.hpp"
#include "adapter/outbound/ssh_client.hpp"
#include "common/convert/base64.hpp"
#include "common/net/handshake.hpp"
#include "common/net/relay.hpp"
#include "common/net/socket_calls.hpp"
#include "common/runtime/runtime.hpp"
#include "constant/path.hpp"
#include "log/log.hpp"

namespace ferrox::adapter::outbound {

namespace {

// A client version text of the two families, chosen once per adapter.
std::string PickClientVersion() {
  std::random_device rd;
  std::uniform_int_distribution<int> family(0, 1);
  // Gives 7.0 to 7.9 here and 8.0 to 8.8 below, each family with even odds.
  if (family(rd) == 0) return fmt::format("SSH-2.0-OpenSSH_7.{}", std::uniform_int_distribution<int>(0, 9)(rd));
  return fmt::format("SSH-2.0-OpenSSH_8.{}", std::uniform_int_distribution<int>(0, 8)(rd));
}

// The wire encoding of one authorized-keys line (type, base64 key, optional comment).
Result<std::string> ParseHostKey(std::string_view line) {
  auto fail = [&] { return Error::Format("parse host key :{}", line); };
  std::istringstream in{std::string(line)};
  std::string type, b64;
  // Both fields are required; anything after the key, such as a comment, is not read.
  if (!(in >> type >> b64)) return fail();
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(b64.c_str(), ssh_key_type_from_name(type.c_str()), &key) != SSH_OK) {
    return fail();
  }
  // The blob is an independent copy, so the key can be freed before the result is checked and no
  // path leaks it.
  std::string wire = detail::KeyBlob(key).second;
  ssh_key_free(key);
  if (wire.empty()) return fail();
  return wire;
}

}  // namespace

Ssh::Ssh(BaseOption base, SshOption option, detail::SshConfig config)
    : Base(std::move(base)), option_(std::move(option)), config_(std::move(config)) {}

Ssh::~Ssh() { Close(); }

Error Ssh::Close() {
  std::shared_ptr<detail::SshClient> c;
  {
    std::lock_guard lock(clientMu_);
    // Only the pointer is copied under the lock, so closing does not hold up others. The closed
    // client stays in place, and connect discards it once it reports that it has ended.
    c = client_;
  }
  if (c) c->Close();
  return {};
}

Task<Result<std::shared_ptr<detail::SshClient>>> Ssh::connect(ContextPtr ctx) {
  auto guard = co_await cMutex_.ScopedLock();
  if (!guard) co_return Error::New("ssh: connect cancelled");
  {
    std::lock_guard lock(clientMu_);
    // Callers that waited for `cMutex_` during another's handshake find its client here and do not
    // dial again.
    if (client_ && !client_->Ended()) co_return client_;
    client_.reset();
  }
  CO_TRY(common::net::ConnPtr carrier, co_await dialer_->DialContext(ctx, "tcp", addr_));

  // libssh reads and writes a descriptor: it gets one end of a socket pair, the other end is
  // relayed to the carrier, which may itself run through another proxy.
  auto [ssh_fd, bridge_fd] = detail::StreamPair();
  if (ssh_fd < 0) {
    carrier->Close();
    co_return Error::New("ssh: no socket pair");
  }
  auto bridge = detail::WrapFd(bridge_fd);
  if (!bridge) {
    common::net::sys::CloseSocket(ssh_fd);
    carrier->Close();
    co_return bridge.error();
  }
  // The relay has to run before the handshake, whose bytes reach the server only through it.
  common::runtime::Spawn(common::net::Relay(carrier, *bridge), "ssh carrier");

  // If the context ends, the carrier is closed, which is the means to interrupt the blocking
  // handshake.
  auto ctx_guard = common::net::SetupContextForConn(ctx, carrier);
  auto client = std::make_shared<detail::SshClient>();
  // Posted, so that the carrier is closed on its own executor whichever thread reports the end.
  client->on_end = [carrier] { asio::post(carrier->GetExecutor(), [carrier] { carrier->Close(); }); };
  // The handshake blocks and must stay off the event loop. Capturing by reference works because
  // this coroutine is suspended, with its locals alive, until the call returns.
  Error err = co_await common::runtime::RunBlocking(
      [&] { return client->Handshake(ssh_fd, config_, option_.Server, option_.Port); });
  if (!err) err = client->Start();
  co_await ctx_guard->Finish(&err);
  if (err) {
    carrier->Close();
    co_return err;
  }
  std::lock_guard lock(clientMu_);
  // Published only after full success: a failed attempt leaves the pointer empty and the next dial
  // starts afresh.
  client_ = client;
  co_return client;
}

Task<Result<constant::ConnPtr>> Ssh::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  CO_TRY(auto client, co_await connect(ctx));
  // A known host name is passed on unresolved, leaving the lookup to the server; otherwise the
  // address is sent as text.
  std::string host = metadata->Host.empty() ? metadata->DstIP.String() : metadata->Host;
  CO_TRY(common::net::ConnPtr stream, co_await client->Open(ctx, std::move(host), metadata->DstPort));
  co_return NewConn(std::move(stream), *this);
}

Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& option) {
  detail::SshConfig cfg;
  cfg.user = option.UserName;
  for (size_t i = 0; i < option.HostKeyAlgorithms.size(); ++i) {
    // libssh takes a comma-separated list: "ssh-ed25519" and "rsa-sha2-256" become
    // "ssh-ed25519,rsa-sha2-256".
    if (i) cfg.host_key_algorithms += ',';
    cfg.host_key_algorithms += option.HostKeyAlgorithms[i];
  }
  if (!option.PrivateKey.empty()) {
    // Key text is told from a file path by its PEM header. A path must pass the safe-path check
    // before it is opened.
    if (option.PrivateKey.find("PRIVATE KEY") != std::string::npos) {
      cfg.private_key = option.PrivateKey;
    } else {
      const auto& paths = constant::path();
      std::string path = paths.Resolve(option.PrivateKey);
      if (!paths.IsSafePath(path)) return paths.ErrNotSafePath(path);
      std::ifstream in(path, std::ios::binary);
      if (!in) return Error::Format("open {}: {}", path, std::strerror(errno));
      cfg.private_key.assign(std::istreambuf_iterator<char>(in), {});
    }
    ssh_key key = nullptr;
    const char* pass = option.PrivateKeyPassphrase.empty() ? nullptr : option.PrivateKeyPassphrase.c_str();
    // A trial import: the parsed key is discarded and the configuration keeps the text, but a
    // damaged key or wrong passphrase is reported now and not at the first connection.
    if (ssh_pki_import_privkey_base64(cfg.private_key.c_str(), pass, nullptr, nullptr, &key) != SSH_OK) {
      return Error::New("ssh: the private key does not parse");
    }
    ssh_key_free(key);
    cfg.passphrase = option.PrivateKeyPassphrase;
  }
  cfg.password = option.Password;
  for (const auto& line : option.HostKey) {
    auto wire = ParseHostKey(line);
    // One unreadable host key rejects the whole entry, so no configured key is silently skipped.
    if (!wire) return wire.error();
    cfg.host_keys.push_back(std::move(*wire));
  }
  cfg.client_version = PickClientVersion();

  BaseOption base{.Name = option.Name,
                  .Addr = common::net::JoinHostPort(option.Server, std::to_string(option.Port)),
                  .Type = constant::AdapterType::kSsh,
                  .UDP = false,
                  .Basic = option.Basic};
  // Overrides the entry's settings, and has to precede the construction of the adapter, which
  // takes a copy of `base`.
  base.Basic.TFO = false;
  base.Basic.MPTCP = false;
  auto s = std::make_shared<Ssh>(base, option, std::move(cfg));
  auto d = s->MakeDialer();
  if (!d) return d.error();
  return s;
}

}  // namespace ferrox::adapter::outbound
