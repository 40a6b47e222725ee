// The SSH adapter: one SSH connection to the server, shared by every stream, each stream a
// direct-tcpip channel of it. The server's host key must be one of the pinned keys.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.hpp"
#include "common/runtime/async_mutex.hpp"

namespace ferrox::adapter::outbound {

struct SshOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  std::string PrivateKey;
  std::string PrivateKeyPassphrase;
  std::vector<std::string> HostKey;
  std::vector<std::string> HostKeyAlgorithms;
  FERROX_FIELDS(SshOption,
      FERROX_EMBED(Basic, ""),
      FERROX_FIELD(Name, R"(proxy:"name")"),
      FERROX_FIELD(Server, R"(proxy:"server")"),
      FERROX_FIELD(Port, R"(proxy:"port")"),
      FERROX_FIELD(UserName, R"(proxy:"username")"),
      FERROX_FIELD(Password, R"(proxy:"password,omitempty")"),
      FERROX_FIELD(PrivateKey, R"(proxy:"private-key,omitempty")"),
      FERROX_FIELD(PrivateKeyPassphrase, R"(proxy:"private-key-passphrase,omitempty")"),
      FERROX_FIELD(HostKey, R"(proxy:"host-key,omitempty")"),
      FERROX_FIELD(HostKeyAlgorithms, R"(proxy:"host-key-algorithms,omitempty")"))
};

namespace detail {
class SshClient;
// What every connection of one adapter is made with, fixed at construction.
struct SshConfig {
  std::string user;
  std::string private_key;  // the key text, empty for no public-key authentication
  std::string passphrase;
  std::string password;
  std::vector<std::string> host_keys;  // wire encodings of the accepted server keys
  std::string host_key_algorithms;     // comma-separated, empty for the library's list
  std::string client_version;
};
}  // namespace detail

class Ssh final : public Base {
 public:
  Ssh(BaseOption base, SshOption option, detail::SshConfig config);
  ~Ssh() override;

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  // Closes the shared SSH connection, if any; the next dial makes a new one.
  Error Close() override;

  // "SSH-2.0-OpenSSH_7.x" or "SSH-2.0-OpenSSH_8.x", chosen once per adapter.
  const std::string& ClientVersion() const { return config_.client_version; }

 private:
  Task<Result<std::shared_ptr<detail::SshClient>>> connect(ContextPtr ctx);

  const SshOption option_;
  const detail::SshConfig config_;
  common::runtime::AsyncMutex cMutex_;
  std::mutex clientMu_;  // guards client_ for Close, which cannot wait for cMutex_
  std::shared_ptr<detail::SshClient> client_;
};

Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& option);

}  // namespace ferrox::adapter::outbound
