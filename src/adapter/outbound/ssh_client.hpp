// One SSH connection and the thread that drives it, and the descriptor helpers the adapter shares.
//
// libssh is blocking and a session may be used by one thread at a time. The handshake runs on the
// runtime's blocking pool (it is short and bounded by the caller's context, which closes the
// carrier). After it, one thread per SSH connection drives the session in non-blocking mode and
// moves every channel's bytes to and from a socket pair whose other end is the stream handed out:
// a channel that waits on its reader then holds no pool thread, and the session is never touched
// from two threads.
#pragma once

#include <libssh/libssh.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "adapter/outbound/ssh.hpp"
#include "common/runtime/event.hpp"

namespace ferrox::adapter::outbound::detail {

// The system's part, one form per system (ssh_socket.cpp, ssh_socket_windows.cpp). The ends of a
// pair are sockets of the socket layer (common/net/socket_calls.hpp) on every system.
// Two connected stream sockets; {-1, -1} when the system gives none.
std::pair<int, int> StreamPair();
// The descriptor as a connection of the runtime; closed on failure.
Result<common::net::ConnPtr> WrapFd(int fd);
void MakeNonBlocking(int fd);
// Ends the sending direction of socket `fd`, or both directions.
void ShutdownSend(int fd);
void ShutdownBoth(int fd);
// The event loop's wake signal: two non-blocking ends, the one to watch first.
bool OpenWake(int fds[2]);
void SignalWake(int fd);
void DrainWake(int fd);
void CloseWake(int fd);
// The poll events of a socket the loop watches.
extern const short kPollIn;
extern const short kPollOut;
// The key's type name and wire encoding.
std::pair<std::string, std::string> KeyBlob(ssh_key key);

class SshClient : public std::enable_shared_from_this<SshClient> {
 public:
  SshClient() { wake_[0] = wake_[1] = -1; }
  ~SshClient();

  // Key exchange, the host-key check and authentication over `fd`, which this object owns from
  // the call on; blocking.
  Error Handshake(int fd, const SshConfig& cfg, const std::string& host, int port);

  // Starts the thread that serves channels from now on.
  Error Start();

  // A stream over a new direct-tcpip channel to host:port.
  Task<Result<common::net::ConnPtr>> Open(ContextPtr ctx, std::string host, uint16_t port);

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

  void Wake();

  // One step of a channel; true when something moved.
  bool Step(Channel& c);

  static int Ready(socket_t, int, void*) { return 0; }
  static int Drain(socket_t fd, int, void*);

  void Finish(Channel& c);

  void Run();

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

}  // namespace ferrox::adapter::outbound::detail
