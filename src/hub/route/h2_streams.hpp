// The controller's streams on HTTP/2 connections (a TLS client that agreed on "h2", or a cleartext
// client by prior knowledge): the live-stream routes answer as a response body that flows as it is
// written, and a WebSocket comes by extended CONNECT (RFC 8441: ":protocol" websocket, answered
// 200, the stream's data then carrying the frames). HTTP/1.1 connections are untouched.
#pragma once

#include "component/http/server.hpp"
#include "hub/route/router.hpp"

namespace ferrox::hub::route {

// The paths whose answers stream (traffic, memory, logs, connections).
bool IsStreamPath(std::string_view target);

// Adds to `options` the HTTP/2 stream route for `router`: extended CONNECT announced, and the
// GET requests for the stream paths and WebSocket requests served as streams by the router.
void ServeStreamsOverH2(const RouterPtr& router, http::ServerOptions& options);

}  // namespace ferrox::hub::route
