// The listener registry: every listener the engine runs on its own behalf (the top-level ports of
// the general settings, the fixed-target tunnels and the named inbounds). Each re-create or patch
// call compares what runs with what is wanted, leaves an unchanged listener running, closes a
// changed or removed one and starts a new or changed one. Failures are logged, never returned.
//
// Each kind has its own lock, held for the whole of one call (log lines included); locks are never
// nested, so different kinds are re-created concurrently. All functions may be called from any
// thread; they do not wait on the io_context.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "common/structure/fields.hpp"
#include "common/yaml/value.hpp"
#include "constant/inbound.hpp"
#include "constant/tunnel.hpp"
#include "listener/config/fixed_target.hpp"
#include "listener/config/tun.hpp"
#include "listener/config/tuic_server.hpp"

namespace ferrox::listener {

// `allow-lan` (false at start) and `bind-address` ("*" at start), written by the control side
// before it re-creates the port listeners.
void SetAllowLan(bool allow);
bool AllowLan();
void SetBindAddress(std::string host);
std::string BindAddress();

// Port 0 turns a kind off.
void ReCreateHTTP(int port, const constant::TunnelPtr& tunnel);
void ReCreateSocks(int port, const constant::TunnelPtr& tunnel);
void ReCreateRedir(int port, const constant::TunnelPtr& tunnel);
void ReCreateTProxy(int port, const constant::TunnelPtr& tunnel);
void ReCreateMixed(int port, const constant::TunnelPtr& tunnel);

// The top-level Shadowsocks server from "ss://cipher:password@host:port". A running server whose
// settings text equals the new record's keeps running; an empty or unparsable text turns it off.
void ReCreateShadowSocks(const std::string& ss_config, const constant::TunnelPtr& tunnel);
// The top-level VMess server of "vmess://name:uuid@host:port" (one user, alter ID 1); an empty or
// unreadable text stops it.
void ReCreateVmess(const std::string& vmess_config, const constant::TunnelPtr& tunnel);
// The top-level TUIC server: a running one whose record's JSON text is unchanged keeps running; a
// record with enable off stops it. The record is remembered whatever happens.
void ReCreateTuic(const config::TuicServer& record, const constant::TunnelPtr& tunnel);
// The record of the last ReCreateTuic call (zero before the first).
config::TuicServer LastTuicConfig();

// The TUN device. The record is sorted first; a running listener whose options Equal the last
// record handed here is only reloaded. A failed start logs "Start TUN listening error: %s" and
// remembers the record with enable off.
void ReCreateTun(config::Tun record, const constant::TunnelPtr& tunnel);
// The last record handed to ReCreateTun (sorted; zero at start).
config::Tun LastTunConf();
// The running TUN listener's options (defaults applied), when one runs.
std::optional<config::Tun> RunningTunOptions();

// Starts the tunnels that are listed and not running, closes those running and no longer listed;
// one whose network, address, target and proxy are unchanged is never touched.
void PatchTunnel(const std::vector<config::Tunnel>& tunnels, const constant::TunnelPtr& tunnel);

// Keeps a running named inbound whose configuration is Equal to the new one's, replaces the
// others; with `drop_unlisted` closes every registered name the map does not hold.
void PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& listeners,
                           const constant::TunnelPtr& tunnel, bool drop_unlisted);

// The running top-level ports (0 for a kind that does not run).
struct Ports {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  FERROX_FIELDS(Ports, FERROX_FIELD(Port, R"(json:"port")"), FERROX_FIELD(SocksPort, R"(json:"socks-port")"),
                FERROX_FIELD(RedirPort, R"(json:"redir-port")"), FERROX_FIELD(TProxyPort, R"(json:"tproxy-port")"),
                FERROX_FIELD(MixedPort, R"(json:"mixed-port")"), FERROX_FIELD(ShadowSocksConfig, R"(json:"ss-config")"),
                FERROX_FIELD(VmessConfig, R"(json:"vmess-config")"))
};
Ports GetPorts();

// Closes the TUN listener, if one runs (the engine's shutdown).
void CloseTun();

// Closes every top-level listener; tunnels and named inbounds stay.
void StopListener();

// One `listeners` entry to a named inbound (not yet listening): "missing type", "unsupport proxy
// type: %s", the decoder's error or the constructor's.
Result<constant::InboundListenerPtr> ParseListener(const common::yaml::Value& entry);

}  // namespace ferrox::listener
