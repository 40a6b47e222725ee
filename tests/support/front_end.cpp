/*
 * Runs the core binary as a child process and speaks to it as the listening end of a loopback TCP
 * connection, one JSON object per line. One thread splits what the socket delivers into lines_,
 * another gathers the child's stdout and stderr in output_; both work under mu_ and wake waiters
 * through cv_. The waiting calls search the stored lines, so an answer that came early is still
 * found, and mark it in taken_ so that it is handed out once. Accept has to succeed before
 * requests are sent, since it sets the socket and starts its reader.
 */
#include "support/front_end.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace ferrox::test {

// The socket listens before the fork, so the child can connect at once and its connection queues
// until Accept.
FrontEnd::FrontEnd(std::optional<std::vector<std::string>> args) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 1);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // Port 0 was bound, so the kernel's choice has to be read back.
  port_ = ntohs(addr.sin_port);

  std::vector<std::string> argv = {std::string(FERROX_BINARY_DIR) + "/core"};
  // Given arguments replace the port argument rather than follow it.
  if (args) argv.insert(argv.end(), args->begin(), args->end());
  else argv.push_back(std::to_string(port_));
  int out[2];
  // The copies dup2 makes lack the close-on-exec flag, so only descriptors 1 and 2 of this pipe
  // survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // With the parent's write end closed, the reader meets end of file once no process holds the
  // pipe for writing.
  out_fd_ = out[0];
  out_reader_ = std::thread([this] { OutputLoop(); });
}

FrontEnd::~FrontEnd() {
  // A set status_ means the child was already reaped and its pid may belong to another process.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  // Shutdown wakes a reader blocked in recv; descriptors are closed only after the joins, so no
  // thread reads a reused number.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (out_reader_.joinable()) out_reader_.join();
  if (fd_ >= 0) ::close(fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool FrontEnd::Accept(std::chrono::milliseconds limit) {
  pollfd p{listen_fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd_ < 0) return false;
  reader_ = std::thread([this] { ReadLoop(); });
  return true;
}

void FrontEnd::ReadLoop() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    std::lock_guard lock(mu_);
    // A read may end mid-line or hold several lines: "a\nb" stores "a" and keeps "b" for the next
    // read. taken_ grows in step with lines_, as they share indexes.
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      lines_.push_back(buf.substr(0, nl));
      taken_.push_back(false);
      buf.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
}

void FrontEnd::OutputLoop() {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    output_.append(chunk, static_cast<size_t>(n));
  }
  std::lock_guard lock(mu_);
  output_done_ = true;
  cv_.notify_all();
}

void FrontEnd::SendRaw(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that would end the test
    // process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void FrontEnd::Act(const std::string& id, const std::string& method, const boost::json::value& data) {
  boost::json::object o{{"id", id}, {"method", method}, {"data", data}};
  SendRaw(boost::json::serialize(o) + "\n");
}

std::optional<std::string> FrontEnd::WaitReplyLine(const std::string& id, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  cv_.wait_for(lock, limit, [&] {
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (taken_[i]) continue;
      boost::system::error_code ec;
      auto v = boost::json::parse(lines_[i], ec);
      if (ec || !v.is_object()) continue;
      auto* got = v.as_object().if_contains("id");
      auto* method = v.as_object().if_contains("method");
      // A push has the method "message" and is left for WaitPush, even if its id matches.
      if (got && got->is_string() && got->as_string() == id && method && method->as_string() != "message") {
        taken_[i] = true;
        found = lines_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<boost::json::object> FrontEnd::WaitReply(const std::string& id, std::chrono::milliseconds limit) {
  auto line = WaitReplyLine(id, limit);
  if (!line) return std::nullopt;
  return boost::json::parse(*line).as_object();
}

std::optional<boost::json::object> FrontEnd::Call(const std::string& id, const std::string& method,
                                                  const boost::json::value& data, std::chrono::milliseconds limit) {
  Act(id, method, data);
  return WaitReply(id, limit);
}

boost::json::value FrontEnd::Data(const std::string& id, const std::string& method,
                                  const boost::json::value& data) {
  auto r = Call(id, method, data);
  // On a timeout the string "no reply" stands in, so comparisons with an expected value fail.
  return r ? (*r)["data"] : boost::json::value("no reply");
}

// Returns the name of the first step that failed, or an empty string. The home directory travels
// as JSON text inside a string, not as a nested object.
std::string FrontEnd::Start(const std::string& home_dir) {
  const boost::json::value home(boost::json::serialize(boost::json::object{{"home-dir", home_dir}}));
  if (Data("1", "initKelvo", home) != true) return "initKelvo";
  if (Data("2", "setupConfig", "{}") != "") return "setupConfig";
  if (Data("3", "startListener") != true) return "startListener";
  return "";
}

// An empty `match` accepts any push of the type; rejected ones stay available to later calls.
// `match` runs with mu_ held, so it must not call methods that lock it.
std::optional<boost::json::value> FrontEnd::WaitPush(const std::string& type,
                                                     const std::function<bool(const boost::json::value&)>& match,
                                                     std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::optional<boost::json::value> found;
  cv_.wait_for(lock, limit, [&] {
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (taken_[i]) continue;
      boost::system::error_code ec;
      auto v = boost::json::parse(lines_[i], ec);
      if (ec || !v.is_object() || v.as_object()["method"] != "message") continue;
      auto& msg = v.as_object()["data"];
      if (!msg.is_object() || msg.as_object()["type"] != type.c_str()) continue;
      if (match && !match(msg.as_object()["data"])) continue;
      taken_[i] = true;
      found = msg.as_object()["data"];
      return true;
    }
    return false;
  });
  return found;
}

std::vector<std::string> FrontEnd::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

// Ends only the sending direction; the reader still collects what the child sends.
void FrontEnd::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

std::optional<int> FrontEnd::WaitExit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // A signal death maps to 128 plus its number, so SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      std::unique_lock lock(mu_);
      // Output may still sit in the pipe after the exit, so this waits for its end, within the
      // same deadline.
      cv_.wait_until(lock, deadline, [this] { return output_done_; });
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::string FrontEnd::Output() {
  std::lock_guard lock(mu_);
  return output_;
}

}  // namespace ferrox::test
