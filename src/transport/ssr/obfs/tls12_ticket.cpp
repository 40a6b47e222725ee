// tls1.2_ticket_auth: a fake TLS 1.2 session resumed with a ticket. The client's hello carries a
// MAC keyed with the cipher key and a client id in its random; the server's flight answers with two
// MACs; after a fake ChangeCipherSpec and Finished the stream travels in application-data records.
#include <cstring>
#include <mutex>

#include "base/text.hpp"
#include "common/frame/aead.hpp"
#include "common/net/wrapper_conn.hpp"
#include "common/utils/fastrand.hpp"
#include "base/process_clock.hpp"
#include "transport/ssr/obfs/obfs.hpp"

namespace ferrox::transport::ssr::obfs {
namespace ticket {

namespace net = common::net;
using tools::Bytes;

constexpr size_t kFirstRead = 32768;
// A 6-byte ChangeCipherSpec record, the 5-byte header of the Finished record and its 32-byte body
// (22 random bytes and a 10-byte MAC): 43 bytes in all.
constexpr size_t kFinishedFlight = 6 + 5 + 32;

const Error& ErrShort() {
  static const Error e = Error::Sentinel("tls1.2_ticket_auth too short data");
  return e;
}
const Error& ErrHmac() {
  static const Error e = Error::Sentinel("tls1.2_ticket_auth hmac verifying failed");
  return e;
}
const Error& ErrMagic() {
  static const Error e = Error::Sentinel("tls1.2_ticket_auth incorrect magic number");
  return e;
}

// Gives 0 to bound - 1, and 0 for a bound of 0, which avoids a division by zero.
size_t Uniform(size_t bound) { return bound == 0 ? 0 : common::utils::FastRand64() % bound; }
void Put(Bytes& out, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) out.push_back(std::byte{b});
}
// High byte first. Only the low 16 bits are kept, so a caller has to stay within 65535.
void PutBE16(Bytes& out, size_t v) { Put(out, {uint8_t(v >> 8), uint8_t(v)}); }
void Random(Bytes& out, size_t n) {
  const size_t at = out.size();
  out.resize(at + n);
  if (n > 0) common::frame::RandomBytes(std::span(out).subspan(at));
}

// The payload must not exceed 65535 bytes, the most its two-byte length can state; both callers in
// TicketConn cut their data to fit.
void AppendRecord(Bytes& out, std::span<const std::byte> payload) {
  Put(out, {0x17, 0x03, 0x03});
  PutBE16(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

// Holds the settings and builds the handshake messages; progress is kept in TicketConn. The client
// id is drawn once in the constructor, so the client connections of one plugin all present the
// same id, while the server side works with the id it received.
class Tls12Ticket final : public Obfs {
 public:
  explicit Tls12Ticket(Base base) : base_(std::move(base)) { common::frame::RandomBytes(client_id_); }
  net::ConnPtr StreamConn(net::ConnPtr conn) override;
  net::ConnPtr ServerConn(net::ConnPtr conn) override;

  // The HMAC key is the cipher key followed by the client id, so both ends need the same cipher
  // key and the id from the hello. Of the 20 bytes of SHA-1 output the first 10 are kept, which is
  // the length the checks compare.
  Bytes Mac(std::span<const std::byte> client_id, std::span<const std::byte> data) const {
    Bytes key = base_.Key;
    key.insert(key.end(), client_id.begin(), client_id.end());
    auto mac = tools::HmacSHA1(key, data);
    mac.resize(10);
    return mac;
  }

  std::string ServerName() const {
    std::string text = base_.Param.empty() ? base_.Host : base_.Param;
    // A text ending in a digit is taken for an IP literal and dropped, leaving the name empty. The
    // test looks at the end of the whole comma-separated list, before one entry is picked.
    if (!text.empty() && text.back() >= '0' && text.back() <= '9') text.clear();
    const auto parts = Split(text, ',');
    return std::string(parts[Uniform(parts.size())]);
  }

  // The server finds fields by fixed offset: the random starts at byte 11, its MAC fills 33..42,
  // the id length is at 43 and the id at 44..75. Anything inserted before byte 76 would break
  // those checks.
  Bytes ClientHello() const {
    const std::string name = ServerName();
    // t is the ticket length: 128 to 384 bytes in steps of 16.
    const size_t s = name.size(), t = 16 * (8 + Uniform(17));
    Bytes out;
    Put(out, {0x16, 0x03, 0x01});
    // The nested lengths depend on each other. The blocks after the last length hold 81 fixed
    // bytes plus name and ticket; 101 bytes before them make 182, and the 4-byte handshake header
    // makes 186. With an 11-byte name and a 128-byte ticket the record length is 325. Adding or
    // removing a fixed byte means changing every length that encloses it.
    PutBE16(out, 186 + s + t);
    Put(out, {0x01, 0x00});
    PutBE16(out, 182 + s + t);
    Put(out, {0x03, 0x03});
    const size_t random_at = out.size();
    // Reserves the first four bytes of the random; the loop below fills them with the time, high
    // byte first.
    tools::PutLE32(out, 0);
    const uint32_t now = static_cast<uint32_t>(ProcessNow().Unix());
    for (int i = 0; i < 4; ++i) out[random_at + i] = std::byte(now >> (24 - 8 * i));
    Random(out, 18);
    // Covers the 4 time bytes and the 18 random ones, the same 22 bytes the server hashes.
    const auto mac = Mac(client_id_, std::span(out).subspan(random_at, 22));
    out.insert(out.end(), mac.begin(), mac.end());
    out.push_back(std::byte{0x20});
    out.insert(out.end(), client_id_.begin(), client_id_.end());
    Put(out, {0x00, 0x1c, 0xc0, 0x2b, 0xc0, 0x2f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0x14, 0xcc, 0x13, 0xc0, 0x0a, 0xc0,
              0x14, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x9c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0x0a});
    Put(out, {0x01, 0x00});
    PutBE16(out, 81 + s + t);
    Put(out, {0xff, 0x01, 0x00, 0x01, 0x00});
    Put(out, {0x00, 0x00});
    // Lengths nested from the outside in: the name is s bytes, a type byte and its own length make
    // s + 3, and the list length makes s + 5.
    PutBE16(out, s + 5);
    PutBE16(out, s + 3);
    out.push_back(std::byte{0});
    PutBE16(out, s);
    out.insert(out.end(), reinterpret_cast<const std::byte*>(name.data()),
               reinterpret_cast<const std::byte*>(name.data() + s));
    Put(out, {0x00, 0x17, 0x00, 0x00});
    Put(out, {0x00, 0x23});
    PutBE16(out, t);
    // The ticket is random filler; the server side here does not look at it.
    Random(out, t);
    Put(out, {0x00, 0x0d, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06, 0x03, 0x05, 0x01, 0x05, 0x03, 0x04, 0x01, 0x04,
              0x03, 0x03, 0x01, 0x03, 0x03, 0x02, 0x01, 0x02, 0x03});
    Put(out, {0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00});
    Put(out, {0x00, 0x12, 0x00, 0x00});
    Put(out, {0x75, 0x50, 0x00, 0x00});
    Put(out, {0x00, 0x0b, 0x00, 0x02, 0x01, 0x00});
    Put(out, {0x00, 0x0a, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18});
    return out;
  }

  // The server's hello flight for the client of `client_id`: a ServerHello whose random carries
  // the MAC at bytes 33..42, a ChangeCipherSpec, and a Finished whose last 10 bytes are the MAC of
  // everything before.
  Bytes ServerFlight(std::span<const std::byte> client_id) const {
    Bytes out;
    Put(out, {0x16, 0x03, 0x03, 0x00, 0x5a, 0x02, 0x00, 0x00, 0x56, 0x03, 0x03});
    Random(out, 22);
    auto mac = Mac(client_id, std::span(out).subspan(11, 22));
    out.insert(out.end(), mac.begin(), mac.end());
    out.push_back(std::byte{0x20});
    out.insert(out.end(), client_id.begin(), client_id.end());
    Put(out, {0xc0, 0x2f, 0x00, 0x00, 0x0e, 0xff, 0x01, 0x00, 0x01, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00, 0x0b, 0x00,
              0x02, 0x01, 0x00});
    Put(out, {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20});
    Random(out, 22);
    // Taken over the flight built so far, so it has to be the last thing appended. ClientStep
    // repeats it over all but the final 10 bytes.
    mac = Mac(client_id, out);
    out.insert(out.end(), mac.begin(), mac.end());
    return out;
  }

  std::span<const std::byte> ClientId() const { return client_id_; }

  // The client's closing message: 11 fixed bytes, 22 random ones and a MAC over those 33, which
  // adds up to kFinishedFlight. A change in size here must be made there too.
  Bytes Finished() const {
    Bytes out;
    Put(out, {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20});
    Random(out, 22);
    auto mac = Mac(client_id_, out);
    out.insert(out.end(), mac.begin(), mac.end());
    return out;
  }

 private:
  const Base base_;
  std::array<std::byte, 32> client_id_;
};

// Reading drives the handshake: a client's Write sends at most the hello and queues the data, and
// the queue leaves only when Read has checked the server's flight. The mutex guards status_ and
// send_buf_, which both directions use; the decoding buffers and the received client id belong to
// the reading side alone.
class TicketConn final : public net::WrapperConn {
 public:
  TicketConn(net::ConnPtr conn, std::shared_ptr<const Tls12Ticket> obfs, bool server)
      : WrapperConn(std::move(conn)), obfs_(std::move(obfs)), server_(server) {}

  using WrapperConn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override {
    // The loop below consumes data, so the count to report is saved first.
    const size_t total = data.size();
    std::unique_lock lock(mu_);
    if (status_ == 8) {
      lock.unlock();
      Bytes out;
      while (!data.empty()) {
        // While more than 2048 bytes remain, a record takes 100 to 4195 bytes, capped at what is
        // left; a remainder of 2048 or less goes out as one record. The record sizes of a large
        // write therefore vary.
        const size_t n = data.size() > 2048 ? std::min(data.size(), 100 + Uniform(4096)) : data.size();
        AppendRecord(out, data.first(n));
        data = data.subspan(n);
      }
      IoResult r = co_await WrapperConn::Write(out);
      co_return IoResult{r.err ? 0 : total, r.err};
    }
    // Held until the handshake is done; a record holds at most 65535 bytes.
    for (auto rest = data; !rest.empty();) {
      const size_t n = std::min<size_t>(rest.size(), 65535);
      AppendRecord(send_buf_, rest.first(n));
      rest = rest.subspan(n);
    }
    if (status_ == 0 && !server_) {
      // Changed under the lock, so a second Write arriving meanwhile only queues its data and does
      // not send another hello.
      status_ = 1;
      lock.unlock();
      IoResult r = co_await WrapperConn::Write(obfs_->ClientHello());
      if (r.err) co_return IoResult{0, r.err};
    }
    // The queueing loop worked on a copy of the span, so data still has its full size here.
    co_return IoResult{data.size(), {}};
  }

  // Decoded bytes are served first. Otherwise one network read is passed to the step for this
  // side, and the loop runs again, because a handshake message or a partial record yields nothing
  // to return.
  Task<IoResult> Read(std::span<std::byte> buf) override {
    for (;;) {
      if (decoded_at_ < decoded_.size()) {
        const size_t n = std::min(buf.size(), decoded_.size() - decoded_at_);
        std::memcpy(buf.data(), decoded_.data() + decoded_at_, n);
        decoded_at_ += n;
        co_return IoResult{n, {}};
      }
      Bytes got(kFirstRead);
      IoResult r = co_await WrapperConn::Read(got);
      if (r.err) co_return IoResult{0, r.err};
      got.resize(r.n);
      if (Error err = server_ ? co_await ServerStep(got) : co_await ClientStep(got)) co_return IoResult{0, err};
    }
  }

 private:
  // Adds new bytes to under_ and moves the payload of complete records to decoded_. An unfinished
  // record stays for the next call: if 60 bytes of a 105-byte record have come, nothing is decoded
  // until the other 45 arrive.
  Error DecodeRecords(std::span<const std::byte> got) {
    under_.insert(under_.end(), got.begin(), got.end());
    decoded_.erase(decoded_.begin(), decoded_.begin() + static_cast<ptrdiff_t>(decoded_at_));
    decoded_at_ = 0;
    size_t at = 0;
    // Six bytes are a header and at least one byte of payload.
    while (under_.size() - at >= 6) {
      const std::byte* p = under_.data() + at;
      if (p[0] != std::byte{0x17} || p[1] != std::byte{0x03} || p[2] != std::byte{0x03}) {
        under_.clear();
        return ErrMagic();
      }
      // High byte first: 08 00 means 2048.
      const size_t len = size_t(uint8_t(p[3])) << 8 | uint8_t(p[4]);
      if (under_.size() - at < 5 + len) break;
      decoded_.insert(decoded_.end(), p + 5, p + 5 + len);
      at += 5 + len;
    }
    under_.erase(under_.begin(), under_.begin() + static_cast<ptrdiff_t>(at));
    return {};
  }

  // Finished must come ahead of the queued records, so both go out in one write in that order.
  // Emptying the queue and setting status 8 share one lock: a later Write sees 8 and sends
  // directly instead of adding to a queue already taken.
  Task<Error> Finish() {
    Bytes out = obfs_->Finished();
    {
      std::lock_guard lock(mu_);
      out.insert(out.end(), send_buf_.begin(), send_buf_.end());
      send_buf_.clear();
      status_ = 8;
    }
    // A failed write shows on the next operation of the connection.
    co_await WrapperConn::Write(out);
    co_return Error{};
  }

  // Takes the lock because Write may change the status at the same time. std::mutex is not
  // recursive, so this must not be called with mu_ held.
  int Status() {
    std::lock_guard lock(mu_);
    return status_;
  }

  Task<Error> ClientStep(std::span<const std::byte> got) {
    if (Status() == 8) co_return DecodeRecords(got);
    // Guards the fixed offsets read below, which reach up to byte 42.
    if (got.size() < 76) co_return ErrShort();
    const auto id = obfs_->ClientId();
    // Two checks must pass: the MAC inside the random, over bytes 11..32, and the closing MAC over
    // everything before the last 10 bytes. Finished is sent only after both.
    if (obfs_->Mac(id, got.subspan(11, 22)) != Bytes(got.begin() + 33, got.begin() + 43) ||
        obfs_->Mac(id, got.first(got.size() - 10)) != Bytes(got.end() - 10, got.end())) {
      co_return ErrHmac();
    }
    co_return co_await Finish();
  }

  // The server side: the hello, then the client's ChangeCipherSpec and Finished, then records.
  Task<Error> ServerStep(std::span<const std::byte> got) {
    const int status = Status();
    if (status == 8) co_return DecodeRecords(got);
    if (status == 0) {
      // The id ends at byte 75, so 76 bytes are needed, and the byte at 43 must announce an id of
      // 32 bytes.
      if (got.size() < 76 || got[43] != std::byte{0x20}) co_return ErrShort();
      // Copied because got ends with this step, while the id is needed again to check the client's
      // Finished.
      client_id_.assign(got.begin() + 44, got.begin() + 76);
      if (obfs_->Mac(client_id_, got.subspan(11, 22)) != Bytes(got.begin() + 33, got.begin() + 43)) co_return ErrHmac();
      {
        std::lock_guard lock(mu_);
        status_ = 1;
      }
      IoResult w = co_await WrapperConn::Write(obfs_->ServerFlight(client_id_));
      co_return w.err;
    }
    under_.insert(under_.end(), got.begin(), got.end());
    // Fewer than 43 bytes is no error: they stay in under_, and Read goes back to the network.
    if (under_.size() < kFinishedFlight) co_return Error{};
    // The MAC is in bytes 33..42 and covers the 33 bytes before it.
    if (obfs_->Mac(client_id_, std::span(under_).first(kFinishedFlight - 10)) !=
        Bytes(under_.begin() + kFinishedFlight - 10, under_.begin() + kFinishedFlight)) {
      co_return ErrHmac();
    }
    // The client sends its first records right behind Finished, so they may already be here. They
    // are copied out because DecodeRecords appends to under_, which has to be empty and cannot be
    // its own source.
    Bytes rest(under_.begin() + kFinishedFlight, under_.end());
    under_.clear();
    {
      std::lock_guard lock(mu_);
      status_ = 8;
    }
    co_return DecodeRecords(rest);
  }

  std::shared_ptr<const Tls12Ticket> obfs_;
  const bool server_;
  std::mutex mu_;
  // 0 is the start; 1 means the hello was sent (client) or accepted (server); 8 means records
  // flow.
  int status_ = 0;
  Bytes send_buf_, decoded_, under_, client_id_;
  size_t decoded_at_ = 0;
};

// The connection shares ownership of the plugin, whose key and client id it needs during the
// handshake. shared_from_this works only because NewTls12Ticket creates the plugin with
// make_shared.
net::ConnPtr Tls12Ticket::StreamConn(net::ConnPtr conn) { return std::make_shared<TicketConn>(std::move(conn), std::static_pointer_cast<Tls12Ticket>(shared_from_this()), false); }
net::ConnPtr Tls12Ticket::ServerConn(net::ConnPtr conn) { return std::make_shared<TicketConn>(std::move(conn), std::static_pointer_cast<Tls12Ticket>(shared_from_this()), true); }

}  // namespace ticket

// Defined outside the ticket namespace to match the declaration that PickObfs uses.
ObfsPtr NewTls12Ticket(const Base& base) { return std::make_shared<ticket::Tls12Ticket>(base); }

}  // namespace ferrox::transport::ssr::obfs
