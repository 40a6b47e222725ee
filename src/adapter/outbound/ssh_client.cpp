/*
 * Drives one libssh session: a blocking handshake first, then a single thread that copies bytes
 * between SSH channels and local socket pairs. Handshake comes before Start, and Start before
 * Open, whose requests are answered by that thread. Open queues a request under mu_, wakes the
 * thread and waits; Run turns the request into a Channel, Step moves its bytes and Finish releases
 * it. From Start until Run returns, the session belongs to Run alone, so other threads reach it
 * through requests_, stop_ and the wake signal.
 */
#include "adapter/outbound/ssh_client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <condition_variable>
#include <thread>

#include "common/convert/base64.hpp"
#include "common/net/socket_calls.hpp"
#include "common/runtime/runtime.hpp"
#include "context/context.hpp"
#include "log/log.hpp"

namespace ferrox::adapter::outbound::detail {

namespace sys = common::net::sys;

namespace {

Error SshError(ssh_session s) { return Error::New(ssh_get_error(s)); }

}  // namespace

// Goes through libssh's base64 export and decodes it again to get the wire bytes. The wire part
// stays empty when the export or the decoding fails; the key remains the caller's to free.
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

// Run's thread holds a shared_ptr to this object, so the session and wake ends are not released
// while the loop still uses them.
SshClient::~SshClient() {
  if (session_) ssh_free(session_);
  for (int fd : wake_)
    if (fd >= 0) CloseWake(fd);
}

Error SshClient::Handshake(int fd, const SshConfig& cfg, const std::string& host, int port) {
  session_ = ssh_new();
  if (!session_) {
    sys::CloseSocket(fd);
    return Error::New("ssh: out of memory");
  }
  // Zero keeps ssh_connect from applying the ssh_config files, which could override the options
  // set here.
  int process_config = 0;
  ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
  const socket_t sock = fd;  // a handle wider than int on Windows
  ssh_options_set(session_, SSH_OPTIONS_FD, &sock);
  ssh_options_set(session_, SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
  ssh_options_set(session_, SSH_OPTIONS_USER, cfg.user.c_str());
  // No file of the machine's user is read or written: keys are pinned by the entry.
  ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  if (!cfg.host_key_algorithms.empty() &&
      ssh_options_set(session_, SSH_OPTIONS_HOSTKEYS, cfg.host_key_algorithms.c_str()) != SSH_OK) {
    sys::CloseSocket(fd);  // the session takes the descriptor over only in ssh_connect
    return SshError(session_);
  }
  // From here the session closes the descriptor when it is freed.
  if (ssh_connect(session_) != SSH_OK) return SshError(session_);

  ssh_key server = nullptr;
  if (ssh_get_server_publickey(session_, &server) != SSH_OK) return SshError(session_);
  auto [type, wire] = KeyBlob(server);
  ssh_key_free(server);
  // The check comes before authentication, so a server with another key never receives the
  // password. An empty list refuses every server.
  if (std::find(cfg.host_keys.begin(), cfg.host_keys.end(), wire) == cfg.host_keys.end()) {
    return Error::Format("host key mismatch, server send :{} {}", type,
                         common::convert::Base64Encode(wire, common::convert::Base64Alphabet::kStd));
  }

  // A key that cannot be imported, or that the server does not accept, falls through to the
  // password; only SSH_AUTH_ERROR ends the attempt here.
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

// The wake ends must exist before the thread starts, because Run registers wake_[0] at once. The
// object must already be owned by a shared_ptr, which the detached thread then shares.
Error SshClient::Start() {
  if (!OpenWake(wake_)) return Error::New("ssh: no wake pipe");
  ssh_set_blocking(session_, 0);
  std::thread(&SshClient::Run, shared_from_this()).detach();
  return {};
}

Task<Result<common::net::ConnPtr>> SshClient::Open(ContextPtr ctx, std::string host, uint16_t port) {
  auto [mine, theirs] = StreamPair();
  if (mine < 0) co_return Error::New("ssh: no socket pair");
  MakeNonBlocking(mine);
  auto request = std::make_shared<OpenRequest>();
  request->host = std::move(host);
  request->port = port;
  request->fd = mine;
  {
    // Run sets ended_ and empties the queue under this same lock, so a request is either refused
    // here or sure to be answered.
    std::lock_guard lock(mu_);
    if (Ended()) {
      sys::CloseSocket(mine);
      sys::CloseSocket(theirs);
      co_return Error::New("ssh: connection closed");
    }
    requests_.push_back(request);
  }
  Wake();
  // The session thread answers every request, but a server that never answers a channel open
  // must not hold the dial beyond its context.
  using namespace asio::experimental::awaitable_operators;
  co_await (request->done.Wait() || ctx->Done());
  // An answer that has arrived wins over a context that ended at the same moment.
  Error err = request->done.IsSet() ? request->result : ctx->Err();
  if (!err && !request->done.IsSet()) err = Error::New("ssh: channel open cancelled");
  if (err) {
    // Only this end is closed, since the other passed to the session thread with the request. If
    // the channel still opens later, Step reads end of file from the pair and winds the channel
    // down.
    sys::CloseSocket(theirs);
    co_return err;
  }
  co_return WrapFd(theirs);
}

void SshClient::Wake() {
  if (wake_[1] >= 0) SignalWake(wake_[1]);
}

// Each buffer is refilled only once it is empty, which bounds memory to one piece per direction
// and passes a slow reader's delay back to the sender. A true result makes Run go round again
// without polling.
bool SshClient::Step(Channel& c) {
  bool moved = false;
  if (c.opening) {
    // In non-blocking mode the open takes several calls: SSH_AGAIN means the server has not
    // answered, and the same call is repeated on a later round.
    int rc = ssh_channel_open_forward(c.ch, c.opening->host.c_str(), c.opening->port, "127.0.0.1", 0);
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) {
      c.opening->Answer(SshError(session_));
      // Cleared so that Finish does not answer the request a second time.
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
      // A read without data is the end only if the channel says so; otherwise nothing has arrived
      // yet.
      return true;
    } else if (ssh_channel_is_eof(c.ch) || ssh_channel_is_closed(c.ch)) {
      c.remote_eof = true;
      moved = true;
    }
  }
  if (!c.to_local.empty()) {
    ssize_t w = sys::Send(c.fd, c.to_local.data(), c.to_local.size());
    if (w > 0) {
      // A partial send keeps the rest: of 32768 bytes with 10000 taken, 22768 stay and Run polls
      // for kPollOut.
      c.to_local.erase(0, w);
      moved = true;
    } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      c.dead = true;
      return true;
    }
  }
  // The local reader sees end of file only after the last pending bytes were handed to its socket.
  if (c.remote_eof && c.to_local.empty() && !c.local_shut) {
    ShutdownSend(c.fd);
    c.local_shut = true;
  }
  if (c.to_remote.empty() && !c.local_eof) {
    ssize_t r = sys::Recv(c.fd, buf, sizeof buf);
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
    // Never writes more than the server's window: with 32768 bytes pending and a window of 10000,
    // 10000 go out and 22768 wait. A window of 0 writes nothing.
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
  // Each direction closes by itself, so a half-closed stream keeps working until both ends of file
  // have been passed on.
  if (c.local_shut && c.eof_sent) c.dead = true;
  if (ssh_channel_is_closed(c.ch) && c.to_local.empty()) {
    if (!c.local_shut) ShutdownSend(c.fd);
    c.dead = true;
  }
  return moved;
}

// The signal has to be read away, or every later poll would return at once. The queued work is
// picked up at the top of Run's loop.
int SshClient::Drain(socket_t fd, int, void*) {
  DrainWake(static_cast<int>(fd));
  return 0;
}

void SshClient::Finish(Channel& c) {
  if (c.opening) c.opening->Answer(Error::New("ssh: connection closed"));
  if (c.ch) {
    ssh_channel_close(c.ch);
    ssh_channel_free(c.ch);
  }
  sys::CloseSocket(c.fd);
}

void SshClient::Run() {
  std::vector<Channel> channels;
  std::vector<int> polled;
  ssh_event ev = ssh_event_new();
  ssh_event_add_session(ev, session_);
  ssh_event_add_fd(ev, wake_[0], kPollIn, &SshClient::Drain, nullptr);
  while (!stop_ && ssh_is_connected(session_)) {
    std::vector<std::shared_ptr<OpenRequest>> incoming;
    {
      std::lock_guard lock(mu_);
      // Swapping keeps the lock short: no libssh call is made while Open may be waiting for mu_.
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
        sys::CloseSocket(c.fd);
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
    // More may be ready after any progress, so polling waits until a full round moves nothing.
    if (moved) continue;

    for (int fd : polled) ssh_event_remove_fd(ev, fd);
    polled.clear();
    for (auto& c : channels) {
      short want = 0;
      if (c.to_remote.empty() && !c.local_eof) want |= kPollIn;
      if (!c.to_local.empty()) want |= kPollOut;
      // A channel with bytes waiting only for the SSH window is not watched; its readable socket
      // would end every poll immediately.
      if (want == 0) continue;
      ssh_event_add_fd(ev, c.fd, want, &SshClient::Ready, nullptr);
      polled.push_back(c.fd);
    }
    // Bounded: a full window opens only through packets libssh handles when it is called.
    ssh_event_dopoll(ev, 50);
  }

  {
    // Requests queued after the last swap are answered here, so their dials do not wait for their
    // contexts to end.
    std::lock_guard lock(mu_);
    ended_ = true;
    for (auto& r : requests_) {
      r->Answer(Error::New("ssh: connection closed"));
      sys::CloseSocket(r->fd);
    }
    requests_.clear();
  }
  for (int fd : polled) ssh_event_remove_fd(ev, fd);
  ssh_event_remove_fd(ev, wake_[0]);
  // Channels are released while their session is still connected to the event and not yet
  // disconnected.
  for (auto& c : channels) Finish(c);
  ssh_event_remove_session(ev, session_);
  ssh_event_free(ev);
  ssh_disconnect(session_);
  // The session may keep its descriptor until it is freed, which waits for the adapter's next
  // connect: end the carrier now.
  if (socket_t fd = ssh_get_fd(session_); fd != SSH_INVALID_SOCKET) ShutdownBoth(static_cast<int>(fd));
  // The relay to the carrier would only half-close it and wait for the server's end: the carrier
  // goes now, with the session.
  if (on_end) on_end();
}

}  // namespace ferrox::adapter::outbound::detail
