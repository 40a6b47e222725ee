// ferrox-front: a small command-line front end. It listens on a loopback port, starts `core`
// with it, brings the engine up (initKelvo, setupConfig, startListener, startLog), prints every
// reply and push as a readable line, and stops the engine on Ctrl-C.
//
//   ferrox-front [--home DIR] [--core PATH]
//
// The home directory gets a default config.yaml when it has none.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

namespace {

namespace json = boost::json;

constexpr const char* kDefaultConfig = R"(# Written by ferrox-front because the home directory had no configuration.
mixed-port: 7890
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: info
ipv6: false
dns:
  enable: true
  listen: 127.0.0.1:1053
  nameserver:
    - system
rules:
  - MATCH,DIRECT
)";

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

std::string SelfDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  return std::filesystem::path(buf).parent_path().string();
}

bool SendLine(int fd, const std::string& line) {
  std::string out = line + "\n";
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string Action(const std::string& id, const std::string& method, const json::value& data) {
  return json::serialize(json::object{{"id", id}, {"method", method}, {"data", data}});
}

std::string Text(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }

// A JSON text inside a JSON string, decoded when it is one.
json::value Inner(const json::value& v) {
  if (!v.is_string()) return v;
  boost::system::error_code ec;
  json::value out = json::parse(v.as_string(), ec);
  return ec ? v : out;
}

void PrintPush(const json::object& msg) {
  const std::string type = msg.contains("type") ? Text(msg.at("type")) : "";
  const json::value data = msg.contains("data") ? msg.at("data") : json::value();
  if (type == "log" && data.is_object()) {
    const auto& o = data.as_object();
    std::printf("[log] %-7s %s\n", o.contains("LogLevel") ? Text(o.at("LogLevel")).c_str() : "",
                o.contains("Payload") ? Text(o.at("Payload")).c_str() : "");
  } else if (type == "request" && data.is_object()) {
    const auto& o = data.as_object();
    std::string dest, net, chain;
    if (auto* m = o.if_contains("metadata"); m && m->is_object()) {
      const auto& md = m->as_object();
      net = md.contains("network") ? Text(md.at("network")) : "";
      std::string host = md.contains("host") ? Text(md.at("host")) : "";
      if (host.empty() && md.contains("destinationIP")) host = Text(md.at("destinationIP"));
      dest = host + ":" + (md.contains("destinationPort") ? Text(md.at("destinationPort")) : "");
    }
    if (auto* c = o.if_contains("chains"); c && c->is_array()) {
      for (const auto& e : c->as_array()) chain += (chain.empty() ? "" : " <- ") + Text(e);
    }
    std::printf("[request] %s %s via %s (rule %s %s)\n", net.c_str(), dest.c_str(), chain.c_str(),
                o.contains("rule") ? Text(o.at("rule")).c_str() : "",
                o.contains("rulePayload") ? Text(o.at("rulePayload")).c_str() : "");
  } else if (type == "delay" && data.is_object()) {
    const auto& o = data.as_object();
    std::printf("[delay] %s %s: %s ms\n", Text(o.at("name")).c_str(), Text(o.at("url")).c_str(),
                Text(o.at("value")).c_str());
  } else if (type == "loaded") {
    std::printf("[loaded] provider %s\n", Text(data).c_str());
  } else {
    std::printf("[%s] %s\n", type.c_str(), json::serialize(data).c_str());
  }
}

void PrintLine(const std::string& line) {
  boost::system::error_code ec;
  json::value v = json::parse(line, ec);
  if (ec || !v.is_object()) {
    std::printf("[?] %s\n", line.c_str());
    return;
  }
  const auto& o = v.as_object();
  const std::string method = o.contains("method") ? Text(o.at("method")) : "";
  if (method == "message" && o.contains("data") && o.at("data").is_object()) {
    PrintPush(o.at("data").as_object());
  } else {
    const json::value data = o.contains("data") ? Inner(o.at("data")) : json::value();
    std::string shown = data.is_string() ? std::string(data.as_string()) : json::serialize(data);
    if (shown.empty()) shown = "ok";
    std::printf("[reply] %s (code %s): %s\n", method.c_str(), o.contains("code") ? Text(o.at("code")).c_str() : "0",
                shown.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string home, core = SelfDir() + "/core";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--home") home = argv[i + 1];
    else if (arg == "--core") core = argv[i + 1];
  }
  if (home.empty()) {
    const char* h = std::getenv("HOME");
    home = std::string(h ? h : ".") + "/.config/ferrox";
  }
  home = std::filesystem::absolute(home).string();
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  const std::string config = home + "/config.yaml";
  if (!std::filesystem::exists(config)) {
    std::ofstream(config) << kDefaultConfig;
    std::printf("wrote the default configuration to %s\n", config.c_str());
  }

  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 1) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  const std::string port = std::to_string(ntohs(addr.sin_port));

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGINT, SIG_IGN);  // Ctrl-C reaches the front end, which stops the engine itself
    ::execl(core.c_str(), core.c_str(), port.c_str(), static_cast<char*>(nullptr));
    std::perror("exec core");
    ::_exit(127);
  }
  std::printf("started %s (pid %d), front end on 127.0.0.1:%s, home %s\n", core.c_str(), child, port.c_str(),
              home.c_str());

  pollfd pl{lfd, POLLIN, 0};
  int rc = 0;
  while ((rc = ::poll(&pl, 1, 200)) == 0 && !g_stop) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      std::fprintf(stderr, "core ended before connecting\n");
      return 1;
    }
  }
  if (g_stop || rc < 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return 0;
  }
  int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(lfd);
  if (fd < 0) {
    std::perror("accept");
    return 1;
  }
  // Each action runs in a task of its own in the engine: the start-up steps go one at a time, the
  // next when the previous one has replied.
  const std::vector<std::string> steps = {
      Action("1", "initKelvo", json::value(json::serialize(json::object{{"home-dir", home}, {"version", 1}}))),
      Action("2", "setupConfig", json::value(json::serialize(json::object{{"selected-map", json::object{}}}))),
      Action("3", "startListener", nullptr),
      Action("4", "startLog", nullptr),
  };
  size_t next_step = 0;
  SendLine(fd, steps[next_step++]);

  std::string buf;
  bool stopping = false;
  for (;;) {
    if (g_stop && !stopping) {
      stopping = true;
      std::printf("stopping the engine\n");
      SendLine(fd, Action("bye", "shutdown", nullptr));
      // The engine ends when its connection closes.
      ::shutdown(fd, SHUT_WR);
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 200);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      const std::string line = buf.substr(0, nl);
      PrintLine(line);
      if (next_step < steps.size() && line.find("\"id\":\"" + std::to_string(next_step) + "\"") != std::string::npos) {
        SendLine(fd, steps[next_step++]);
      }
      buf.erase(0, nl + 1);
    }
  }
  ::close(fd);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::printf("core exited with status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}
