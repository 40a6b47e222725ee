// What the client and the server of both versions share on one QUIC connection: sending one UDP
// packet of an association (a datagram, fragments of one, or a unidirectional stream), sending a
// command on a stream of its own, and reading a unidirectional stream whole.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "transport/quic/endpoint.hpp"
#include "transport/tuic/protocol.hpp"

namespace ferrox::transport::tuic {

enum class RelayMode : uint8_t { kQuic = 0, kNative = 1 };

struct AssocWriter {
  quic::ConnectionPtr conn;
  uint8_t version = kVersion5;
  uint32_t assoc_id = 0;
  RelayMode mode = RelayMode::kNative;
  size_t max_relay_packet = 1252;
};

// Sends `payload` to (client) or from (server) `addr`. Version 5 fragments what does not fit;
// version 4 refuses it with the datagram-too-large error.
Task<Error> SendUdp(const AssocWriter& w, std::span<const std::byte> payload, const common::net::Addr& addr);
// Opens a unidirectional stream, writes `bytes` and finishes it.
Task<Error> SendOnUniStream(const quic::ConnectionPtr& conn, std::span<const std::byte> bytes);
// Everything a unidirectional stream carries, up to `limit` bytes.
Task<Result<std::vector<std::byte>>> ReadWhole(common::net::Conn& stream, size_t limit);
// Whether `s` is a stream the peer opened for sending only.
bool IsUniStream(const common::net::Conn& s);

}  // namespace ferrox::transport::tuic

namespace ferrox::transport::tuic {

// Reads the head and the address of a Connect from the front of a stream.
Task<Result<std::pair<Head, Address>>> ReadConnect(common::net::Conn& stream);

}  // namespace ferrox::transport::tuic
