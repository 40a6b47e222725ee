// The multiplexer session layer on both ends: a client session over a carrier (preamble, padding,
// flavour) whose streams each begin with a request, and the server loop that reads the preamble,
// runs the session and hands every stream to a handler with its request read.
#pragma once

#include <functional>

#include "transport/mux/brutal.hpp"
#include "transport/mux/preamble.hpp"
#include "transport/mux/session.hpp"
#include "transport/mux/stream_request.hpp"

namespace ferrox::transport::mux {

// The codec of a flavour with the settings the session layer uses on both ends.
Result<std::unique_ptr<Codec>> SessionLayerCodec(Protocol protocol, bool client = true);

// Starts a client session over `carrier` (a stream to kSessionDestination). The preamble goes
// out in front of the first flavour bytes.
Result<SessionPtr> StartClientSession(common::net::ConnPtr carrier, Protocol protocol, bool padding);

// Opens a logical stream: the request travels with the first write (or alone, before the first
// read when nothing was written), and the first read takes the server's status first, failing
// with "remote error: …" when the server refused.
Task<Result<common::net::ConnPtr>> OpenStream(Session& session, StreamRequest request);

// A UDP stream (the request's kStreamUDP) as datagrams, on either end: each datagram carries a
// length, and with kStreamPacketAddr also its address (destination from the client, source from
// the server); without it every datagram goes to (or comes from) the request's destination.
common::net::PacketConnPtr NewPacketStream(const StreamRequest& request, common::net::ConnPtr stream, bool server);

// Handles one stream. `stream` answers success in front of its first write; HandshakeFailure on
// it answers failure with the error's text instead and closes it.
using StreamHandler = std::function<Task<void>(StreamRequest request, common::net::ConnPtr stream)>;

// Serves a carrier whose client named kSessionDestination until its session ends. Returns the
// preamble's error for a refused session (closed without a reply) or the session's end. The
// fixed-rate exchange stream is answered here with `brutal`, never handed to `handler`.
Task<Error> ServeSessionLayer(common::net::ConnPtr carrier, bool require_padding, StreamHandler handler,
                              BrutalOptions brutal = {});

}  // namespace ferrox::transport::mux
