#include "adapter/outbound/ssh.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <libssh/libssh.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "adapter/outbound/conn.hpp"
#include "common/convert/base64.hpp"
#include "common/net/handshake.hpp"
#include "common/net/relay.hpp"
#include "common/net/unix_conn.hpp"
#include "common/runtime/event.hpp"
#include "common/runtime/runtime.hpp"
#include "constant/path.hpp"
#include "log/log.hpp"

// libssh is blocking and a session may be used by one thread at a time. The handshake runs on the
// runtime's blocking pool (it is short and bounded by the caller's context, which closes the
// carrier). After it, one thread per SSH connection drives the session in non-blocking mode and
// moves every channel's bytes to and from a socket pair whose other end is the stream handed out:
// a channel that waits on its reader then holds no pool thread, and the session is never touched
// from two threads.

namespace ferrox::adapter::outbound {

namespace detail {

namespace {

Error SshError(ssh_session s) { return Error::New(ssh_get_error(s)); }

std::pair<int, int> StreamPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {-1, -1};
  return {fds[0], fds[1]};
}

Result<common::net::ConnPtr> WrapFd(int fd) {
  asio::local::stream_protocol::socket sock(common::runtime::IoExecutor());
  boost::system::error_code ec;
  sock.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    close(fd);
    return Error::New(ec.message());
  }
  return common::net::ConnPtr(common::net::UnixConn::Make(std::move(sock)));
}

// The key's type name and wire encoding.
std::pair<std::string, std::string> KeyBlob(ssh_key key) {
  char* b64 = nullptr;
  std::string wire;
  if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK) {
    auto decoded = common::convert::Base64Decode(b64, common::convert::Base64Alphabet::kStd);
    if (decoded) wire = std::move(*decoded);
    ssh_string_free_char(b64);
  }
  const char* type = ssh_key_type_to_char(ssh_key_type(key));
  return {type ? type : "", wire};
}

}  // namespace

// One SSH connection and the thread that drives it.
class SshClient : public std::enable_shared_from_this<SshClient> {
 public:
  SshClient() { wake_[0] = wake_[1] = -1; }
  ~SshClient() {
    if (session_) ssh_free(session_);
    for (int fd : wake_)
      if (fd >= 0) close(fd);
  }

  // Key exchange, the host-key check and authentication over `fd`, which this object owns from
  // the call on; blocking.
  Error Handshake(int fd, const SshConfig& cfg, const std::string& host, int port) {
    session_ = ssh_new();
    if (!session_) {
      close(fd);
      return Error::New("ssh: out of memory");
    }
    int process_config = 0;
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
    ssh_options_set(session_, SSH_OPTIONS_FD, &fd);
    ssh_options_set(session_, SSH_OPTIONS_HOST, host.c_str());
    ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session_, SSH_OPTIONS_USER, cfg.user.c_str());
    // No file of the machine's user is read or written: keys are pinned by the entry.
    ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    if (!cfg.host_key_algorithms.empty() &&
        ssh_options_set(session_, SSH_OPTIONS_HOSTKEYS, cfg.host_key_algorithms.c_str()) != SSH_OK) {
      close(fd);  // the session takes the descriptor over only in ssh_connect
      return SshError(session_);
    }
    // From here the session closes the descriptor when it is freed.
    if (ssh_connect(session_) != SSH_OK) return SshError(session_);

    ssh_key server = nullptr;
    if (ssh_get_server_publickey(session_, &server) != SSH_OK) return SshError(session_);
    auto [type, wire] = KeyBlob(server);
    ssh_key_free(server);
    if (std::find(cfg.host_keys.begin(), cfg.host_keys.end(), wire) == cfg.host_keys.end()) {
      return Error::Format("host key mismatch, server send :{} {}", type,
                           common::convert::Base64Encode(wire, common::convert::Base64Alphabet::kStd));
    }

    if (!cfg.private_key.empty()) {
      ssh_key key = nullptr;
      if (ssh_pki_import_privkey_base64(cfg.private_key.c_str(),
                                        cfg.passphrase.empty() ? nullptr : cfg.passphrase.c_str(), nullptr,
                                        nullptr, &key) == SSH_OK) {
        int rc = ssh_userauth_publickey(session_, nullptr, key);
        ssh_key_free(key);
        if (rc == SSH_AUTH_SUCCESS) return {};
        if (rc == SSH_AUTH_ERROR) return SshError(session_);
      }
    }
    if (!cfg.password.empty()) {
      int rc = ssh_userauth_password(session_, nullptr, cfg.password.c_str());
      if (rc == SSH_AUTH_SUCCESS) return {};
      if (rc == SSH_AUTH_ERROR) return SshError(session_);
    }
    return Error::New("ssh: unable to authenticate");
  }

  // Starts the thread that serves channels from now on.
  Error Start() {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return Error::New("ssh: no wake pipe");
    ssh_set_blocking(session_, 0);
    std::thread(&SshClient::Run, shared_from_this()).detach();
    return {};
  }

  // A stream over a new direct-tcpip channel to host:port.
  Task<Result<common::net::ConnPtr>> Open(ContextPtr ctx, std::string host, uint16_t port) {
    auto [mine, theirs] = StreamPair();
    if (mine < 0) co_return Error::New("ssh: no socket pair");
    fcntl(mine, F_SETFL, fcntl(mine, F_GETFL) | O_NONBLOCK);
    auto request = std::make_shared<OpenRequest>();
    request->host = std::move(host);
    request->port = port;
    request->fd = mine;
    {
      std::lock_guard lock(mu_);
      if (Ended()) {
        close(mine);
        close(theirs);
        co_return Error::New("ssh: connection closed");
      }
      requests_.push_back(request);
    }
    Wake();
    // The session thread answers every request, but a server that never answers a channel open
    // must not hold the dial beyond its context.
    using namespace asio::experimental::awaitable_operators;
    co_await (request->done.Wait() || ctx->Done());
    Error err = request->done.IsSet() ? request->result : ctx->Err();
    if (!err && !request->done.IsSet()) err = Error::New("ssh: channel open cancelled");
    if (err) {
      close(theirs);
      co_return err;
    }
    co_return WrapFd(theirs);
  }

  bool Ended() const { return ended_.load() || stop_.load(); }

  void Close() {
    stop_ = true;
    Wake();
  }

 private:
  struct OpenRequest {
    std::string host;
    uint16_t port = 0;
    int fd = -1;
    Error result;  // written before `done` is set
    common::runtime::Event done;
    void Answer(Error e) {
      result = std::move(e);
      done.Set();
    }
  };

  // A channel and its stream end: each direction holds at most one pending piece, so a slow
  // reader on one side stops only its own channel.
  struct Channel {
    ssh_channel ch = nullptr;
    int fd = -1;
    std::shared_ptr<OpenRequest> opening;  // set until the channel is open
    std::string to_local, to_remote;
    bool remote_eof = false, local_eof = false, local_shut = false, eof_sent = false, dead = false;
  };

  void Wake() {
    if (wake_[1] >= 0) {
      char c = 0;
      [[maybe_unused]] ssize_t n = write(wake_[1], &c, 1);
    }
  }

  // One step of a channel; true when something moved.
  bool Step(Channel& c) {
    bool moved = false;
    if (c.opening) {
      int rc = ssh_channel_open_forward(c.ch, c.opening->host.c_str(), c.opening->port, "127.0.0.1", 0);
      if (rc == SSH_AGAIN) return false;
      if (rc != SSH_OK) {
        c.opening->Answer(SshError(session_));
        c.opening.reset();
        c.dead = true;
        return true;
      }
      c.opening->Answer(Error{});
      c.opening.reset();
      moved = true;
    }
    char buf[32768];
    if (c.to_local.empty() && !c.remote_eof) {
      int n = ssh_channel_read_nonblocking(c.ch, buf, sizeof buf, 0);
      if (n > 0) {
        c.to_local.assign(buf, n);
        moved = true;
      } else if (n == SSH_ERROR) {
        c.dead = true;
        return true;
      } else if (ssh_channel_is_eof(c.ch) || ssh_channel_is_closed(c.ch)) {
        c.remote_eof = true;
        moved = true;
      }
    }
    if (!c.to_local.empty()) {
      ssize_t w = send(c.fd, c.to_local.data(), c.to_local.size(), MSG_NOSIGNAL);
      if (w > 0) {
        c.to_local.erase(0, w);
        moved = true;
      } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        c.dead = true;
        return true;
      }
    }
    if (c.remote_eof && c.to_local.empty() && !c.local_shut) {
      shutdown(c.fd, SHUT_WR);
      c.local_shut = true;
    }
    if (c.to_remote.empty() && !c.local_eof) {
      ssize_t r = recv(c.fd, buf, sizeof buf, 0);
      if (r > 0) {
        c.to_remote.assign(buf, r);
        moved = true;
      } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        c.local_eof = true;
        moved = true;
      }
    }
    if (!c.to_remote.empty() && !ssh_channel_is_closed(c.ch)) {
      uint32_t window = ssh_channel_window_size(c.ch);
      size_t len = std::min<size_t>(c.to_remote.size(), window);
      if (len > 0) {
        int w = ssh_channel_write(c.ch, c.to_remote.data(), len);
        if (w > 0) {
          c.to_remote.erase(0, w);
          moved = true;
        } else if (w == SSH_ERROR) {
          c.dead = true;
          return true;
        }
      }
    }
    if (c.local_eof && c.to_remote.empty() && !c.eof_sent) {
      ssh_channel_send_eof(c.ch);
      c.eof_sent = true;
      moved = true;
    }
    if (c.local_shut && c.eof_sent) c.dead = true;
    if (ssh_channel_is_closed(c.ch) && c.to_local.empty()) {
      if (!c.local_shut) shutdown(c.fd, SHUT_WR);
      c.dead = true;
    }
    return moved;
  }

  static int Ready(socket_t, int, void*) { return 0; }
  static int Drain(socket_t fd, int, void*) {
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    return 0;
  }

  void Finish(Channel& c) {
    if (c.opening) c.opening->Answer(Error::New("ssh: connection closed"));
    if (c.ch) {
      ssh_channel_close(c.ch);
      ssh_channel_free(c.ch);
    }
    close(c.fd);
  }

  void Run() {
    std::vector<Channel> channels;
    std::vector<int> polled;
    ssh_event ev = ssh_event_new();
    ssh_event_add_session(ev, session_);
    ssh_event_add_fd(ev, wake_[0], POLLIN, &SshClient::Drain, nullptr);
    while (!stop_ && ssh_is_connected(session_)) {
      std::vector<std::shared_ptr<OpenRequest>> incoming;
      {
        std::lock_guard lock(mu_);
        incoming.swap(requests_);
      }
      for (auto& r : incoming) {
        Channel c;
        c.ch = ssh_channel_new(session_);
        c.fd = r->fd;
        c.opening = r;
        if (!c.ch) {
          r->Answer(SshError(session_));
          c.opening.reset();
          close(c.fd);
          continue;
        }
        channels.push_back(std::move(c));
      }

      bool moved = false;
      for (auto& c : channels) moved |= Step(c);
      std::erase_if(channels, [this](Channel& c) {
        if (!c.dead) return false;
        Finish(c);
        return true;
      });
      if (moved) continue;

      for (int fd : polled) ssh_event_remove_fd(ev, fd);
      polled.clear();
      for (auto& c : channels) {
        short want = 0;
        if (c.to_remote.empty() && !c.local_eof) want |= POLLIN;
        if (!c.to_local.empty()) want |= POLLOUT;
        if (want == 0) continue;
        ssh_event_add_fd(ev, c.fd, want, &SshClient::Ready, nullptr);
        polled.push_back(c.fd);
      }
      // Bounded: a full window opens only through packets libssh handles when it is called.
      ssh_event_dopoll(ev, 50);
    }

    {
      std::lock_guard lock(mu_);
      ended_ = true;
      for (auto& r : requests_) {
        r->Answer(Error::New("ssh: connection closed"));
        close(r->fd);
      }
      requests_.clear();
    }
    for (int fd : polled) ssh_event_remove_fd(ev, fd);
    ssh_event_remove_fd(ev, wake_[0]);
    for (auto& c : channels) Finish(c);
    ssh_event_remove_session(ev, session_);
    ssh_event_free(ev);
    ssh_disconnect(session_);
    // The session may keep its descriptor until it is freed, which waits for the adapter's next
    // connect: end the carrier now.
    if (socket_t fd = ssh_get_fd(session_); fd != SSH_INVALID_SOCKET) shutdown(fd, SHUT_RDWR);
    // The relay to the carrier would only half-close it and wait for the server's end: the carrier
    // goes now, with the session.
    if (on_end) on_end();
  }

 public:
  // Runs once on the session's thread when the session has ended.
  std::function<void()> on_end;

 private:

  ssh_session session_ = nullptr;
  int wake_[2];
  std::mutex mu_;
  std::vector<std::shared_ptr<OpenRequest>> requests_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> stop_{false};
};

}  // namespace detail

namespace {

// A client version text of the two families, chosen once per adapter.
std::string PickClientVersion() {
  std::random_device rd;
  std::uniform_int_distribution<int> family(0, 1);
  if (family(rd) == 0) return fmt::format("SSH-2.0-OpenSSH_7.{}", std::uniform_int_distribution<int>(0, 9)(rd));
  return fmt::format("SSH-2.0-OpenSSH_8.{}", std::uniform_int_distribution<int>(0, 8)(rd));
}

// The wire encoding of one authorized-keys line (type, base64 key, optional comment).
Result<std::string> ParseHostKey(std::string_view line) {
  auto fail = [&] { return Error::Format("parse host key :{}", line); };
  std::istringstream in{std::string(line)};
  std::string type, b64;
  if (!(in >> type >> b64)) return fail();
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(b64.c_str(), ssh_key_type_from_name(type.c_str()), &key) != SSH_OK) {
    return fail();
  }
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
    close(ssh_fd);
    carrier->Close();
    co_return bridge.error();
  }
  common::runtime::Spawn(common::net::Relay(carrier, *bridge), "ssh carrier");

  auto ctx_guard = common::net::SetupContextForConn(ctx, carrier);
  auto client = std::make_shared<detail::SshClient>();
  client->on_end = [carrier] { asio::post(carrier->GetExecutor(), [carrier] { carrier->Close(); }); };
  Error err = co_await common::runtime::RunBlocking(
      [&] { return client->Handshake(ssh_fd, config_, option_.Server, option_.Port); });
  if (!err) err = client->Start();
  co_await ctx_guard->Finish(&err);
  if (err) {
    carrier->Close();
    co_return err;
  }
  std::lock_guard lock(clientMu_);
  client_ = client;
  co_return client;
}

Task<Result<constant::ConnPtr>> Ssh::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  CO_TRY(auto client, co_await connect(ctx));
  std::string host = metadata->Host.empty() ? metadata->DstIP.String() : metadata->Host;
  CO_TRY(common::net::ConnPtr stream, co_await client->Open(ctx, std::move(host), metadata->DstPort));
  co_return NewConn(std::move(stream), *this);
}

Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& option) {
  detail::SshConfig cfg;
  cfg.user = option.UserName;
  for (size_t i = 0; i < option.HostKeyAlgorithms.size(); ++i) {
    if (i) cfg.host_key_algorithms += ',';
    cfg.host_key_algorithms += option.HostKeyAlgorithms[i];
  }
  if (!option.PrivateKey.empty()) {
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
    if (ssh_pki_import_privkey_base64(cfg.private_key.c_str(), pass, nullptr, nullptr, &key) != SSH_OK) {
      return Error::New("ssh: the private key does not parse");
    }
    ssh_key_free(key);
    cfg.passphrase = option.PrivateKeyPassphrase;
  }
  cfg.password = option.Password;
  for (const auto& line : option.HostKey) {
    auto wire = ParseHostKey(line);
    if (!wire) return wire.error();
    cfg.host_keys.push_back(std::move(*wire));
  }
  cfg.client_version = PickClientVersion();

  BaseOption base = BaseOptionOf(option.Basic);
  base.TFO = false;
  base.MPTCP = false;
  base.DialerProxy = option.Basic.DialerProxy;
  base.Name = option.Name;
  base.Addr = common::net::JoinHostPort(option.Server, std::to_string(option.Port));
  base.Type = constant::AdapterType::kSsh;
  base.UDP = false;
  auto s = std::make_shared<Ssh>(base, option, std::move(cfg));
  auto d = NewDialer(option.Basic, s->DialOptions());
  if (!d) return d.error();
  s->SetDialer(*d);
  return s;
}

}  // namespace ferrox::adapter::outbound
