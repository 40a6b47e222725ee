// The SOCKS4/4a server handshake against scripted clients.
#include <gtest/gtest.h>

#include "support/bytes_conn.hpp"
#include "support/co_run.hpp"
#include "transport/socks4/socks4.hpp"
#include "transport/socks_test_util.hpp"

namespace ferrox::transport::socks4 {
namespace {

using testing::Hex;
using testing::ToHex;

TEST(Socks4Server, Handshakes) {
  struct Case {
    std::string name;
    std::string input;  // hex, or raw bytes appended after it
    // False passes no authenticator, so any user id is accepted.
    bool with_auth;
    std::string written;  // hex
    std::string err;
    std::string target;
    std::string user;
  };
  const std::string hex_example = "65 78 61 6d 70 6c 65 2e 63 6f 6d";  // example.com
  const std::string long_field(256, 'x');
  const std::vector<Case> cases = {
      {"4a name", "04 01 00 50 00 00 00 01 75 00" + hex_example + "00", false, "00 5a 00 50 00 00 00 01", "",
       "example.com:80", "u"},
      {"0.0.0.0 reads no name", "04 01 01 bb 00 00 00 00 00", false, "00 5a 01 bb 00 00 00 00", "", "0.0.0.0:443",
       ""},
      {"4a with an empty name", "04 01 00 50 00 00 00 05 00 00", false, "00 5a 00 50 00 00 00 05", "",
       "0.0.0.5:80", ""},
      {"plain address", "04 01 00 16 0a 00 00 01 00", false, "00 5a 00 16 0a 00 00 01", "", "10.0.0.1:22", ""},
      {"bind", "04 02 00 50 0a 00 00 01 00", false, "", "command not supported", "", ""},
      {"version 5", "05 01 00 50 0a 00 00 01 00", false, "", "version code mismatched", "", ""},
      {"known user", "04 01 00 50 0a 00 00 01 75 00", true, "00 5a 00 50 0a 00 00 01", "", "10.0.0.1:80", "u"},
      {"unknown user", "04 01 00 50 0a 00 00 01 76 00", true, "00 5d 00 50 0a 00 00 01",
       "request rejected because the client program and identd report different user-ids", "10.0.0.1:80", "v"},
      {"user id without end", "04 01 00 50 0a 00 00 01 75", false, "", "EOF", "", "u"},
  };
  testing::CoRunner run;
  // SOCKS4 carries no password, so the known user is listed with an empty one.
  testing::MapAuth auth(std::map<std::string, std::string>{{"u", ""}});
  for (const auto& c : cases) {
    testing::BytesConn conn(run.executor(), Hex(c.input));
    ServerResult r = run.Run(ServerHandshake(conn, c.with_auth ? &auth : nullptr));
    EXPECT_EQ(ToHex(conn.Written()), ToHex(Hex(c.written))) << c.name;
    EXPECT_EQ(r.err ? r.err.Message() : "", c.err) << c.name;
    // A default destination means that none was reached and is compared as "".
    EXPECT_EQ(r.target == common::net::Destination{} ? "" : r.target.String(), c.target) << c.name;
    // The user id is checked on failures too: "u" is reported even when the input ends before its
    // 00.
    EXPECT_EQ(r.user, c.user) << c.name;
  }

  // A user id or a name past 255 bytes is answered 91 and refused; nothing further is read.
  for (const std::string& input : {Hex("04 01 00 50 0a 00 00 01") + long_field + std::string(1, '\0'),
                                   Hex("04 01 00 50 00 00 00 01 00") + long_field + std::string(1, '\0')}) {
    testing::BytesConn conn(run.executor(), input);
    ServerResult r = run.Run(ServerHandshake(conn, nullptr));
    // 5b is 91. The six bytes from offset 2 are the request's port and address, sent back
    // unchanged.
    EXPECT_EQ(ToHex(conn.Written()), ToHex(Hex("00 5b") + input.substr(2, 6)));
    EXPECT_TRUE(r.err.Is(ErrFieldTooLong()));
    // Reading stops at the limit, before the closing 00 is reached.
    EXPECT_LT(conn.Consumed(), input.size());
  }
  // 255 bytes still fit.
  testing::BytesConn conn(run.executor(), Hex("04 01 00 50 0a 00 00 01") + std::string(255, 'x') + std::string(1, '\0'));
  // The limit is inclusive: 255 bytes pass, 256 were refused above.
  EXPECT_FALSE(run.Run(ServerHandshake(conn, nullptr)).err);
}

}  // namespace
}  // namespace ferrox::transport::socks4
