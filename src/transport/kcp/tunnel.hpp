// The KCP tunnel: streams of a multiplexer (smux) over KCP sessions over UDP, optionally
// compressed. The client spreads streams over a fixed number of sessions and retires old ones; the
// server accepts sessions on a packet connection and hands every stream to a handler.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "common/net/conn.hpp"
#include "common/structure/fields.hpp"
#include "common/runtime/async_mutex.hpp"
#include "transport/kcp/crypt.hpp"
#include "transport/kcp/session.hpp"
#include "transport/mux/session.hpp"
#include "transport/mux/smux.hpp"

namespace ferrox::transport::kcp {

// The engine's default tunnel key, used when none is configured.
inline constexpr std::string_view kDefaultKey = "pale-lime-kite";

// The tunnel's settings; the keys of plugin-opts and of the server's kcp-tun section.
struct Config {
  std::string key;
  std::string crypt;
  std::string mode;
  int conn = 0;
  int autoexpire = 0;    // seconds
  int scavengettl = 0;   // seconds
  int mtu = 0;
  int ratelimit = 0;
  int sndwnd = 0;
  int rcvwnd = 0;
  int datashard = 0;
  int parityshard = 0;
  int dscp = 0;
  bool nocomp = false;
  bool acknodelay = false;
  int nodelay = 0;
  int interval = 0;      // ms
  int resend = 0;
  int nc = 0;
  int sockbuf = 0;
  int smuxver = 0;
  int smuxbuf = 0;
  int framesize = 0;
  int streambuf = 0;
  int keepalive = 0;     // seconds

  // Fills defaults for zero or empty fields and applies the mode preset (logging the warnings
  // the settings call for).
  void FillDefaults();
  // Refuses negative values and a conn beyond 65535. Call before FillDefaults.
  Error Validate() const;
  SessionSettings Session() const;
  mux::SessionOptions MuxOptions(bool client) const;
  mux::SmuxOptions Smux() const;
  // The multiplexer's own check of the settings above.
  Error VerifyMux() const;

  // Read from a Shadowsocks proxy's plugin-opts (the plugin options' tag family).
  FERROX_FIELDS(Config,
      FERROX_FIELD(key, R"(obfs:"key,omitempty")"),
      FERROX_FIELD(crypt, R"(obfs:"crypt,omitempty")"),
      FERROX_FIELD(mode, R"(obfs:"mode,omitempty")"),
      FERROX_FIELD(conn, R"(obfs:"conn,omitempty")"),
      FERROX_FIELD(autoexpire, R"(obfs:"autoexpire,omitempty")"),
      FERROX_FIELD(scavengettl, R"(obfs:"scavengettl,omitempty")"),
      FERROX_FIELD(mtu, R"(obfs:"mtu,omitempty")"),
      FERROX_FIELD(ratelimit, R"(obfs:"ratelimit,omitempty")"),
      FERROX_FIELD(sndwnd, R"(obfs:"sndwnd,omitempty")"),
      FERROX_FIELD(rcvwnd, R"(obfs:"rcvwnd,omitempty")"),
      FERROX_FIELD(datashard, R"(obfs:"datashard,omitempty")"),
      FERROX_FIELD(parityshard, R"(obfs:"parityshard,omitempty")"),
      FERROX_FIELD(dscp, R"(obfs:"dscp,omitempty")"),
      FERROX_FIELD(nocomp, R"(obfs:"nocomp,omitempty")"),
      FERROX_FIELD(acknodelay, R"(obfs:"acknodelay,omitempty")"),
      FERROX_FIELD(nodelay, R"(obfs:"nodelay,omitempty")"),
      FERROX_FIELD(interval, R"(obfs:"interval,omitempty")"),
      FERROX_FIELD(resend, R"(obfs:"resend,omitempty")"),
      FERROX_FIELD(nc, R"(obfs:"nc,omitempty")"),
      FERROX_FIELD(sockbuf, R"(obfs:"sockbuf,omitempty")"),
      FERROX_FIELD(smuxver, R"(obfs:"smuxver,omitempty")"),
      FERROX_FIELD(smuxbuf, R"(obfs:"smuxbuf,omitempty")"),
      FERROX_FIELD(framesize, R"(obfs:"framesize,omitempty")"),
      FERROX_FIELD(streambuf, R"(obfs:"streambuf,omitempty")"),
      FERROX_FIELD(keepalive, R"(obfs:"keepalive,omitempty")"))
};

// Opens the packet connection a new session runs on and names the server.
using DialPacket = std::function<Task<Result<std::pair<common::net::PacketConnPtr, common::net::Addr>>>()>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // `config` is completed here. `session` replaces the KCP settings the config gives: a peer with
  // error correction switched off needs it off here too, which the config's keys cannot say.
  explicit Client(Config config, std::optional<SessionSettings> session = std::nullopt);
  ~Client();

  // A new stream on the next session in turn, making that session first when needed.
  Task<Result<common::net::ConnPtr>> OpenStream(const DialPacket& dial);
  // Stops retiring expired sessions; live sessions and their streams go on.
  void Close();
  const Config& config() const { return config_; }

 private:
  struct Slot {
    mux::SessionPtr session;
    Duration expiry{};
  };
  struct Retired {
    mux::SessionPtr session;
    Duration deadline{};
  };
  Task<Result<mux::SessionPtr>> CreateSession(const DialPacket& dial);
  static Task<void> Scavenger(std::weak_ptr<Client> weak);

  Config config_;
  CipherSpec cipher_;
  SessionSettings session_;
  common::runtime::AsyncMutex conn_mu_;  // held across the dial of a new session
  std::vector<Slot> slots_;
  uint16_t rr_ = 0;
  std::once_flag once_;
  std::mutex scavenger_mu_;
  std::vector<Retired> retired_;
  std::atomic<bool> closed_{false};
};

class Server {
 public:
  // `config` is completed here; `session` as for Client.
  explicit Server(Config config, std::optional<SessionSettings> session = std::nullopt);

  // Serves the sessions arriving on `pc` (which stays the caller's: closing it ends the serving)
  // and runs `handler` in a task of its own for every stream. Returns why accepting ended.
  Task<Error> Serve(common::net::PacketConnPtr pc, std::function<Task<void>(common::net::ConnPtr)> handler);
  const Config& config() const { return config_; }

 private:
  Config config_;
  CipherSpec cipher_;
  SessionSettings session_;
};

}  // namespace ferrox::transport::kcp
