// The controller's servers as ReCreateServer starts and closes them: TCP, TLS with client
// certificates, the Unix socket and the "pipe" (a Unix socket here), each reached with curl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "constant/path.hpp"
#include "log/log.hpp"
#include "route_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/test_ca.hpp"

namespace ferrox::hub::route::testing::server_test {
namespace {

namespace fs = std::filesystem;
using ferrox::testing::LogCapture;
using ferrox::testing::WaitFor;

// Compared byte for byte with the reply, so the closing newline counts.
constexpr std::string_view kVersion = "{\"zuna\":true,\"version\":\"1.10.0\"}\n";

class ServerTest : public ::testing::Test {
 protected:
  // The home directory is process-wide state, so it is saved here and moved to a temporary one.
  // Relative socket paths then land there, and a path outside it can be refused.
  void SetUp() override {
    saved_home_ = constant::path().HomeDir();
    constant::path().SetHomeDir(home_.Path());
    // The start messages are info records: print them whatever an earlier test left.
    saved_level_ = log::Level();
    log::SetLevel(log::LogLevel::kInfo);
  }
  void TearDown() override {
    // An empty config closes the servers of all four kinds. The wait that follows must end before
    // the home directory is put back and home_ is destroyed, because the socket files live in it.
    ReCreateServer({});
    EXPECT_TRUE(WaitFor([] {
      for (auto k : {ServerKind::kTCP, ServerKind::kTLS, ServerKind::kUnix, ServerKind::kPipe}) {
        // A closed server shows either an empty address or the text "<nil>", so both count as
        // down.
        if (!ServerAddr(k).String().empty() && ServerAddr(k).String() != "<nil>") return false;
      }
      return true;
    }));
    constant::path().SetHomeDir(saved_home_);
    log::SetLevel(saved_level_);
  }

  // Static, so that the captureless lambdas given to WaitFor can call it.
  static bool Running(ServerKind k) {
    std::string a = ServerAddr(k).String();
    return !a.empty() && a != "<nil>";
  }
  // Reads the address afresh at each call, since a restart on port 0 changes it. Call it once
  // Running is true, or the URL has no usable host.
  static std::string Url(ServerKind k, std::string_view scheme = "http") {
    return std::string(scheme) + "://" + ServerAddr(k).String();
  }

  ferrox::test::TempDir home_;
  std::string saved_home_;
  log::LogLevel saved_level_ = log::LogLevel::kInfo;
};

TEST_F(ServerTest, EachKindStartsAndTheNextCallClosesIt) {
  LogCapture logs;
  Config cfg;
  // Port 0 lets the system pick a free port. The real one is read back through ServerAddr.
  cfg.Addr = "127.0.0.1:0";
  cfg.UnixAddr = "run/ctl/api.sock";  // relative: under the home directory, parents created
  cfg.PipeAddr = home_.Path() + "/pipe.sock";
  cfg.Secret = "s3cret";
  ReCreateServer(cfg);
  // Wait for all three before reading the log: the message checks below look once and do not
  // retry.
  ASSERT_TRUE(WaitFor([] { return Running(ServerKind::kTCP) && Running(ServerKind::kUnix) && Running(ServerKind::kPipe); }));
  // Kept as a string, because after the second ReCreateServer Url gives the new address and the
  // old one could not be tried.
  const std::string tcp = Url(ServerKind::kTCP);
  const std::string unix_path = home_.Path() + "/run/ctl/api.sock";
  const std::string pipe_path = cfg.PipeAddr;
  EXPECT_NE(logs.Text().find("RESTful API listening at: " + ServerAddr(ServerKind::kTCP).String()), std::string::npos);
  // The message is expected to name the absolute path, although the config gave a relative one.
  EXPECT_NE(logs.Text().find("RESTful API unix listening at: " + unix_path), std::string::npos);
  EXPECT_NE(logs.Text().find("RESTful API pipe listening at: " + pipe_path), std::string::npos);

  // Over TCP the secret is required: without the bearer header the answer is 401, with it the
  // version.
  EXPECT_EQ(Curl({tcp + "/version"}).status, 401);
  EXPECT_EQ(Curl({"-H", "Authorization: Bearer s3cret", tcp + "/version"}).body, kVersion);
  // Whoever can open the sockets needs no secret; only the owner can (mode 0600).
  for (const auto& path : {unix_path, pipe_path}) {
    SCOPED_TRACE(path);
    CurlReply r = Curl({"--unix-socket", path, "http://localhost/version"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kVersion);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type bits, leaving the permission bits to compare with 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // Only the TCP server stays; the others close (their files go with them).
  Config tcp_only;
  tcp_only.Addr = "127.0.0.1:0";
  ReCreateServer(tcp_only);
  // Running alone would also hold for the old TCP server, so the changed URL is what shows that
  // the new one is up.
  ASSERT_TRUE(WaitFor([&] { return Running(ServerKind::kTCP) && Url(ServerKind::kTCP) != tcp && !Running(ServerKind::kUnix) && !Running(ServerKind::kPipe); }));
  EXPECT_NE(Curl({tcp + "/version"}).exit, 0);  // the old listener is closed too
  EXPECT_EQ(Curl({Url(ServerKind::kTCP) + "/version"}).status, 200);
  EXPECT_FALSE(fs::exists(unix_path));
  // This message is waited for, as it may be logged after the address is already gone.
  EXPECT_TRUE(WaitFor([&] { return logs.Text().find("External controller unix serve error: http: Server closed") != std::string::npos; }));
}

TEST_F(ServerTest, SocketPathOutsideSafePathsIsRefusedAndLeftAlone) {
  LogCapture logs;
  ferrox::test::TempDir elsewhere;
  // A plain file stands where the socket should go. Code that cleared the path before binding
  // would destroy it, which the content check at the end would show.
  const std::string victim = elsewhere.Write("precious.txt", "keep me");
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.UnixAddr = victim;
  cfg.PipeAddr = victim;
  ReCreateServer(cfg);
  // TCP is part of the condition: two refused socket paths must not keep the third server from
  // starting.
  ASSERT_TRUE(WaitFor([&] {
    std::string t = logs.Text();
    return t.find("External controller unix listen error: ") != std::string::npos &&
           t.find("External controller pipe listen error: ") != std::string::npos && Running(ServerKind::kTCP);
  }));
  EXPECT_NE(logs.Text().find("path is not subpath of home directory"), std::string::npos);
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me");
  EXPECT_FALSE(Running(ServerKind::kUnix));
  EXPECT_FALSE(Running(ServerKind::kPipe));
}

TEST_F(ServerTest, TlsClientCertificates) {
  ferrox::test::TestCA ca;
  auto server = ca.IssueLeaf();
  auto client = ca.IssueLeaf({.common_name = "client"});
  // Curl takes the client certificate and key as file paths, while the server config below takes
  // PEM text directly.
  const std::string client_cert = home_.Write("client.pem", ca.ChainPem(client));
  const std::string client_key = home_.Write("client.key", client.key_pem);
  struct Case {
    std::string name;
    std::string auth_type;
    std::string auth_cert;
    // True where a client without a certificate must be turned away.
    bool needs_cert;
  };
  const std::vector<Case> cases = {
      {"unknown type, no CA: nothing asked", "bogus", "", false},
      {"unknown type with a CA: required and verified", "bogus", ca.Root().cert_pem, true},
      {"require-and-verify", "require-and-verify", ca.Root().cert_pem, true},
      {"request", "request", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.TLSAddr = "127.0.0.1:0";
    cfg.Certificate = ca.ChainPem(server);
    cfg.PrivateKey = server.key_pem;
    cfg.ClientAuthType = c.auth_type;
    cfg.ClientAuthCert = c.auth_cert;
    // Close the previous case's server and wait for it. Otherwise the later wait could be met by
    // that server, and the requests would test the wrong client authentication settings.
    ReCreateServer({});
    ASSERT_TRUE(WaitFor([] { return !Running(ServerKind::kTLS); }));
    ReCreateServer(cfg);
    ASSERT_TRUE(WaitFor([] { return Running(ServerKind::kTLS); }));
    const std::string url = Url(ServerKind::kTLS, "https") + "/version";
    // The -k option skips the check of the server's certificate, whose test CA curl does not know.
    // Client authentication is unaffected by it.
    CurlReply bare = Curl({"-k", url});
    CurlReply with_cert = Curl({"-k", "--cert", client_cert, "--key", client_key, url});
    EXPECT_EQ(with_cert.status, 200);
    EXPECT_EQ(with_cert.body, kVersion);
    if (c.needs_cert) {
      // The refusal happens in TLS, before any HTTP answer, so curl's exit code is checked and not
      // a status.
      EXPECT_NE(bare.exit, 0);
    } else {
      EXPECT_EQ(bare.status, 200);
    }
  }
}

}  // namespace
}  // namespace ferrox::hub::route::testing::server_test
