/*
 * Packs a query, sends it and reads one reply on the same connection, then accepts the reply only
 * when its id matches the query's. The stream and datagram paths differ only in the length prefix
 * and in how the reply is read.
 */
#include "dns/exchange.hpp"

#include <array>
#include <vector>

#include "common/net/read_full.hpp"

namespace ferrox::dns {

namespace dm = component::dnsmsg;

const Error& ErrIdMismatch() {
  static const Error e = Error::Sentinel("dns: id mismatch");
  return e;
}

Task<Result<dm::Message>> ExchangeConn(common::net::Conn& conn, const dm::Message& query, bool stream,
                                       Duration timeout) {
  auto packed = query.Pack();
  if (!packed) co_return packed.error();
  std::vector<uint8_t>& wire = *packed;
  if (stream) {
    if (wire.size() > 0xffff) co_return Error::New("dns: message too large");
    const uint16_t n = uint16_t(wire.size());
    // The length goes first, high byte first: a 300-byte query (0x012c) is preceded by 01 2c.
    wire.insert(wire.begin(), {uint8_t(n >> 8), uint8_t(n & 0xff)});
  }
  // One deadline covers the write and the reads together; it is not renewed between them.
  conn.SetDeadline(common::net::DeadlineAfter(timeout));
  IoResult w = co_await conn.Write(std::as_bytes(std::span(wire)));
  if (w.err) co_return w.err;

  std::vector<uint8_t> reply;
  if (stream) {
    std::array<std::byte, 2> len{};
    IoResult r = co_await common::net::ReadFull(conn, len);
    if (r.err) co_return r.err;
    reply.resize((size_t(len[0]) << 8) | size_t(len[1]));
    r = co_await common::net::ReadFull(conn, std::as_writable_bytes(std::span(reply)));
    if (r.err) co_return r.err;
  } else {
    reply.resize(kUdpMessageSize);
    IoResult r = co_await conn.Read(std::as_writable_bytes(std::span(reply)));
    // An error that comes with data does not discard the datagram; parsing decides.
    if (r.err && r.n == 0) co_return r.err;
    reply.resize(r.n);
  }
  auto msg = dm::Message::Parse(reply);
  if (!msg) co_return msg.error();
  if (msg->header.id != query.header.id) co_return ErrIdMismatch();
  co_return std::move(*msg);
}

}  // namespace ferrox::dns
