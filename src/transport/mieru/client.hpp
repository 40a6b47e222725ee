// The mieru client: sessions to one server, placed on TCP underlays that it dials and reuses by
// the multiplexing level. Each session opens with a SOCKS5-style request and is handed out once
// the server's reply has come. A periodic check on the clock seam closes underlays that have
// carried no session for a while.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "common/net/conn.hpp"
#include "common/utils/ranges.hpp"
#include "context/context.hpp"
#include "transport/mieru/pattern.hpp"
#include "transport/mux/session.hpp"

namespace ferrox::transport::mieru {

using context::ContextPtr;

struct ClientOptions {
  std::string username;
  std::string password;
  std::string server;  // host name or IP literal
  // Every port of every range is an endpoint of its own.
  std::vector<common::utils::Range<uint16_t>> ports;
  // How often an existing underlay is picked over a new one: 0 (never) .. 3.
  int reuse_factor = 1;
  // Hand out a session at once: its request goes with the first write, and the first read takes
  // the reply first.
  bool no_wait = false;
  std::optional<TrafficPattern> pattern;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Dials one underlay to "host:port".
  using DialOut = std::function<Task<Result<common::net::ConnPtr>>(ContextPtr, std::string)>;

  struct Private {};
  Client(Private, ClientOptions options, DialOut dial);
  static std::shared_ptr<Client> New(ClientOptions options, DialOut dial);
  ~Client();

  // A session whose request (`request`, from EncodeRequest) the server has answered with success
  // (with no_wait: one whose answer the first read checks). Any executor.
  Task<Result<common::net::ConnPtr>> Dial(ContextPtr ctx, std::vector<std::byte> request);
  // Closes every underlay and the sessions on them. Later dials start afresh.
  Error Close();
  // Underlays open now.
  size_t NumUnderlays() const;

 private:
  struct Underlay {
    mux::SessionPtr session;
    std::optional<Duration> idle_since;  // monotonic; set while seen without sessions
  };

  Task<Result<mux::SessionPtr>> PickUnderlay(ContextPtr ctx);
  Task<Result<mux::SessionPtr>> NewUnderlay(ContextPtr ctx);
  void Sweep();
  static Task<void> SweepLoop(std::weak_ptr<Client> weak);

  const ClientOptions options_;
  const DialOut dial_;

  mutable std::mutex mu_;  // guards what follows
  std::vector<Underlay> underlays_;
  bool sweeping_ = false;
};

}  // namespace ferrox::transport::mieru
