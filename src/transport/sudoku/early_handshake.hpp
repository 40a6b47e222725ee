// The early handshake: the key exchange carried inside an HTTP tunnel's opening round trip. The
// client's first flight (its hello, obfuscated and sealed exactly as on a raw connection) rides in
// the opening request, the server's answer in the response; both ends then key the tunnel
// connection with the session keys straight away. A server that answers without a flight leaves
// the client to run the full handshake over the tunnel.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "transport/sudoku/config.hpp"
#include "transport/sudoku/obfs/httpmask/auth.hpp"
#include "transport/sudoku/replay.hpp"
#include "transport/sudoku/session_keys.hpp"

namespace ferrox::transport::sudoku {

// What both flights and the keyed tunnel connection are built with.
struct EarlyCodecConfig {
  std::string psk;  // the key seed: the client's on the client, the server's on the server
  std::string aead;
  bool enable_pure_downlink = true;
  int padding_min = 0;
  int padding_max = 0;
};

class EarlyClientState {
 public:
  // Builds the client flight for `table` (its hint when the server has several tables).
  static Task<Result<std::shared_ptr<EarlyClientState>>> New(EarlyCodecConfig cfg, obfs::sudoku::TablePtr table,
                                                             std::optional<uint32_t> hint,
                                                             std::array<uint8_t, 8> user_hash, uint32_t features);

  const std::vector<uint8_t>& RequestPayload() const { return request_payload_; }
  // Takes the server flight; on success the state is ready.
  Task<Error> ProcessResponse(std::vector<uint8_t> payload);
  bool Ready() const { return response_set_; }
  // The tunnel connection keyed with the session keys.
  Result<common::net::ConnPtr> WrapConn(common::net::ConnPtr conn) const;

 private:
  std::vector<uint8_t> request_payload_;
  EarlyCodecConfig cfg_;
  obfs::sudoku::TablePtr table_;
  std::array<uint8_t, 16> nonce_{};
  std::array<uint8_t, 32> ephemeral_{};
  DirectionalBases session_{};
  bool response_set_ = false;
};

struct EarlyServerState {
  std::vector<uint8_t> response_payload;
  std::string user_hash;  // 16 lower-case hex digits
  EarlyCodecConfig cfg;
  obfs::sudoku::TablePtr table;
  DirectionalBases session{};

  // The server end of the tunnel connection keyed with the session keys.
  Result<common::net::ConnPtr> WrapConn(common::net::ConnPtr conn) const;
};

// Whether a client hello's nonce is new for that user.
using ReplayAllowFunc =
    std::function<bool(const std::string& user_hash, const std::array<uint8_t, 16>& nonce, WallTime now)>;

// Decodes a client flight under each candidate table in turn and answers it; when no table takes
// it, the error of the first attempt.
Task<Result<EarlyServerState>> ProcessEarlyClientPayload(const EarlyCodecConfig& cfg,
                                                         const std::vector<obfs::sudoku::TablePtr>& tables,
                                                         const ReplayAllowFunc& allow, std::vector<uint8_t> payload);

// The tunnel client's hooks for `cfg`: the client seed, a table picked as for a direct dial, the
// user hash of the key.
Task<Result<std::shared_ptr<obfs::httpmask::ClientEarlyHandshake>>> NewClientEarlyHandshake(const ProtocolConfig& cfg);
// The tunnel server's hook.
std::shared_ptr<obfs::httpmask::TunnelServerEarlyHandshake> NewServerEarlyHandshake(
    EarlyCodecConfig cfg, std::vector<obfs::sudoku::TablePtr> tables, ReplayAllowFunc allow);

}  // namespace ferrox::transport::sudoku
