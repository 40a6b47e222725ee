// Session resumption and 0-RTT where every handshake runs on our own TLS engine, which does
// neither: no tickets are kept or sealed, and a dial is never early.
#include "transport/quic/endpoint_detail.hpp"

namespace ferrox::transport::quic {

Result<void> Server::InitTickets() { return {}; }

void Connection::UseTicketParams() { early_attempted_ = false; }

Result<void> Connection::InitServerTickets(const ServerOptions&) { return {}; }

void Connection::OnHandshakeCompleted() { completed_ = true; }

int Callbacks::EarlyDataRejected(ngtcp2_conn*, void*) { return 0; }

}  // namespace ferrox::transport::quic
