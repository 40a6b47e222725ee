// The settings record of the Shadowsocks protocol server, as a named `shadowsocks` entry decodes it
// and the top-level `ss-config` builds it. Its JSON text (String) is what the registry compares to decide
// whether a running server keeps running, and what it reports as `ss-config`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "common/structure/fields.hpp"
#include "listener/handler/handler.hpp"

namespace ferrox::listener::config {

// The multiplex settings belong to the shared inbound handler.
using handler::MuxOption;

// Both keys may be left out, so a user may arrive with an empty name or password and nothing at
// this level rejects it.
struct ShadowTLSUser {
  std::string Name;
  std::string Password;
  FERROX_FIELDS(ShadowTLSUser, FERROX_FIELD(Name, R"(inbound:"name,omitempty")"),
                FERROX_FIELD(Password, R"(inbound:"password,omitempty")"))
};

// An options block that is present must name "dest", while "proxy" may be missing. The type serves
// both the default handshake and the ones listed per server name.
struct ShadowTLSHandshakeOptions {
  std::string Dest;
  std::string Proxy;
  FERROX_FIELDS(ShadowTLSHandshakeOptions, FERROX_FIELD(Dest, R"(inbound:"dest")"),
                FERROX_FIELD(Proxy, R"(inbound:"proxy,omitempty")"))
};

// No JSON keys of its own: written under the field names. An absent HandshakeForServerName is an
// empty one.
struct ShadowTLS {
  // "enable" must be given once a "shadow-tls" block is present. Without the block, the default
  // false stands.
  bool Enable = false;
  int Version = 0;
  std::string Password;
  // Optional, so a missing list remains distinct from an empty one.
  std::optional<std::vector<ShadowTLSUser>> Users;
  // The whole block may be left out, and Dest is then empty even though the block itself requires
  // it.
  ShadowTLSHandshakeOptions Handshake;
  std::optional<std::map<std::string, ShadowTLSHandshakeOptions>> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
  FERROX_FIELDS(ShadowTLS, FERROX_FIELD(Enable, R"(inbound:"enable")"),
                FERROX_FIELD(Version, R"(inbound:"version,omitempty")"),
                FERROX_FIELD(Password, R"(inbound:"password,omitempty")"),
                FERROX_FIELD(Users, R"(inbound:"users,omitempty")"),
                FERROX_FIELD(Handshake, R"(inbound:"handshake,omitempty")"),
                FERROX_FIELD(HandshakeForServerName, R"(inbound:"handshake-for-server-name,omitempty")"),
                FERROX_FIELD(StrictMode, R"(inbound:"strict-mode,omitempty")"),
                FERROX_FIELD(WildcardSNI, R"(inbound:"wildcard-sni,omitempty")"))
};

// "enable" and the KCP tunnel's settings on the same level; the keys are the same in YAML and
// JSON. Unset settings are left out of the JSON text (the tunnel gives them their defaults).
struct KcpTun {
  // The only key here without omitempty, so a default record prints as {"enable":false} and
  // nothing else.
  bool Enable = false;
  std::string Key;
  std::string Crypt;
  std::string Mode;
  // For the numbers below, 0 doubles as "not set": an entry with "conn: 0" and one without "conn"
  // decode to the same value and print the same text.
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
  // A false flag is dropped from the text like a zero, so writing "nocomp: false" into an entry
  // does not change what String returns.
  bool NoComp = false;
  bool AckNodelay = false;
  int NoDelay = 0;
  int Interval = 0;
  int Resend = 0;
  // The key is "nc", not the lowercased member name that the other settings use.
  int NoCongestion = 0;
  int SockBuf = 0;
  int SmuxVer = 0;
  int SmuxBuf = 0;
  int FrameSize = 0;
  int StreamBuf = 0;
  int KeepAlive = 0;
  // The table drives both decoding and printing. A member missing from it could not be set from an
  // entry, and a change to it would not show in the text that decides whether a running server is
  // kept.
  FERROX_FIELDS(KcpTun, FERROX_FIELD(Enable, R"(inbound:"enable" json:"enable")"),
                FERROX_FIELD(Key, R"(inbound:"key,omitempty" json:"key,omitempty")"),
                FERROX_FIELD(Crypt, R"(inbound:"crypt,omitempty" json:"crypt,omitempty")"),
                FERROX_FIELD(Mode, R"(inbound:"mode,omitempty" json:"mode,omitempty")"),
                FERROX_FIELD(Conn, R"(inbound:"conn,omitempty" json:"conn,omitempty")"),
                FERROX_FIELD(AutoExpire, R"(inbound:"autoexpire,omitempty" json:"autoexpire,omitempty")"),
                FERROX_FIELD(ScavengeTTL, R"(inbound:"scavengettl,omitempty" json:"scavengettl,omitempty")"),
                FERROX_FIELD(MTU, R"(inbound:"mtu,omitempty" json:"mtu,omitempty")"),
                FERROX_FIELD(RateLimit, R"(inbound:"ratelimit,omitempty" json:"ratelimit,omitempty")"),
                FERROX_FIELD(SndWnd, R"(inbound:"sndwnd,omitempty" json:"sndwnd,omitempty")"),
                FERROX_FIELD(RcvWnd, R"(inbound:"rcvwnd,omitempty" json:"rcvwnd,omitempty")"),
                FERROX_FIELD(DataShard, R"(inbound:"datashard,omitempty" json:"datashard,omitempty")"),
                FERROX_FIELD(ParityShard, R"(inbound:"parityshard,omitempty" json:"parityshard,omitempty")"),
                FERROX_FIELD(DSCP, R"(inbound:"dscp,omitempty" json:"dscp,omitempty")"),
                FERROX_FIELD(NoComp, R"(inbound:"nocomp,omitempty" json:"nocomp,omitempty")"),
                FERROX_FIELD(AckNodelay, R"(inbound:"acknodelay,omitempty" json:"acknodelay,omitempty")"),
                FERROX_FIELD(NoDelay, R"(inbound:"nodelay,omitempty" json:"nodelay,omitempty")"),
                FERROX_FIELD(Interval, R"(inbound:"interval,omitempty" json:"interval,omitempty")"),
                FERROX_FIELD(Resend, R"(inbound:"resend,omitempty" json:"resend,omitempty")"),
                FERROX_FIELD(NoCongestion, R"(inbound:"nc,omitempty" json:"nc,omitempty")"),
                FERROX_FIELD(SockBuf, R"(inbound:"sockbuf,omitempty" json:"sockbuf,omitempty")"),
                FERROX_FIELD(SmuxVer, R"(inbound:"smuxver,omitempty" json:"smuxver,omitempty")"),
                FERROX_FIELD(SmuxBuf, R"(inbound:"smuxbuf,omitempty" json:"smuxbuf,omitempty")"),
                FERROX_FIELD(FrameSize, R"(inbound:"framesize,omitempty" json:"framesize,omitempty")"),
                FERROX_FIELD(StreamBuf, R"(inbound:"streambuf,omitempty" json:"streambuf,omitempty")"),
                FERROX_FIELD(KeepAlive, R"(inbound:"keepalive,omitempty" json:"keepalive,omitempty")"))
};

// Nested settings are held by value, so copying the record copies everything it describes, and an
// entry without the nested blocks leaves them at their defaults, with ShadowTLS and KcpTun
// disabled.
struct ShadowsocksServer {
  // Enable and Listen are not read from the entry (tag "-") and must be filled in by the code that
  // builds the record. They do appear in the JSON text, under their field names, so a changed
  // listen address changes the text.
  bool Enable = false;
  std::string Listen;  // addresses joined by ","
  std::string Password;
  std::string Cipher;
  bool Udp = false;
  // The types are written with `config::` because the members bear the same names: once a member
  // is declared, the bare name inside the struct means the member and no longer the type.
  config::MuxOption MuxOption;
  config::ShadowTLS ShadowTLS;
  config::KcpTun KcpTun;
  // The three nested blocks have JSON names without omitempty, so they are printed even when the
  // entry leaves them out.
  FERROX_FIELDS(ShadowsocksServer, FERROX_FIELD(Enable, R"(inbound:"-")"), FERROX_FIELD(Listen, R"(inbound:"-")"),
                FERROX_FIELD(Password, R"(inbound:"password")"), FERROX_FIELD(Cipher, R"(inbound:"cipher")"),
                FERROX_FIELD(Udp, R"(inbound:"udp,omitempty")"),
                FERROX_FIELD(MuxOption, R"(inbound:"mux-option,omitempty" json:"mux-option")"),
                FERROX_FIELD(ShadowTLS, R"(inbound:"shadow-tls,omitempty" json:"shadow-tls")"),
                FERROX_FIELD(KcpTun, R"(inbound:"kcp-tun,omitempty" json:"kcp-tun")"))

  std::string String() const {
    // The text is built afresh from the current values on each call. Maps are ordered by key, so
    // listing the per-server-name handshakes in another order gives the same text, whereas
    // reordering the ShadowTLS users, a vector, gives a different one.
    common::json::Writer w;
    common::structure::WriteJSON(w, *this);
    return w.Take();
  }
};

}  // namespace ferrox::listener::config
