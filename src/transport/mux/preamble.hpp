// The multiplexer session layer's opening: the client names the flavour and whether padding is
// on in a short preamble (in front of its first flavour bytes; the server answers nothing), and
// with padding both directions frame their first 16 writes as records with random filler.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/net/wrapper_conn.hpp"

namespace ferrox::transport::mux {

enum class Protocol : uint8_t { kSmux = 0, kYamux = 1, kH2Mux = 2 };

// "smux", "yamux" or "h2mux"; the empty name selects h2mux. Other names fail with
// "unknown protocol: " and the name.
Result<Protocol> ProtocolFromName(std::string_view name);

// Appends the client's preamble: version 0 and the protocol without padding; version 1, the
// protocol, flag 1 and a random filler with padding.
void AppendPreamble(Protocol protocol, bool padding, std::vector<std::byte>& out);

struct Preamble {
  Protocol protocol = Protocol::kSmux;
  bool padding = false;
};
// Reads the client's preamble, and nothing beyond it. `require_padding` refuses a client without.
Task<Result<Preamble>> ReadPreamble(common::net::Conn& conn, bool require_padding);

// Records framed in each direction when padding is on; later writes and reads are raw.
inline constexpr int kPaddedRecords = 16;

// The session's carrier seen through the padding layer. `records` is kPaddedRecords with padding
// and 0 without; `prefix` (the client's preamble) goes in front of the first write. One reader
// and one writer at a time (the session's two tasks); partial records stay in the object.
class PaddingConn final : public common::net::WrapperConn {
 public:
  PaddingConn(common::net::ConnPtr inner, int records, std::vector<std::byte> prefix = {});

  Task<IoResult> Read(std::span<std::byte> buf) override;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  using Conn::Write;
  // Past its records (and the prefix), writing it is writing its carrier.
  bool WriterReplaceable() const override { return write_records_ == 0 && prefix_.empty(); }

 private:
  // Reads what the current record still holds: header, data (into `buf`), then its filler.
  Task<IoResult> ReadRecord(std::span<std::byte> buf);

  int read_records_;
  int write_records_;
  std::vector<std::byte> prefix_;
  std::array<std::byte, 4> header_{};
  size_t header_have_ = 0;
  size_t data_left_ = 0;
  size_t pad_left_ = 0;
  bool in_record_ = false;  // header read, data or filler still to come
  std::vector<std::byte> wbuf_;
};

}  // namespace ferrox::transport::mux
