// Whether the peer of a connected socket has gone, asked without reading from it.
#pragma once

namespace ferrox::helper::service::http {

// True once the peer of socket `fd` has shut its side down or reset the connection. Never waits
// and never takes bytes from the socket. Each system has its own form (peer_gone.cpp,
// peer_gone_windows.cpp).
bool PeerGone(int fd);

}  // namespace ferrox::helper::service::http
