// The "kcptun" plugin of the Shadowsocks adapter: its plugin-opts, and the KCP tunnel client that
// carries every stream of the proxy (UDP then rides inside streams).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "common/structure/structure.hpp"
#include "transport/kcp/tunnel.hpp"

namespace ferrox::adapter::outbound {

// The plugin-opts of "kcptun": the tunnel's own keys, zero and empty meaning its defaults.
struct kcpTunOption {
  std::string Key;
  std::string Crypt;
  std::string Mode;
  int Conn = 0;
  int AutoExpire = 0;
  int ScavengeTTL = 0;
  int MTU = 0;
  int RateLimit = 0;
  int SndWnd = 0;
  int RcvWnd = 0;
  int DataShard = 0;
  int ParityShard = 0;
  int DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int NoDelay = 0;
  int Interval = 0;
  int Resend = 0;
  int NoCongestion = 0;
  int SockBuf = 0;
  int SmuxVer = 0;
  int SmuxBuf = 0;
  int FrameSize = 0;
  int StreamBuf = 0;
  int KeepAlive = 0;
  FERROX_FIELDS(kcpTunOption,
      FERROX_FIELD(Key, R"(obfs:"key,omitempty")"),
      FERROX_FIELD(Crypt, R"(obfs:"crypt,omitempty")"),
      FERROX_FIELD(Mode, R"(obfs:"mode,omitempty")"),
      FERROX_FIELD(Conn, R"(obfs:"conn,omitempty")"),
      FERROX_FIELD(AutoExpire, R"(obfs:"autoexpire,omitempty")"),
      FERROX_FIELD(ScavengeTTL, R"(obfs:"scavengettl,omitempty")"),
      FERROX_FIELD(MTU, R"(obfs:"mtu,omitempty")"),
      FERROX_FIELD(RateLimit, R"(obfs:"ratelimit,omitempty")"),
      FERROX_FIELD(SndWnd, R"(obfs:"sndwnd,omitempty")"),
      FERROX_FIELD(RcvWnd, R"(obfs:"rcvwnd,omitempty")"),
      FERROX_FIELD(DataShard, R"(obfs:"datashard,omitempty")"),
      FERROX_FIELD(ParityShard, R"(obfs:"parityshard,omitempty")"),
      FERROX_FIELD(DSCP, R"(obfs:"dscp,omitempty")"),
      FERROX_FIELD(NoComp, R"(obfs:"nocomp,omitempty")"),
      FERROX_FIELD(AckNodelay, R"(obfs:"acknodelay,omitempty")"),
      FERROX_FIELD(NoDelay, R"(obfs:"nodelay,omitempty")"),
      FERROX_FIELD(Interval, R"(obfs:"interval,omitempty")"),
      FERROX_FIELD(Resend, R"(obfs:"resend,omitempty")"),
      FERROX_FIELD(NoCongestion, R"(obfs:"nc,omitempty")"),
      FERROX_FIELD(SockBuf, R"(obfs:"sockbuf,omitempty")"),
      FERROX_FIELD(SmuxVer, R"(obfs:"smuxver,omitempty")"),
      FERROX_FIELD(SmuxBuf, R"(obfs:"smuxbuf,omitempty")"),
      FERROX_FIELD(FrameSize, R"(obfs:"framesize,omitempty")"),
      FERROX_FIELD(StreamBuf, R"(obfs:"streambuf,omitempty")"),
      FERROX_FIELD(KeepAlive, R"(obfs:"keepalive,omitempty")"))
};

// Decodes the plugin-opts and makes the proxy's tunnel client ("ss %s initialize kcptun-plugin
// error: %w" on failure, with `addr` the server address).
Result<std::shared_ptr<transport::kcp::Client>> NewKcptunClient(const std::string& addr,
                                                               const std::optional<common::yaml::Value>& opts);

}  // namespace ferrox::adapter::outbound
