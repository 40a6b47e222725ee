/*
 * Tests how the text of a request's remote address becomes a stored address, and which calls
 * CloseTransport makes on a transport. The address table uses a fresh object for each row, then
 * one object is reused to see what survives bad input. The closing order is read from a fake
 * transport that logs its calls.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "component/http/addr.hpp"
#include "component/http/transport.hpp"

namespace ferrox::component::http {
namespace {

using common::net::Addr;
using common::net::AddrPort;
using common::net::IPAddr;

TEST(NetAddr, FromRequest) {
  struct Case {
    const char* remote;
    Addr want;
  };
  // A mapped address is stored as plain IPv4, port 99999 does not fit in 16 bits and becomes 0
  // while the IP stays, and a host name leaves the IP empty but keeps its port.
  const Case cases[] = {
      {"[::ffff:192.0.2.1]:443", Addr::Tcp(AddrPort{IPAddr::V4(192, 0, 2, 1), 443})},
      {"[2001:db8::1]:8080", Addr::Tcp(AddrPort{IPAddr::Parse("2001:db8::1").value(), 8080})},
      {"10.0.0.1:99999", Addr::Tcp(AddrPort{IPAddr::V4(10, 0, 0, 1), 0})},
      {"host.example:80", Addr::Tcp(AddrPort{IPAddr(), 80})},
      {"", Addr()},
      {"10.0.0.1", Addr()},  // cannot be split: left as it was
  };
  for (const auto& c : cases) {
    NetAddr a;
    a.SetAddrFromRequest(c.remote, std::nullopt);
    EXPECT_EQ(a.RemoteAddr(), c.want) << c.remote;
    EXPECT_TRUE(a.LocalAddr().IsEmpty());
  }
  NetAddr a;
  Addr local = Addr::Tcp(AddrPort{IPAddr::V4(127, 0, 0, 1), 7890});
  a.SetAddrFromRequest("1.2.3.4:5", local);
  // Text that cannot be split, given without a local address, must leave both values of the
  // earlier call in place.
  a.SetAddrFromRequest("bad", std::nullopt);
  EXPECT_EQ(a.RemoteAddr(), Addr::Tcp(AddrPort{IPAddr::V4(1, 2, 3, 4), 5}));
  EXPECT_EQ(a.LocalAddr(), local);
}

class RecordingTransport : public Transport {
 public:
  explicit RecordingTransport(bool offers) : offers_(offers) {}
  bool CloseIdleConnections() override { return Record("idle"); }
  bool ForceClosePool() override { return Record("pool"); }
  bool Close() override { return Record("close"); }
  std::vector<std::string> calls;

 private:
  // Every override returns the same answer, so with true the test also shows that one successful
  // step does not end the sequence.
  bool Record(const char* what) {
    calls.push_back(what);
    return offers_;
  }
  bool offers_;
};

TEST(CloseTransport, StepsInOrder) {
  RecordingTransport t(true);
  CloseTransport(t);
  EXPECT_EQ(t.calls, (std::vector<std::string>{"idle", "pool", "close"}));
  Transport bare;  // offers nothing: nothing happens
  CloseTransport(bare);
}

}  // namespace
}  // namespace ferrox::component::http
