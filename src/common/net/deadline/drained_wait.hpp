// The readiness wait of a caller that has just found its socket not ready (a read drained it, a
// write filled it), and the two registrations that go with it:
//
//   AsyncWaitDrained(socket, what, token, exclusive = false)   as socket.async_wait(what, token)
//   NoteReadDrained(socket)       before the first read wait, where nothing can be ready yet
//   WatchExclusively(acceptor)    one wake-up per ready listening socket among the threads
//
// The epoll reactor's form spares each wait its re-arm (drained_wait_epoll.hpp); the IOCP form is
// Asio's own wait (drained_wait_iocp.hpp). This header is the one place that chooses.
#pragma once

#ifdef _WIN32
#include "common/net/deadline/drained_wait_iocp.hpp"
#else
#include "common/net/deadline/drained_wait_epoll.hpp"
#endif
