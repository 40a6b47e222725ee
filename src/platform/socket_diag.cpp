/*
 * Lists sockets through a netlink sock_diag dump and traces a socket to its process through /proc.
 * DumpSockets sends one request and collects reply messages until the kernel marks the end,
 * turning them into rows with RowOf. The inode of such a row is what FindSocketHolder looks for
 * among the descriptor links of the processes, and the pid it finds is what ExecutablePath takes.
 * Calls open and close their own descriptors and share no state.
 */
#include "platform/socket_diag.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace ferrox::platform {
namespace {

// Owns a descriptor and closes it on every return path; it cannot be copied, so the close happens
// once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class Dir {
 public:
  explicit Dir(DIR* d) : d_(d) {}
  ~Dir() {
    if (d_) ::closedir(d_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

Result<int> OpenDiagSocket() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Error::FromErrno(errno);
  // A dump normally completes at once; the bound only keeps a wedged kernel from holding a thread.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

SocketRow RowOf(const inet_diag_msg& m) {
  SocketRow row;
  // The message has 16-byte address fields for both families; an IPv4 address uses only the first
  // four bytes.
  auto address = [family = m.idiag_family](const __be32* raw) {
    if (family == AF_INET) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), raw, 4);
      return common::net::IPAddr::V4(b);
    }
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), raw, 16);
    return common::net::IPAddr::V6(b);
  };
  row.local = address(m.id.idiag_src);
  row.local_port = ntohs(m.id.idiag_sport);
  row.remote = address(m.id.idiag_dst);
  row.remote_port = ntohs(m.id.idiag_dport);
  row.state = m.idiag_state;
  row.uid = m.idiag_uid;
  row.inode = m.idiag_inode;
  return row;
}

// Accepts a name only when all of it is a number that fits an int: "123" passes, "self" and "12a"
// do not.
bool ParsePid(const char* name, int* pid) {
  const char* end = name + std::strlen(name);
  const auto [ptr, ec] = std::from_chars(name, end, *pid);
  return ec == std::errc() && ptr == end && end != name;
}

// Whether descriptor directory `fd_dir` (of one process) holds a link to `target`.
bool HoldsLink(int fd_dir, std::string_view target) {
  // fdopendir takes over the descriptor it gets and closedir closes it, so the scan uses a
  // duplicate and the caller keeps fd_dir.
  const int dfd = ::dup(fd_dir);
  if (dfd < 0) return false;
  Dir dir(::fdopendir(dfd));
  if (!dir.get()) {
    ::close(dfd);
    return false;
  }
  char buf[64];
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(fd_dir, e->d_name, buf, sizeof(buf));
    // readlinkat writes no terminator, so n bounds the text.
    if (n > 0 && std::string_view(buf, static_cast<size_t>(n)) == target) return true;
  }
  return false;
}

}  // namespace

Error ProbeSocketDiag() {
  auto fd = OpenDiagSocket();
  if (!fd) return fd.error();
  ::close(*fd);
  return {};
}

Result<std::vector<SocketRow>> DumpSockets(SocketProtocol protocol, SocketFamily family_kind, bool established_only) {
  const int family = family_kind == SocketFamily::kIPv4 ? AF_INET : AF_INET6;
  const int raw = TRY(OpenDiagSocket());
  Fd fd(raw);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = protocol == SocketProtocol::kTCP ? IPPROTO_TCP : IPPROTO_UDP;
  // One bit per state number: 1 << 1 = 2 selects established alone, and all bits set selects every
  // state.
  msg.req.idiag_states = established_only ? (1u << kTCPEstablished) : ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return Error::FromErrno(errno);
  }

  std::vector<SocketRow> rows;
  alignas(nlmsghdr) std::array<char, 32768> buf;
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      // An interrupting signal only restarts the wait; an expired receive timeout gives another
      // errno and fails the dump.
      if (errno == EINTR) continue;
      return Error::FromErrno(errno);
    }
    if (n == 0) return Error::New("sock_diag: unexpected end of dump");
    // The remainder stays signed, as NLMSG_NEXT needs, so that a bad length ends the walk; NLMSG_OK
    // compares it with the unsigned length field.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
#pragma GCC diagnostic pop
      // Only this message completes the dump, which may span several datagrams; a failure before
      // it discards the rows gathered so far.
      if (h->nlmsg_type == NLMSG_DONE) return rows;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The kernel sends negated errno values, so -2 becomes 2; zero or a positive value is
        // reported as EIO.
        return Error::FromErrno(err->error < 0 ? -err->error : EIO);
      }
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      rows.push_back(RowOf(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h))));
    }
  }
}

// Returns the first holder in /proc order; a socket shared across a fork may have others. Inode 0
// names no socket, so it skips the scan.
std::optional<int> FindSocketHolder(uint64_t inode) {
  if (inode == 0) return std::nullopt;
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  Dir proc(::opendir("/proc"));
  if (!proc.get()) return std::nullopt;
  while (const dirent* e = ::readdir(proc.get())) {
    int pid = 0;
    if (!ParsePid(e->d_name, &pid)) continue;
    const std::string path = std::string("/proc/") + e->d_name + "/fd";
    const int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) continue;  // gone, or not ours to inspect
    Fd fd_dir(dfd);
    if (HoldsLink(fd_dir.get(), target)) return pid;
  }
  return std::nullopt;
}

Result<std::string> ExecutablePath(int pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return Error::FromErrno(errno);
  // readlink returns the length and adds no terminator, so the buffer is cut to it.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace ferrox::platform
