// Temporary: handlers being built.
#include "hub/route/handlers.hpp"
#include "hub/route/stream.hpp"
#include "hub/route/server.hpp"

namespace ferrox::hub::route {

Task<void> Traffic(RouteRequest&, ResponseWriter& w) { NoContent(w); co_return; }
Task<void> Memory(RouteRequest&, ResponseWriter& w) { NoContent(w); co_return; }
Task<void> GetLogs(RouteRequest&, ResponseWriter& w) { NoContent(w); co_return; }
RouterPtr DebugRouter() { return Router::New(); }
HandlerFunc UIFiles(std::string) { return [](RouteRequest&, ResponseWriter& w) -> Task<void> { NoContent(w); co_return; }; }
Task<void> DohHandler(RouteRequest&, ResponseWriter& w) { NoContent(w); co_return; }
RouterPtr CacheRouter() { return Router::New(); }
RouterPtr DnsRouter() { return Router::New(); }
void ReCreateServer(Config) {}

bool IsWebSocketRequest(const RouteRequest& r) { return r.Header("Upgrade") == "websocket"; }
Task<Result<common::net::ConnPtr>> WsUpgrade(RouteRequest&, ResponseWriter&) { co_return Error::New("not yet"); }
Task<Error> WsWriteServerMessage(common::net::Conn&, uint8_t, std::string_view) { co_return Error::New("not yet"); }
JsonStream::JsonStream(ResponseWriter& w, common::net::ConnPtr ws) : w_(w), ws_(std::move(ws)) {}
JsonStream::~JsonStream() = default;
Task<std::unique_ptr<JsonStream>> JsonStream::Start(RouteRequest&, ResponseWriter& w) {
  // No WebSocket is attached to a stream made here: the connection handed over is null, and
  // messages from Send go to the response writer `w`.
  co_return std::make_unique<JsonStream>(w, nullptr);
}
// Sends one message as the text followed by a newline, so a reader can cut the stream at line
// breaks. This holds only while `json` has no raw newline of its own. Sending {"up":1} and then
// {"up":2} gives two lines.
Task<Error> JsonStream::Send(std::string_view json) {
  (void)w_.Write(json);
  (void)w_.Write("\n");
  // The flush pushes each message out at once instead of leaving it to wait for later ones. Its
  // error is the only one the caller sees, since the results of both writes are dropped.
  co_return co_await w_.Flush();
}

}  // namespace ferrox::hub::route
