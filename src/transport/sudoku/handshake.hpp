// The direct client and server handshakes: the obfuscation stack (with its separate downlink when
// the directions differ), the record layer under the pre-shared keys, the hellos with the X25519
// exchange, and the rekey to the session keys. The server does not know which of its tables a
// client uses and finds out by decoding the first bytes under each (table probing); when anything
// fails after the first byte was read, its error carries a Suspicious payload that can replay
// every byte read so far, so that the caller can hand the client to a fallback server.
//
// With the legacy disguise the client writes a fake HTTP request head first and the server drops
// it (a head that does not parse is suspicious too). The HTTP tunnel modes run these same
// handshakes inside the tunnel (tunnel.hpp).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "common/net/layer_conn.hpp"
#include "transport/sudoku/config.hpp"
#include "transport/sudoku/crypto/record_conn.hpp"
#include "transport/sudoku/kip.hpp"
#include "transport/sudoku/obfs/sudoku/conn.hpp"

namespace ferrox::transport::sudoku {

// The payload of a server handshake error after which the client may go to a fallback.
struct Suspicious {
  common::net::ConnPtr conn;                         // the raw connection
  std::function<std::vector<uint8_t>()> recorded;    // every byte read from it so far, in order
};
// The Suspicious payload of `err`, or nullptr for a plain failure.
inline const Suspicious* AsSuspicious(const Error& err) { return err.Payload<Suspicious>(); }

struct HandshakeMeta {
  std::string user_hash;  // 16 lower-case hex digits
};

// A connection whose reads and writes go to different objects over one raw connection (an
// uplink and a separate downlink wrapper); everything else goes to the raw connection.
class DirectionalConn final : public common::net::LayerConn {
 public:
  using Closer = std::function<Task<Error>()>;
  DirectionalConn(common::net::ConnPtr raw, common::net::ConnPtr reader, common::net::ConnPtr writer,
                  std::vector<Closer> closers)
      : LayerConn(std::move(raw)), reader_(std::move(reader)), writer_(std::move(writer)), closers_(std::move(closers)) {}

  Task<IoResult> Read(std::span<std::byte> buf) override { return reader_->Read(buf); }
  using common::net::Conn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override { return writer_->Write(data); }
  // Runs the closers (a packed downlink's flush) and then closes the raw connection; returns the
  // first error. Close itself closes at once, since it may not wait.
  Task<Error> Shutdown();

  void ReplaceWriter(common::net::ConnPtr writer, std::vector<Closer> closers) {
    writer_ = std::move(writer);
    closers_ = std::move(closers);
  }

 private:
  common::net::ConnPtr reader_;
  common::net::ConnPtr writer_;
  std::vector<Closer> closers_;
};

// The server's obfuscation stack over `raw` for table `t`: (the uplink decoder, the connection to
// use). `record` keeps every raw byte read for a fallback.
std::pair<std::shared_ptr<obfs::sudoku::Conn>, common::net::ConnPtr> BuildServerObfsConn(
    common::net::ConnPtr raw, const ProtocolConfig& cfg, const obfs::sudoku::TablePtr& t, bool record);

// The client's table: one of the candidates at random, with its hint when there are several.
struct ClientTablePick {
  obfs::sudoku::TablePtr table;
  std::optional<uint32_t> hint;
};
Result<ClientTablePick> PickClientTable(const ProtocolConfig& cfg);

int64_t NowSeconds();

// The client's obfuscation stack over `raw` for table `t`.
common::net::ConnPtr BuildClientObfsConn(common::net::ConnPtr raw, const ProtocolConfig& cfg,
                                         const obfs::sudoku::TablePtr& t);

Task<Result<std::shared_ptr<crypto::RecordConn>>> ClientHandshake(common::net::ConnPtr raw, const ProtocolConfig* cfg);
Task<Result<std::pair<std::shared_ptr<crypto::RecordConn>, HandshakeMeta>>> ServerHandshake(common::net::ConnPtr raw,
                                                                                           const ProtocolConfig* cfg);

}  // namespace ferrox::transport::sudoku
