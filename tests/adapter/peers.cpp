/*
 * Provides the servers that proxy tests connect to, some as threads of the test process and some
 * as real proxy programs. TcpServer runs the in-process ones: it accepts connections, and the echo
 * and scripted servers supply the function that serves a socket. The external starters that use
 * Launch first pick a port, then write any configuration into the peer's directory, then start the
 * program and wait for the port. A failed start there sets the port back to zero, which Ok()
 * reports; nginx is run by its own Nginx object instead.
 */
#include "peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ferrox::test {

namespace {

// Waits up to 100 ms for `fd` to become readable.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // poll gives 0 on a timeout and -1 on an error; both count as not readable, and the accept loop
  // simply asks again.
  return poll(&p, 1, 100) > 0;
}

// The output of a shell command, without its trailing newline.
std::string Capture(const std::string& cmd) {
  // The hashes read this way go into the middle of colon-separated password lines, which a newline
  // left at the end would break in two.
  std::string out = Shell(cmd).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Needs peer->port set and the program's files written beforehand. The peer comes back non-null
// even when the start failed, so callers check Ok() and not the pointer.
template <typename P = Peer>
std::unique_ptr<P> Launch(std::unique_ptr<P> peer, std::vector<std::string> argv, const char* name) {
  peer->process = std::make_unique<PeerProcess>(std::move(argv));
  if (!peer->process->WaitForPort(peer->port)) {
    ADD_FAILURE() << name << " did not start: " << peer->process->Output();
    peer->port = 0;
  }
  return peer;
}

}  // namespace

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
    // write to a closed peer into an error return, where SIGPIPE would end the test process.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Takes one byte at a time so that nothing after the delimiter leaves the socket: ScriptedProxy
// echoes those bytes later in its own loop.
std::string ReadUntil(int fd, std::string_view delim) {
  std::string got;
  char c;
  while (got.find(delim) == std::string::npos && recv(fd, &c, 1, 0) == 1) got.push_back(c);
  return got;
}

TcpServer::TcpServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
  fd_ = BindLoopback(SOCK_STREAM, port_);
  if (fd_ < 0 || listen(fd_, 64) != 0) {
    ADD_FAILURE() << "test server cannot listen";
    return;
  }
  accept_ = std::thread([this] {
    while (!stop_) {
      // Polling with a time limit brings the loop back to stop_ about every 100 ms; a blocking
      // accept could hold up the join in the destructor until another client came.
      if (!Readable(fd_)) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      // The worker owns c and closes it, so serve_ must not. Connections run at the same time, so
      // state that serve_ shares between them needs a lock of its own.
      workers_.emplace_back([this, c] {
        serve_(c);
        close(c);
      });
    }
  });
}

TcpServer::~TcpServer() {
  stop_ = true;
  // The accept thread has to end before fd_ is closed, since it still polls that descriptor. After
  // this join no new worker can be added.
  if (accept_.joinable()) accept_.join();
  if (fd_ >= 0) close(fd_);
  std::lock_guard lock(mu_);
  // Waits for the serve functions to return, so clients must have closed their connections by now
  // or an echo worker keeps this blocked.
  for (auto& t : workers_) t.join();
}

std::unique_ptr<TcpServer> NewEchoServer() {
  return std::make_unique<TcpServer>([](int fd) {
    char buf[4096];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0 || !SendAll(fd, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  });
}

ScriptedProxy::ScriptedProxy(std::string response) {
  server = std::make_unique<TcpServer>([this, response = std::move(response)](int fd) {
    std::string head = ReadUntil(fd, "\r\n\r\n");
    {
      // The head is stored before the response goes out, so a client that has read the response
      // finds its own request in LastRequest(), unless a later connection has replaced it.
      std::lock_guard lock(mu);
      last_request = head;
    }
    if (!SendAll(fd, response)) return;
    char buf[4096];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0 || !SendAll(fd, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  });
}

std::string ScriptedProxy::LastRequest() {
  std::lock_guard lock(mu);
  return last_request;
}

std::unique_ptr<Peer> StartTinyproxy() {
  auto peer = std::make_unique<Peer>();
  peer->port = FreePort();
  // No ConnectPort lines: CONNECT to every port.
  std::string conf = peer->dir.Write("tinyproxy.conf", fmt::format("Port {}\nListen 127.0.0.1\nTimeout 30\n"
                                                                    "MaxClients 20\nAllow 127.0.0.1\nLogLevel Info\n",
                                                                    peer->port));
  return Launch(std::move(peer), {"tinyproxy", "-d", "-c", conf}, "tinyproxy");
}

std::unique_ptr<Peer> StartSquid(const std::string& user, const std::string& pass) {
  auto peer = std::make_unique<Peer>();
  peer->port = FreePort();
  // squid's workers and its helper run as the "proxy" user: the directory must be theirs to use.
  chmod(peer->dir.Path().c_str(), 0777);
  std::string hash = Capture(fmt::format("openssl passwd -apr1 '{}'", pass));
  std::string passwd = peer->dir.Write("passwd", fmt::format("{}:{}\n", user, hash));
  chmod(passwd.c_str(), 0644);
  const std::string& d = peer->dir.Path();
  // squid applies the first http_access rule that matches, so the allow for authenticated users
  // must stand before "deny all". A shutdown_lifetime of 0 keeps squid from waiting for open
  // clients when it is stopped.
  std::string conf = peer->dir.Write(
      "squid.conf",
      fmt::format("http_port 127.0.0.1:{port}\n"
                  "visible_hostname ferrox-test\n"
                  "dns_nameservers 127.0.0.1\n"
                  "auth_param basic program /usr/lib/squid/basic_ncsa_auth {passwd}\n"
                  "auth_param basic children 1\n"
                  "auth_param basic realm ferrox\n"
                  "acl authed proxy_auth REQUIRED\n"
                  "http_access allow authed\n"
                  "http_access deny all\n"
                  "cache deny all\n"
                  "cache_mem 8 MB\n"
                  "access_log none\n"
                  "cache_log {dir}/cache.log\n"
                  "pid_filename {dir}/squid.pid\n"
                  "coredump_dir {dir}\n"
                  "shutdown_lifetime 0 seconds\n",
                  fmt::arg("port", peer->port), fmt::arg("passwd", passwd), fmt::arg("dir", d)));
  chmod(conf.c_str(), 0644);
  return Launch(std::move(peer), {"squid", "-N", "-f", conf}, "squid");
}

std::unique_ptr<Peer> StartStunnel(uint16_t backend, const std::string& cert_pem, const std::string& key_pem) {
  auto peer = std::make_unique<Peer>();
  peer->port = FreePort();
  std::string cert = peer->dir.Write("cert.pem", cert_pem);
  std::string key = peer->dir.Write("key.pem", key_pem);
  std::string conf = peer->dir.Write(
      "stunnel.conf", fmt::format("foreground = yes\npid =\ndebug = 4\n[proxy]\naccept = 127.0.0.1:{}\n"
                                  "connect = 127.0.0.1:{}\ncert = {}\nkey = {}\n",
                                  peer->port, backend, cert, key));
  return Launch(std::move(peer), {"stunnel4", conf}, "stunnel4");
}

std::unique_ptr<Peer> StartDanted(const std::string& user, const std::string& pass) {
  auto peer = std::make_unique<Peer>();
  peer->port = FreePort();
  std::string hash = Capture(fmt::format("openssl passwd -6 '{}'", pass));
  // Copies of the machine's files with the test user added; the originals are never touched.
  auto read_file = [](const char* path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The x in the password field sends the check to the shadow file, where the entry written below
  // holds the hash.
  std::string passwd = peer->dir.Write(
      "passwd", read_file("/etc/passwd") + fmt::format("{}:x:64999:64999::/nonexistent:/usr/sbin/nologin\n", user));
  std::string shadow =
      peer->dir.Write("shadow", read_file("/etc/shadow") + fmt::format("{}:{}:19000:0:99999:7:::\n", user, hash));
  chmod(passwd.c_str(), 0644);
  chmod(shadow.c_str(), 0640);
  // Doubled braces are fmt's escape for danted's own. The first socks rule admits requests from
  // loopback clients; UDP replies travel the other way and need the udpreply rule.
  std::string conf = peer->dir.Write(
      "danted.conf",
      fmt::format("logoutput: stderr\n"
                  "internal: 127.0.0.1 port = {}\n"
                  "external: 127.0.0.1\n"
                  "socksmethod: username\n"
                  "clientmethod: none\n"
                  "user.privileged: root\n"
                  "user.unprivileged: nobody\n"
                  "client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n"
                  "socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate }}\n"
                  "socks pass {{ from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }}\n",
                  peer->port));
  // The bind mounts are made inside the namespace that unshare creates, so the rest of the machine
  // keeps its own files. && stops at the first failed step, and exec puts danted in the shell's
  // place, so the process being managed is danted itself.
  std::string script = fmt::format("mount --bind {} /etc/passwd && mount --bind {} /etc/shadow && exec danted -f {} -p {}/sockd.pid",
                                   passwd, shadow, conf, peer->dir.Path());
  return Launch(std::move(peer), {"unshare", "--mount", "sh", "-c", script}, "danted");
}

std::unique_ptr<Peer> StartMicrosocks(const std::string& user, const std::string& pass) {
  auto peer = std::make_unique<Peer>();
  peer->port = FreePort();
  // The port is read before the peer moves: argument order is unspecified.
  std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(peer->port),
                                   "-u", user, "-P", pass};
  return Launch(std::move(peer), std::move(argv), "microsocks");
}

std::unique_ptr<NginxPeer> StartNginx(const std::string& locations) {
  auto peer = std::make_unique<NginxPeer>();
  peer->port = peer->server.NewPort();
  peer->second_port = peer->server.NewPort();
  // locations is passed as an argument and not as part of the format string, so the braces of its
  // blocks need no doubling.
  peer->server.Start(fmt::format(" server {{ listen 127.0.0.1:{p1}; {loc} }}\n"
                                 " server {{ listen 127.0.0.1:{p2}; keepalive_timeout 0; {loc} }}\n",
                                 fmt::arg("p1", peer->port), fmt::arg("p2", peer->second_port),
                                 fmt::arg("loc", locations)));
  return peer;
}

}  // namespace ferrox::test
