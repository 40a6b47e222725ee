/*
 * Dresses the start of a stream as something else and strips the same disguise from the peer's
 * side. PickObfs turns a plugin name into a shared plugin object, which wraps connections for the
 * client or the server role. The HTTP and random-head wrappers alter only the opening of each
 * direction; once the heads are exchanged, bytes pass through unchanged. Progress is kept in the
 * wrapper, not in the plugin, so one plugin can serve many connections.
 */
#include "transport/ssr/obfs/obfs.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/text.hpp"
#include "common/frame/aead.hpp"
#include "common/net/read_full.hpp"
#include "common/net/wrapper_conn.hpp"
#include "common/utils/fastrand.hpp"
#include "base/process_clock.hpp"

namespace ferrox::transport::ssr::obfs {
namespace {

namespace net = common::net;
using tools::Bytes;

// Buffer size for the read that takes in the peer's head.
constexpr size_t kFirstRead = 32768;

// Gives 0 to bound - 1, so Uniform(65) lies in 0..64. A bound of 0 gives 0 instead of dividing by
// zero.
size_t Uniform(size_t bound) { return bound == 0 ? 0 : common::utils::FastRand64() % bound; }

void Append(Bytes& out, std::string_view s) {
  out.insert(out.end(), reinterpret_cast<const std::byte*>(s.data()), reinterpret_cast<const std::byte*>(s.data() + s.size()));
}
void AppendRandom(Bytes& out, size_t n) {
  // The old size is noted before growing, so only the new tail is filled. The span is made after
  // the resize, which may move the storage.
  const size_t at = out.size();
  out.resize(at + n);
  if (n > 0) common::frame::RandomBytes(std::span(out).subspan(at));
}

// Chrome-based identities; one is picked per request.
constexpr std::string_view kUserAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/65.0.3325.162 Safari/537.36",
    "Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/63.0.3239.132 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/58.0.3029.110 Safari/537.36",
    "Mozilla/5.0 (Linux; Android 8.0.0; SM-G950F) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/67.0.3396.87 Mobile Safari/537.36",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/70.0.3538.77 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_13_6) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/69.0.3497.100 Safari/537.36",
};

// Hands out bytes kept from a first read before reading on.
class HeldConn : public net::WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  // Held bytes go out before the network is touched again; ReadPast runs only once they are used
  // up, so a Hold made there overwrites nothing unread.
  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (held_at_ < held_.size()) co_return IoResult{TakeHeld(buf), {}};
    co_return co_await ReadPast(buf);
  }

 protected:
  // A small buffer drains the held bytes over several calls: 100 held bytes and a 40-byte buffer
  // give 40, 40 and 20.
  size_t TakeHeld(std::span<std::byte> buf) {
    const size_t n = std::min(buf.size(), held_.size() - held_at_);
    std::memcpy(buf.data(), held_.data() + held_at_, n);
    held_at_ += n;
    return n;
  }
  void Hold(std::span<const std::byte> b) {
    held_.assign(b.begin(), b.end());
    held_at_ = 0;
  }
  // The read once the held bytes are gone.
  virtual Task<IoResult> ReadPast(std::span<std::byte> buf) { return WrapperConn::Read(buf); }

 private:
  Bytes held_;
  size_t held_at_ = 0;
};

// ---- http_simple, http_post

class HttpObfs final : public Obfs {
 public:
  HttpObfs(Base base, bool post) : base_(std::move(base)), post_(post) {}
  net::ConnPtr StreamConn(net::ConnPtr conn) override;
  net::ConnPtr ServerConn(net::ConnPtr conn) override;

  // Builds the request head and hides the given bytes in its path as %xx escapes, so 0x4f becomes
  // "%4f". Param, when set, replaces Host: the part before '#' is a comma-separated host list, of
  // which one is picked per request, and the part after it is a block of custom headers.
  Bytes Request(std::span<const std::byte> head) const {
    std::string hosts = base_.Host, custom;
    if (!base_.Param.empty()) {
      const auto hash = base_.Param.find('#');
      // Without a '#', find gives npos and substr takes the whole text as hosts.
      hosts = base_.Param.substr(0, hash);
      if (hash != std::string::npos) {
        // Two spellings of a line break are accepted: a real newline and a backslash followed by
        // n. Real newlines must be replaced first; in the other order, the CRLFs just inserted
        // would be matched again and become "\r\r\n".
        custom = ReplaceAll(ReplaceAll(base_.Param.substr(hash + 1), "\n", "\r\n"), "\\n", "\r\n");
      }
    }
    const auto list = Split(hosts, ',');
    // A view into hosts, which therefore has to live until the head is built.
    const std::string_view host = list[Uniform(list.size())];
    Bytes out;
    Append(out, post_ ? "POST /" : "GET /");
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::byte b : head) {
      const char e[3] = {'%', kHex[uint8_t(b) >> 4], kHex[uint8_t(b) & 15]};
      Append(out, {e, 3});
    }
    Append(out, " HTTP/1.1\r\nHost: ");
    Append(out, host);
    // 80 is the default HTTP port and is left out of the Host header.
    if (base_.Port != 80) Append(out, ":" + std::to_string(base_.Port));
    Append(out, "\r\n");
    // Custom headers take the place of all the standard ones below, including the content type of
    // a POST.
    if (!custom.empty()) {
      Append(out, custom);
      Append(out, "\r\n\r\n");
      return out;
    }
    Append(out, "User-Agent: ");
    Append(out, kUserAgents[Uniform(std::size(kUserAgents))]);
    Append(out,
           "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\nAccept-Language: "
           "en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n");
    if (post_) {
      static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
      Append(out, "Content-Type: multipart/form-data; boundary=");
      // The boundary is for show only: the stream follows the head as raw bytes, not as multipart
      // sections.
      for (int i = 0; i < 32; ++i) out.push_back(std::byte(kChars[Uniform(kChars.size())]));
      Append(out, "\r\n");
    }
    Append(out, "DNT: 1\r\nConnection: keep-alive\r\n\r\n");
    return out;
  }
  size_t IVSize() const { return size_t(base_.IVSize); }

 private:
  static std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text. As "\r\n" itself contains "\n", resuming at the
    // same place would match it again without end.
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
  }
  const Base base_;
  const bool post_;
};

// Finds the end of a head ("\r\n\r\n") in `b`; npos when absent.
size_t HeadEnd(std::span<const std::byte> b) {
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  const size_t at = s.find("\r\n\r\n");
  // The 4 skips the blank-line marker, so the result is the index of the first byte after the
  // head.
  return at == std::string_view::npos ? at : at + 4;
}

// The two directions are independent: sent_head_ covers the first write and got_head_ the first
// read. A client writes a request and expects a reply, a server the reverse.
class HttpConn final : public HeldConn {
 public:
  HttpConn(net::ConnPtr conn, std::shared_ptr<const HttpObfs> obfs, bool server)
      : HeldConn(std::move(conn)), obfs_(std::move(obfs)), server_(server) {}

  using WrapperConn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override {
    if (sent_head_) co_return co_await WrapperConn::Write(data);
    Bytes out;
    if (server_) {
      Append(out, "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Encoding: gzip\r\nContent-Type: text/html\r\n\r\n");
      out.insert(out.end(), data.begin(), data.end());
    } else {
      const size_t limit = obfs_->IVSize() + 30;
      // With an IVSize of 16 the limit is 46: a 200-byte write puts 46 to 110 bytes in the path
      // and the rest behind the head, while a write of 110 bytes or fewer goes into the path
      // whole. The size test keeps the chosen length within the data.
      const size_t head = data.size() > limit + 64 ? limit + Uniform(65) : data.size();
      out = obfs_->Request(data.first(head));
      out.insert(out.end(), data.begin() + head, data.end());
    }
    IoResult r = co_await WrapperConn::Write(out);
    if (r.err) co_return IoResult{0, r.err};
    // Set only after the write succeeded, so a failed first write leaves the head still to be
    // sent.
    sent_head_ = true;
    // Counts the caller's bytes, not the longer disguised message.
    co_return IoResult{data.size(), {}};
  }

 protected:
  Task<IoResult> ReadPast(std::span<std::byte> buf) override {
    if (got_head_) co_return co_await WrapperConn::Read(buf);
    Bytes first(kFirstRead);
    IoResult r = co_await WrapperConn::Read(first);
    if (r.err) co_return IoResult{0, r.err};
    first.resize(r.n);
    const size_t end = HeadEnd(first);
    if (end == std::string_view::npos) co_return IoResult{0, Error::EOF_()};
    got_head_ = true;
    Bytes rest(first.begin() + end, first.end());
    if (server_) {
      // The request path carries the first bytes, %-escaped.
      Bytes path;
      std::string_view s(reinterpret_cast<const char*>(first.data()), end);
      const size_t from = s.find('/'), to = s.find(' ', from);
      // For "GET /%4f%4b HTTP/1.1" the slash is at 4 and the space at 11, so the loop decodes at 5
      // and 8 and stops at 11. It also stops at the first character that is not '%'.
      for (size_t i = from + 1; from != s.npos && i + 2 < to && s[i] == '%'; i += 3) {
        path.push_back(std::byte(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      }
      // The path held the start of the client's first write, so it goes ahead of the bytes found
      // after the head.
      rest.insert(rest.begin(), path.begin(), path.end());
    }
    // The decoded bytes may exceed the caller's buffer; what does not fit stays held for later
    // reads.
    Hold(rest);
    co_return IoResult{TakeHeld(buf), {}};
  }

 private:
  std::shared_ptr<const HttpObfs> obfs_;
  const bool server_;
  bool sent_head_ = false, got_head_ = false;
};

// The cast shares ownership, keeping the plugin and its settings alive as long as the connection.
// This needs the plugin to be owned by a shared_ptr already, as PickObfs arranges.
net::ConnPtr HttpObfs::StreamConn(net::ConnPtr conn) { return std::make_shared<HttpConn>(std::move(conn), std::static_pointer_cast<HttpObfs>(shared_from_this()), false); }
net::ConnPtr HttpObfs::ServerConn(net::ConnPtr conn) { return std::make_shared<HttpConn>(std::move(conn), std::static_pointer_cast<HttpObfs>(shared_from_this()), true); }

// ---- random_head

Bytes RandomHead() {
  Bytes head;
  // Between 4 and 99 random bytes; the checksum below makes it 8 to 103 in all.
  AppendRandom(head, Uniform(96) + 4);
  // The checksum is computed before PutLE32 appends it, so it covers the random bytes alone.
  tools::PutLE32(head, ~tools::Crc32(head));
  return head;
}

// The client opens with a random head and holds its data until the server's head has arrived; the
// server answers the client's head with one of its own during its first read. The mutex guards the
// buffer shared by Write and Read, and is released before each awaited write so that it is not
// held across a suspension.
class RandomHeadConn final : public net::WrapperConn {
 public:
  RandomHeadConn(net::ConnPtr conn, bool server) : WrapperConn(std::move(conn)), server_(server) {}

  using WrapperConn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override {
    std::unique_lock lock(mu_);
    if (raw_sent_) {
      lock.unlock();
      co_return co_await WrapperConn::Write(data);
    }
    if (server_) {
      // Our head went out with the first read.
      raw_sent_ = true;
      lock.unlock();
      co_return co_await WrapperConn::Write(data);
    }
    // Appended before the head is considered, so the data of the very first write is kept as well.
    buf_.insert(buf_.end(), data.begin(), data.end());
    if (!sent_head_) {
      sent_head_ = true;
      lock.unlock();
      IoResult r = co_await WrapperConn::Write(RandomHead());
      // The full count is reported although only the head went out: the data has been taken into
      // buf_.
      co_return IoResult{data.size(), r.err};
    }
    if (!raw_recv_) co_return IoResult{data.size(), {}};
    Bytes out = std::move(buf_);
    buf_.clear();
    raw_sent_ = true;
    lock.unlock();
    IoResult r = co_await WrapperConn::Write(out);
    co_return IoResult{data.size(), r.err};
  }

  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (raw_recv_) co_return co_await WrapperConn::Read(buf);
    // The peer's head, whatever it holds, is dropped.
    Bytes first(kFirstRead);
    co_await WrapperConn::Read(first);
    if (server_) {
      raw_recv_ = true;
      co_await WrapperConn::Write(RandomHead());
      co_return co_await WrapperConn::Read(buf);
    }
    Bytes out;
    {
      std::lock_guard lock(mu_);
      raw_recv_ = true;
      // Taking the buffer and setting raw_sent_ happen under one lock. A concurrent Write either
      // adds to buf_ before this or sees the flag and writes directly, so nothing is left behind
      // in buf_.
      out = std::move(buf_);
      buf_.clear();
      raw_sent_ = true;
    }
    if (!out.empty()) co_await WrapperConn::Write(out);
    // Nothing of the peer's data came with its head: read on rather than hand out an empty read.
    co_return co_await WrapperConn::Read(buf);
  }

 private:
  const bool server_;
  std::mutex mu_;
  Bytes buf_;
  bool sent_head_ = false, raw_sent_ = false, raw_recv_ = false;
};

class RandomHeadObfs final : public Obfs {
 public:
  net::ConnPtr StreamConn(net::ConnPtr conn) override { return std::make_shared<RandomHeadConn>(std::move(conn), false); }
  net::ConnPtr ServerConn(net::ConnPtr conn) override { return std::make_shared<RandomHeadConn>(std::move(conn), true); }
};

class PlainObfs final : public Obfs {
 public:
  // No layer is added: the caller gets its own connection back.
  net::ConnPtr StreamConn(net::ConnPtr conn) override { return conn; }
  net::ConnPtr ServerConn(net::ConnPtr conn) override { return conn; }
};

}  // namespace

// Declared outside the unnamed namespace so that it has external linkage and matches the
// definition in the enclosing namespace.
ObfsPtr NewTls12Ticket(const Base& base);

Result<Picked> PickObfs(std::string_view name, const Base& base) {
  if (name == "plain") return Picked{std::make_shared<PlainObfs>(), 0};
  if (name == "http_simple") return Picked{std::make_shared<HttpObfs>(base, false), 0};
  if (name == "http_post") return Picked{std::make_shared<HttpObfs>(base, true), 0};
  if (name == "random_head") return Picked{std::make_shared<RandomHeadObfs>(), 0};
  // Both names select the same plugin. The overhead of 5 is the record header put before each
  // piece of data: three fixed bytes and a two-byte length.
  if (name == "tls1.2_ticket_auth" || name == "tls1.2_ticket_fastauth") return Picked{NewTls12Ticket(base), 5};
  return Error::Format("Obfs {} not supported", name);
}

}  // namespace ferrox::transport::ssr::obfs
