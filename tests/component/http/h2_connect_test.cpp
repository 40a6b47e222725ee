// CONNECT on HTTP/2, plain and extended (RFC 8441): python3-h2 drives the requests by hand against
// our server (the setting that announces the extended form, the :protocol it carries, the tunnel's
// bytes both ways; the library's own header checks are off, as it knows no plain CONNECT), and our
// client sends both forms to our server.
#include <fstream>

#include <gtest/gtest.h>

#include "common/net/tcp_listener.hpp"
#include "component/http/h2_connector.hpp"
#include "component/http/server.hpp"
#include "fixture.hpp"
#include "support/carrier_echo.hpp"
#include "support/co_run.hpp"
#include "support/h2_front.hpp"
#include "support/peer_process.hpp"
#include "support/test_ca.hpp"

namespace ferrox::component::http {
namespace {

// A cleartext server whose CONNECT streams answer 200 with the protocol they asked for in a field,
// then echo the tunnel's bytes.
class ConnectServer {
 public:
  // The flag only switches the announced setting. Both forms of CONNECT are routed the same way,
  // so a test with it off still gets its plain tunnel.
  ConnectServer(Executor ex, bool extended) {
    ServerOptions o;
    o.extended_connect = extended;
    // Chosen by method alone: a CONNECT goes to the stream handler below, any other request to the
    // plain handler that answers 404.
    o.stream_route = [](const Request& r) { return r.method == "CONNECT"; };
    o.stream_handler = [](Request r, std::shared_ptr<StreamResponder> responder) -> Task<void> {
      Response head;
      // A dash stands in for a missing protocol, so the client can tell a plain CONNECT and its
      // printed line keeps the same number of words.
      head.headers.Add("x-protocol", r.protocol.empty() ? "-" : r.protocol);
      // Plain CONNECT has no path and gives "target.test:443"; the extended one gives "proxy.test
      // /masque?h=a".
      head.headers.Add("x-target", r.authority + (r.target.empty() ? "" : " " + r.target));
      responder->Respond(head);
      co_await test::EchoHalfClosing(responder->Body());
    };
    server_ = Server::New([](Request) -> Task<Response> { co_return TextResponse(404, ""); }, std::move(o));
    // Port 0 lets the system pick a free port, which Port() reads back.
    listener_ = *common::net::TcpListener::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
    ferrox::testing::Spawn(ex, server_->Serve(listener_));
  }
  // Both tests declare their IoThread before this object, so it is destroyed first and closes the
  // server while the executor still exists.
  ~ConnectServer() { server_->Close(); }
  uint16_t Port() const { return listener_->LocalEndpoint().port(); }

 private:
  ServerPtr server_;
  std::shared_ptr<common::net::TcpListener> listener_;
};

// Takes the port and "1" or "0" for the extended form. It waits for the server's SETTINGS before
// any request, since an extended CONNECT may be sent only once the setting has been seen. pump
// reads `events` as a global on each call, so rebinding it to a new list starts each request with
// no old events. Client streams have odd numbers, hence "ping 1" and then "ping 3". Every print is
// flushed, as Python would otherwise hold the lines back when writing to a pipe.
constexpr std::string_view kH2Client = R"(import socket, sys
import h2.connection, h2.config, h2.events, h2.settings
port, extended = int(sys.argv[1]), sys.argv[2] == "1"
s = socket.create_connection(("127.0.0.1", port), timeout=10)
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8",
                                                           validate_outbound_headers=False))
c.initiate_connection()
s.sendall(c.data_to_send())
def pump(until):
    while not until():
        data = s.recv(65536)
        if not data:
            raise SystemExit("connection ended")
        for e in c.receive_data(data):
            events.append(e)
        s.sendall(c.data_to_send())
events = []
pump(lambda: any(isinstance(e, h2.events.RemoteSettingsChanged) for e in events))
print("setting", c.remote_settings.get(h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL, 0), flush=True)
requests = [[(":method", "CONNECT"), (":authority", "target.test:443")]]
if extended:
    requests.append([(":method", "CONNECT"), (":protocol", "connect-udp"), (":scheme", "https"),
                     (":path", "/masque?h=a"), (":authority", "proxy.test")])
for headers in requests:
    sid = c.get_next_available_stream_id()
    c.send_headers(sid, headers)
    c.send_data(sid, b"ping " + str(sid).encode(), end_stream=True)
    s.sendall(c.data_to_send())
    events = []
    pump(lambda: any(isinstance(e, h2.events.StreamEnded) and e.stream_id == sid for e in events))
    head = next(e for e in events if isinstance(e, h2.events.ResponseReceived))
    fields = dict(head.headers)
    body = b"".join(e.data for e in events if isinstance(e, h2.events.DataReceived))
    for e in events:
        if isinstance(e, h2.events.DataReceived):
            c.acknowledge_received_data(e.flow_controlled_length, sid)
    print("stream", fields[":status"], fields["x-protocol"], fields["x-target"], body.decode(), flush=True)
print("done", flush=True)
)";

TEST(H2Connect, PythonH2DrivesPlainAndExtendedConnect) {
  FERROX_REQUIRE_PROGRAM("/usr/bin/python3");
  // The import runs in a python3 of its own, whose exit status tells whether the module is there
  // before a server is started.
  FERROX_REQUIRE_PEER(test::Shell("/usr/bin/python3 -c 'import h2' 2>/dev/null").status == 0, "python3-h2");
  test::TempDir dir;
  const std::string script = dir.Write("client.py", std::string(kH2Client));
  for (bool extended : {true, false}) {
    ferrox::testing::http::IoThread io;
    ConnectServer server(io.executor(), extended);
    test::PeerProcess py({"/usr/bin/python3", script, std::to_string(server.Port()), extended ? "1" : "0"});
    EXPECT_EQ(py.WaitForLine("setting"), extended ? "setting 1" : "setting 0");
    EXPECT_EQ(py.WaitForLine("stream"), "stream 200 - target.test:443 ping 1") << py.Output();
    if (extended) {
      // The longer prefix picks out the second answer, as "stream" alone also fits the line for
      // stream 1.
      EXPECT_EQ(py.WaitForLine("stream 200 connect-udp"), "stream 200 connect-udp proxy.test /masque?h=a ping 3")
          << py.Output();
    }
    // Printed only after every request has ended, so a script that quit halfway shows up here.
    EXPECT_EQ(py.WaitForLine("done"), "done") << py.Output();
  }
}

TEST(H2Connect, OurClientSendsBothForms) {
  ferrox::testing::http::IoThread io;
  ConnectServer server(io.executor(), true);
  H2Connector connector(test::LoopbackDial(server.Port()), nullptr, "");
  struct Case {
    std::string protocol;
    // Protocol, a space, then x-target: "connect-ip" and "proxy.test /ip" make "connect-ip
    // proxy.test /ip".
    std::string want;
  } cases[] = {{"", "- target.test:443"}, {"connect-ip", "connect-ip proxy.test /ip"}};
  for (const auto& c : cases) {
    // The closure is a temporary that dies with this statement, so the coroutine, which uses its
    // captures, must be finished when Await returns.
    io.Await([&]() -> Task<bool> {
      auto session = co_await connector.Session(nullptr);
      // EXPECT and an explicit co_return, because gtest's ASSERT macros use a plain return, which
      // a coroutine does not allow.
      EXPECT_TRUE(session);
      if (!session) co_return false;
      Request request;
      request.method = "CONNECT";
      request.protocol = c.protocol;
      auto channel = co_await (*session)->OpenStream(
          request, "https", c.protocol.empty() ? "target.test:443" : "proxy.test", c.protocol.empty() ? "" : "/ip");
      EXPECT_TRUE(channel);
      if (!channel) co_return false;
      auto head = co_await (*channel)->ResponseHead();
      EXPECT_TRUE(head);
      if (head) {
        EXPECT_EQ(head->status, 200u);
        EXPECT_EQ(std::string(head->headers.Get("x-protocol").value_or("")) + " " +
                      std::string(head->headers.Get("x-target").value_or("")),
                  c.want);
      }
      // 300000 bytes exceed HTTP/2's default window of 65535.
      co_await test::ExpectHalfClosingEcho(*channel, 5, 300000);
      co_return true;
    }());
  }
  connector.Close();
}

}  // namespace
}  // namespace ferrox::component::http
