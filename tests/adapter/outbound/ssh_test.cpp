// The SSH adapter through sshd and dropbear, each started in a mount namespace of its own whose
// password files carry a test user: direct-tcpip to nginx byte-exact, password and key
// authentication, the host-key pin, and a new connection after the server ended the old one.
#include "adapter/outbound/ssh.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "adapter/peers.hpp"
#include "common/net/read_full.hpp"
#include "support/adapter_dial.hpp"
#include "support/log_capture.hpp"
#include "support/stream_echo.hpp"

namespace ferrox::adapter::outbound {
namespace {

using test::Dest;
using test::Dial;

constexpr const char* kUser = "fxssh";
constexpr const char* kPass = "s3cret-pw";

std::string Run(const std::string& cmd) {
  auto r = test::Shell(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
  return r.out;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first line of a public key file (type, base64, comment).
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// A test user (uid 0, home in the peer's directory) in bind-mounted copies of the password files,
// a client key pair with a passphrase, and the server started by `server_cmd` inside the namespace.
struct SshPeer : test::Peer {
  std::string home;
  std::string client_key;  // path of the encrypted private key
  std::string host_key;    // the server's public key line
};

std::unique_ptr<SshPeer> Prepare() {
  auto peer = std::make_unique<SshPeer>();
  peer->port = test::FreePort();
  const std::string dir = peer->dir.Path();
  peer->home = dir + "/home";
  mkdir(peer->home.c_str(), 0700);
  mkdir((peer->home + "/.ssh").c_str(), 0700);
  std::string hash = Run(fmt::format("openssl passwd -6 '{}'", kPass));
  hash = hash.substr(0, hash.find('\n'));
  peer->dir.Write("passwd", ReadText("/etc/passwd") + fmt::format("{}:x:0:0::{}:/bin/sh\n", kUser, peer->home));
  peer->dir.Write("shadow", ReadText("/etc/shadow") + fmt::format("{}:{}:19000:0:99999:7:::\n", kUser, hash));
  chmod((dir + "/passwd").c_str(), 0644);
  chmod((dir + "/shadow").c_str(), 0640);
  peer->client_key = dir + "/id_client";
  Run(fmt::format("ssh-keygen -q -t ed25519 -N 'key-pass' -C client -f {}", peer->client_key));
  std::string pub = ReadText(peer->client_key + ".pub");
  std::ofstream(peer->home + "/.ssh/authorized_keys") << pub;
  chmod((peer->home + "/.ssh/authorized_keys").c_str(), 0600);
  return peer;
}

std::string Namespaced(const SshPeer& peer, const std::string& exec) {
  const std::string dir = peer.dir.Path();
  return fmt::format(
      "mount --bind {0}/passwd /etc/passwd && mount --bind {0}/shadow /etc/shadow && "
      "mount -t tmpfs none /run && mkdir -p /run/sshd && exec {1}",
      dir, exec);
}

std::unique_ptr<SshPeer> StartSshd() {
  auto peer = Prepare();
  const std::string dir = peer->dir.Path();
  Run(fmt::format("ssh-keygen -q -t ed25519 -N '' -C sshd-host -f {}/host_ed25519", dir));
  peer->host_key = FirstLine(ReadText(dir + "/host_ed25519.pub"));
  std::string conf = peer->dir.Write(
      "sshd_config", fmt::format("Port {}\nListenAddress 127.0.0.1\nHostKey {}/host_ed25519\nPidFile {}/sshd.pid\n"
                                 "AuthorizedKeysFile {}/.ssh/authorized_keys\nStrictModes no\nUsePAM no\n"
                                 "PasswordAuthentication yes\nPubkeyAuthentication yes\nPermitRootLogin yes\n"
                                 "KbdInteractiveAuthentication no\nAllowTcpForwarding yes\n",
                                 peer->port, dir, dir, peer->home));
  peer->process = std::make_unique<test::PeerProcess>(std::vector<std::string>{
      "unshare", "--mount", "sh", "-c", Namespaced(*peer, fmt::format("/usr/sbin/sshd -D -e -f {}", conf))});
  if (!peer->process->WaitForPort(peer->port)) {
    ADD_FAILURE() << "sshd did not start: " << peer->process->Output();
    peer->port = 0;
  }
  return peer;
}

std::unique_ptr<SshPeer> StartDropbear() {
  auto peer = Prepare();
  const std::string dir = peer->dir.Path();
  std::string out = Run(fmt::format("dropbearkey -t ed25519 -f {}/dropbear_host", dir));
  auto at = out.find("ssh-ed25519 ");
  peer->host_key = at == std::string::npos ? "" : FirstLine(out.substr(at));
  peer->process = std::make_unique<test::PeerProcess>(std::vector<std::string>{
      "unshare", "--mount", "sh", "-c",
      Namespaced(*peer, fmt::format("dropbear -F -E -R -r {}/dropbear_host -p 127.0.0.1:{} -P {}/db.pid", dir,
                                    peer->port, dir))});
  if (!peer->process->WaitForPort(peer->port)) {
    ADD_FAILURE() << "dropbear did not start: " << peer->process->Output();
    peer->port = 0;
  }
  return peer;
}

SshOption Option(const SshPeer& peer) {
  SshOption o;
  o.Name = "ssh";
  o.Server = "127.0.0.1";
  o.Port = peer.port;
  o.UserName = kUser;
  o.HostKey = {peer.host_key};
  return o;
}

// GET of `path` over HTTP/1.0 through `conn`: everything the server sent until it closed.
Task<std::string> Fetch(constant::ConnPtr conn, std::string path) {
  std::string req = fmt::format("GET {} HTTP/1.0\r\nHost: t\r\n\r\n", path);
  IoResult w = co_await conn->Write(std::as_bytes(std::span(req)));
  EXPECT_FALSE(w.err) << w.err.Message();
  std::string got;
  std::vector<std::byte> buf(16384);
  for (;;) {
    IoResult r = co_await conn->Read(buf);
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) break;
  }
  conn->Close();
  co_return got;
}

std::string Body(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

class SshAdapterPeers : public ::testing::TestWithParam<const char*> {};

TEST_P(SshAdapterPeers, ForwardsToNginxWithPasswordAndKeyAndChecksThePin) {
  const std::string server = GetParam();
  FERROX_REQUIRE_PROGRAM(server == "sshd" ? "sshd" : "dropbear");
  FERROX_REQUIRE_PROGRAM("nginx");
  FERROX_REQUIRE_PROGRAM("unshare");
  auto peer = server == "sshd" ? StartSshd() : StartDropbear();
  ASSERT_TRUE(peer->Ok());
  ASSERT_FALSE(peer->host_key.empty());

  test::TempDir www;
  const auto blob = test::RandomPayload(1 << 20, 50);
  std::ofstream(www.Path() + "/blob", std::ios::binary)
      .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
  chmod(www.Path().c_str(), 0755);
  chmod((www.Path() + "/blob").c_str(), 0644);
  auto nginx = test::StartNginx(fmt::format("location / {{ root {}; }}", www.Path()));
  ASSERT_TRUE(nginx->Ok());
  const std::string want(reinterpret_cast<const char*>(blob.data()), blob.size());
  auto target = [&] { return Dest(fmt::format("127.0.0.1:{}", nginx->port)); };
  testing::CoRunner run;

  struct Case {
    const char* name;
    bool password, key;
  };
  for (const Case& c : {Case{"password", true, false}, Case{"key", false, true}, Case{"key then password", true, true}}) {
    SCOPED_TRACE(c.name);
    SshOption o = Option(*peer);
    if (c.password) o.Password = kPass;
    if (c.key) {
      o.PrivateKey = ReadText(peer->client_key);
      o.PrivateKeyPassphrase = "key-pass";
    }
    auto adapter = test::Made(NewSsh(o));
    ASSERT_TRUE(adapter);
    // Two streams share one SSH connection; each is byte-exact.
    for (int i = 0; i < 2; ++i) {
      auto conn = run.Run(Dial(adapter, target()));
      ASSERT_TRUE(conn) << conn.error().Message() << "\n" << peer->process->Output();
      EXPECT_EQ((*conn)->Chains(), constant::Chain{"ssh"});
      std::string body = Body(run.Run(Fetch(*conn, "/blob")));
      EXPECT_EQ(body.size(), want.size());
      EXPECT_TRUE(body == want);
    }
    // Closing the adapter ends the shared connection: the next dial connects anew.
    auto echo = test::NewEchoServer();
    auto conn = run.Run(Dial(adapter, Dest(fmt::format("127.0.0.1:{}", echo->Port()))));
    ASSERT_TRUE(conn) << conn.error().Message();
    run.Run(test::ExpectEcho(*conn, 7));
    EXPECT_FALSE(adapter->Close());
    auto again = run.Run(Dial(adapter, target()));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_TRUE(Body(run.Run(Fetch(*again, "/blob"))) == want);
  }

  SshOption wrong_pass = Option(*peer);
  wrong_pass.Password = "not-it";
  auto refused = run.Run(Dial(test::Made(NewSsh(wrong_pass)), target()));
  EXPECT_FALSE(refused);

  // A pin that is not the server's key refuses the server, and so does an empty pin list.
  const std::string host_b64 = [&] {
    auto from = peer->host_key.find(' ') + 1;
    return peer->host_key.substr(from, peer->host_key.find(' ', from) - from);
  }();
  for (std::vector<std::string> pins : {std::vector<std::string>{FirstLine(ReadText(peer->client_key + ".pub"))},
                                        std::vector<std::string>{}}) {
    SshOption o = Option(*peer);
    o.Password = kPass;
    o.HostKey = pins;
    auto dial = run.Run(Dial(test::Made(NewSsh(o)), target()));
    ASSERT_FALSE(dial);
    EXPECT_EQ(dial.error().Message(), "host key mismatch, server send :ssh-ed25519 " + host_b64);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, SshAdapterPeers, ::testing::Values("sshd", "dropbear"));

// Forwards every connection to 127.0.0.1:`to` until Cut ends all of them at once, as a network or
// a server that drops its connections would.
class CuttableForwarder {
 public:
  explicit CuttableForwarder(uint16_t to)
      : server_([this, to](int fd) {
          int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in sa{};
          sa.sin_family = AF_INET;
          sa.sin_port = htons(to);
          sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (connect(up, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            close(up);
            return;
          }
          {
            std::lock_guard lock(mu_);
            ++connections;
            live_.push_back(fd);
            live_.push_back(up);
          }
          pollfd fds[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
          char buf[16384];
          for (bool open = true; open;) {
            if (poll(fds, 2, 100) < 0) break;
            for (int i = 0; i < 2 && open; ++i) {
              if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
              ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
              open = n > 0 && test::SendAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
            }
          }
          std::lock_guard lock(mu_);
          std::erase(live_, fd);
          std::erase(live_, up);
          close(up);
        }) {}
  uint16_t Port() const { return server_.Port(); }
  void Cut() {
    std::lock_guard lock(mu_);
    for (int fd : live_) shutdown(fd, SHUT_RDWR);
  }
  size_t Live() {
    std::lock_guard lock(mu_);
    return live_.size();
  }
  std::atomic<int> connections{0};

 private:
  std::mutex mu_;
  std::vector<int> live_;
  test::TcpServer server_;
};

TEST(SshAdapterSshd, ConnectsAnewAfterTheConnectionDropped) {
  FERROX_REQUIRE_PROGRAM("sshd");
  FERROX_REQUIRE_PROGRAM("unshare");
  auto peer = StartSshd();
  ASSERT_TRUE(peer->Ok());
  CuttableForwarder fwd(peer->port);
  auto echo = test::NewEchoServer();
  testing::CoRunner run;
  SshOption o = Option(*peer);
  o.Port = fwd.Port();
  o.Password = kPass;
  auto adapter = test::Made(NewSsh(o));
  ASSERT_TRUE(adapter);
  auto target = Dest(fmt::format("127.0.0.1:{}", echo->Port()));

  auto conn = run.Run(Dial(adapter, target));
  ASSERT_TRUE(conn) << conn.error().Message();
  run.Run(test::ExpectEcho(*conn, 1, {}, 1000));
  fwd.Cut();
  // The adapter learns of the end from its session; a dial in between may still meet the old one.
  ASSERT_TRUE(testing::WaitFor([&] {
    auto again = run.Run(Dial(adapter, target));
    if (!again) return false;
    run.Run(test::ExpectEcho(*again, 2, {}, 1000));
    return true;
  }));
  EXPECT_EQ(fwd.connections.load(), 2);
  EXPECT_FALSE(adapter->Close());
  // Closing the adapter ends its connection to the server too.
  EXPECT_TRUE(run.Run(testing::Eventually([&] { return fwd.Live() == 0; }, std::chrono::seconds(10)))) << fwd.Live();
  fwd.Cut();  // the forwarder's threads end with their connections
}

TEST(SshAdapter, ConstructionRefusesBadKeysAndUnsafePaths) {
  struct Case {
    const char* name;
    std::string key;
    std::vector<std::string> pins;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"host key not base64", "", {"ssh-ed25519 !!!! c"}, "parse host key :"},
      {"host key without key", "", {"ssh-ed25519"}, "parse host key :"},
      {"key path outside home", "/etc/ferrox-no-such-key", {}, "path is not subpath of home directory or SAFE_PATHS: "},
      {"key text that does not parse", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SshOption o;
    o.Name = "ssh";
    o.Server = "127.0.0.1";
    o.Port = 22;
    o.UserName = "u";
    o.PrivateKey = c.key;
    o.HostKey = c.pins;
    auto made = NewSsh(o);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message().rfind(c.error_prefix, 0), 0u) << made.error().Message();
  }

  SshOption o;
  o.Name = "ssh";
  o.Server = "::1";
  o.Port = 2222;
  o.UserName = "u";
  auto made = NewSsh(o);
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->Addr(), "[::1]:2222");
  EXPECT_FALSE((*made)->SupportUDP());
  EXPECT_EQ((*made)->Type(), constant::AdapterType::kSsh);
  testing::CoRunner run;
  auto udp = run.Run(test::Listen(*made, Dest("127.0.0.1:53", constant::NetWork::kUDP)));
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().Message(), "no support");
  EXPECT_TRUE((*made)->ClientVersion().starts_with("SSH-2.0-OpenSSH_7.") ||
              (*made)->ClientVersion().starts_with("SSH-2.0-OpenSSH_8."));
}

}  // namespace
}  // namespace ferrox::adapter::outbound
