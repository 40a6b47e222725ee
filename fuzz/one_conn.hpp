// The shape shared by fuzz targets whose input is what a client sends on one connection: the
// bytes go down an in-memory pipe, the client side reads whatever comes back (so the server's
// writes never wait on it) and closes after sending. The server must end, bounded, once the client
// has gone; a server that hangs aborts the run.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/task.hpp"
#include "common/net/deadline/pipe.hpp"

namespace ferrox::fuzz {

using ServeConn = std::function<Task<void>(common::net::ConnPtr)>;

inline Task<void> ServeAndMark(ServeConn serve, common::net::ConnPtr conn, bool* served) {
  co_await serve(std::move(conn));
  *served = true;
}

inline Task<void> Drain(common::net::ConnPtr conn) {
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto r = co_await conn->Read(buf);
    if (r.err) break;
  }
}

inline Task<void> SendAndClose(common::net::ConnPtr conn, std::span<const std::byte> data) {
  co_await conn->Write(data);
  conn->Close();
}

inline void RunOneConn(const uint8_t* data, size_t size, ServeConn serve) {
  asio::io_context io;
  auto [client, server_end] = common::net::deadline::Pipe(io.get_executor());
  bool served = false;
  asio::co_spawn(io, ServeAndMark(std::move(serve), server_end, &served), asio::detached);
  asio::co_spawn(io, Drain(client), asio::detached);
  asio::co_spawn(io, SendAndClose(client, std::span(reinterpret_cast<const std::byte*>(data), size)),
                 asio::detached);
  // Deadline timers the server armed would keep run() busy until they fire: run until the server
  // has finished with the connection (bounded), then drop whatever is left.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!served && std::chrono::steady_clock::now() < end) io.run_one_for(std::chrono::milliseconds(50));
  if (!served) std::abort();
  client->Close();
  io.poll();
}

}  // namespace ferrox::fuzz
