/*
 * Sets up a multiplexed session over a carrier, as client or server, and wraps each logical stream
 * so that a request and a status travel ahead of its data. On both ends the carrier is wrapped in
 * PaddingConn, then for h2mux in H2Conn, and the result goes to Session::Start. The client's
 * preamble is handed to PaddingConn, while the server reads it from the bare carrier before any
 * wrapping. Requests and success statuses are held back until a stream is first used, so they
 * share a write with its first data.
 */
#include "transport/mux/session_layer.hpp"

#include <atomic>

#include "common/net/wrapper_conn.hpp"
#include "common/runtime/async_mutex.hpp"
#include "common/runtime/runtime.hpp"
#include <cstring>

#include "common/net/read_full.hpp"
#include "transport/mux/h2mux.hpp"
#include "transport/mux/smux.hpp"
#include "transport/mux/yamux.hpp"
#include "transport/uot/uot.hpp"

namespace ferrox::transport::mux {

namespace net = common::net;

namespace {

// The HTTP/2 connection's own opening around the h2mux session: the client's preface and each
// end's settings go in front of its first write, and the server takes the client's preface before
// the first frame is read.
class H2Conn final : public net::WrapperConn {
 public:
  H2Conn(net::ConnPtr inner, bool client) : WrapperConn(std::move(inner)), expect_preface_(!client) {
    H2MuxCodec::AppendConnectionStart(client, lead_);
  }

  // Takes no lock, unlike ClientStream::Write: the session writes its carrier from one task, so
  // two first writes cannot overlap.
  Task<IoResult> Write(std::span<const std::byte> data) override {
    if (lead_.empty()) co_return co_await inner_->Write(data);
    std::vector<std::byte> first = std::move(lead_);
    // A moved-from vector has an unspecified content, and emptiness is what marks the opening as
    // taken, so it is cleared explicitly.
    lead_.clear();
    const size_t head = first.size();
    first.insert(first.end(), data.begin(), data.end());
    auto r = co_await inner_->Write(first);
    // The caller must see only its own bytes counted. With a 50-byte lead and 100 bytes of data,
    // 150 written reports 100, and 30 written reports 0.
    co_return IoResult{r.n > head ? r.n - head : 0, r.err};
  }
  using Conn::Write;

  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (expect_preface_) {
      // Exactly the preface's length is read, so the frames behind it stay in `inner_` for the
      // codec. A mismatch fails the read before any of them is decoded.
      std::array<std::byte, kH2Preface.size()> preface;
      if (auto r = co_await net::ReadFull(*inner_, preface); r.err) co_return IoResult{0, r.err};
      if (std::memcmp(preface.data(), kH2Preface.data(), preface.size()) != 0) {
        co_return IoResult{0, Error::New("h2mux: bad connection preface")};
      }
      expect_preface_ = false;
    }
    co_return co_await inner_->Read(buf);
  }

  // Until the lead has been taken by a write, going around this wrapper would leave the opening
  // out of the connection.
  bool WriterReplaceable() const override { return lead_.empty(); }

 private:
  std::vector<std::byte> lead_;
  bool expect_preface_;
};

// The client's end of a logical stream: the request in front of the first write, the status
// before the first read. The two directions may run at once: whichever comes first sends the
// request, under a lock, so that it always leads.
class ClientStream final : public net::WrapperConn {
 public:
  ClientStream(net::ConnPtr inner, StreamRequest request) : WrapperConn(std::move(inner)) {
    AppendStreamRequest(request, request_);
  }

  Task<IoResult> Write(std::span<const std::byte> data) override {
    // Once the request is out, writes skip the lock and go straight through. Acquire here pairs
    // with the release store below.
    if (!sent_.load(std::memory_order_acquire)) {
      auto guard = co_await first_mu_.ScopedLock();
      if (!guard) co_return IoResult{0, Error::Canceled()};
      // Checked again under the lock: a caller that waited here while the other direction sent the
      // request finds `request_` already moved out, and must send only its own data.
      if (!sent_.load(std::memory_order_acquire)) {
        std::vector<std::byte> first = std::move(request_);
        const size_t head = first.size();
        first.insert(first.end(), data.begin(), data.end());
        auto r = co_await inner_->Write(first);
        // Set only after the write has finished. Set earlier, the other direction could skip the
        // lock and overtake the request. It is set on failure too, since `request_` is gone by
        // then.
        sent_.store(true, std::memory_order_release);
        co_return IoResult{r.n > head ? r.n - head : 0, r.err};
      }
    }
    co_return co_await inner_->Write(data);
  }
  using Conn::Write;

  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (!status_read_) {
      // A server-first protocol reads before writing: the request goes out alone first.
      if (!sent_.load(std::memory_order_acquire)) {
        // An empty write sends just the request. If a writer got in first, this waits for it on
        // the lock.
        if (auto w = co_await Write(std::span<const std::byte>{}); w.err) co_return IoResult{0, w.err};
      }
      if (Error e = co_await ReadStatus(*inner_)) co_return IoResult{0, e};
      status_read_ = true;
    }
    co_return co_await inner_->Read(buf);
  }

  std::optional<bool> NeedHandshake() const override { return !sent_.load(std::memory_order_acquire); }

 private:
  std::vector<std::byte> request_;
  std::atomic<bool> sent_{false};
  common::runtime::AsyncMutex first_mu_;
  bool status_read_ = false;  // the reading direction's own
};

// The server's end: success in front of the first write, or failure instead.
class ServerStream final : public net::WrapperConn {
 public:
  explicit ServerStream(net::ConnPtr inner) : WrapperConn(std::move(inner)) {}

  Task<IoResult> Write(std::span<const std::byte> data) override {
    // The exchange lets exactly one caller see false, so either one write carries the success
    // status or HandshakeFailure sends the error, not both.
    if (answered_.exchange(true, std::memory_order_acq_rel)) co_return co_await inner_->Write(data);
    std::vector<std::byte> first;
    AppendStatusOk(first);
    first.insert(first.end(), data.begin(), data.end());
    auto r = co_await inner_->Write(first);
    // The success status is one byte: 100 bytes of data go out as 101, and 100 are reported.
    co_return IoResult{r.n > 0 ? r.n - 1 : 0, r.err};
  }
  using Conn::Write;

  std::optional<Error> HandshakeFailure(const Error& err) override {
    // Once a status has gone out it cannot be changed, so there is nothing left to answer with.
    if (answered_.exchange(true, std::memory_order_acq_rel)) return std::nullopt;
    // Shared with the spawned task, so the bytes outlive this call. The lambda captures nothing
    // and takes all it needs as parameters, which the coroutine frame keeps after the lambda
    // itself is gone.
    auto answer = std::make_shared<std::vector<std::byte>>();
    AppendStatusError(err ? err.Message() : "", *answer);
    // Sent from a task of its own: the caller cannot wait here.
    common::runtime::Spawn(GetExecutor(), [](net::ConnPtr inner, std::shared_ptr<std::vector<std::byte>> bytes) -> Task<void> {
      co_await inner->Write(*bytes);
      inner->Close();
    }(inner_, answer), "multiplex stream failure");
    return Error{};
  }

 private:
  std::atomic<bool> answered_{false};  // the first write and a failure may race
};

// Everything is taken by value because the task is spawned and outlives the accept loop's
// iteration. `carrier` is the unwrapped connection, needed only for the brutal exchange.
Task<void> HandleStream(StreamPtr stream, StreamHandler handler, BrutalOptions brutal, net::ConnPtr carrier) {
  auto request = co_await ReadStreamRequest(*stream);
  if (!request) {
    stream->Close();  // that stream only: the session goes on
    co_return;
  }
  if (IsBrutalExchange(*request)) {
    co_await ServeBrutalExchange(std::make_shared<ServerStream>(stream), brutal, *carrier);
    co_return;
  }
  co_await handler(std::move(*request), std::make_shared<ServerStream>(stream));
}

}  // namespace

Result<std::unique_ptr<Codec>> SessionLayerCodec(Protocol protocol, bool client) {
  switch (protocol) {
    case Protocol::kSmux: return std::unique_ptr<Codec>(std::make_unique<SmuxCodec>(SmuxOptions{.version = 1}));
    case Protocol::kYamux: return std::unique_ptr<Codec>(std::make_unique<YamuxCodec>());
    // H2Conn opens the connection with the SETTINGS that advertise this window.
    case Protocol::kH2Mux: return std::unique_ptr<Codec>(std::make_unique<H2MuxCodec>(client, kH2StreamWindow));
  }
  // Reached by a value outside the enumerators, which a cast from a number can produce.
  return Error::Format("unexpected protocol {}", static_cast<int>(protocol));
}

Result<SessionPtr> StartClientSession(net::ConnPtr carrier, Protocol protocol, bool padding) {
  auto codec = SessionLayerCodec(protocol);
  if (!codec) return codec.error();
  std::vector<std::byte> preamble;
  AppendPreamble(protocol, padding, preamble);
  net::ConnPtr wrapped =
      std::make_shared<PaddingConn>(std::move(carrier), padding ? kPaddedRecords : 0, std::move(preamble));
  // H2Conn goes outermost, so the HTTP/2 opening passes through PaddingConn like the frames after
  // it.
  if (protocol == Protocol::kH2Mux) wrapped = std::make_shared<H2Conn>(std::move(wrapped), true);
  return Session::Start(std::move(wrapped), std::move(*codec), {.client = true});
}

// Success means only that the session gave out a stream: no request has been sent yet. A refusal
// by the server shows up later, as an error from the first Read.
Task<Result<net::ConnPtr>> OpenStream(Session& session, StreamRequest request) {
  auto stream = co_await session.Open();
  if (!stream) co_return stream.error();
  co_return net::ConnPtr(std::make_shared<ClientStream>(std::move(*stream), std::move(request)));
}

common::net::PacketConnPtr NewPacketStream(const StreamRequest& request, net::ConnPtr stream, bool server) {
  net::Addr destination;
  if (auto ip = request.destination.UDPAddr()) {
    destination = *ip;
  } else if (request.destination.Type() == socks5::kAtypDomainName) {
    const auto& b = request.destination.Bytes();
    // Layout: type, name length, name, then the port with its high byte first. For an 11-byte
    // name, the name is b[2] to b[12] and the port b[13] and b[14]; 0x01 0xBB gives 443.
    const size_t len = b[1];
    destination = net::Addr("udp", std::string(reinterpret_cast<const char*>(&b[2]), len),
                            static_cast<uint16_t>(b[2 + len] << 8 | b[3 + len]));
  }
  // The framing of UDP over a stream without its request, with SOCKS addresses.
  return std::make_shared<uot::UotConn>(std::move(stream), uot::Options{.version = 0,
                                                                       .server = server,
                                                                       .connect = !request.PacketAddr(),
                                                                       .destination = std::move(destination),
                                                                       .table = uot::AddrTable::kSocks});
}

// Runs for the whole life of the session and returns why it ended. Failures before the session
// starts close the carrier here, as no session owns it yet.
Task<Error> ServeSessionLayer(net::ConnPtr carrier, bool require_padding, StreamHandler handler,
                              BrutalOptions brutal) {
  auto preamble = co_await ReadPreamble(*carrier, require_padding);
  if (!preamble) {
    carrier->Close();
    co_return preamble.error();
  }
  auto codec = SessionLayerCodec(preamble->protocol, false);
  if (!codec) {
    carrier->Close();
    co_return codec.error();
  }
  net::ConnPtr wrapped = std::make_shared<PaddingConn>(carrier, preamble->padding ? kPaddedRecords : 0);
  if (preamble->protocol == Protocol::kH2Mux) wrapped = std::make_shared<H2Conn>(std::move(wrapped), false);
  const net::ConnPtr socket = carrier;
  auto session = Session::Start(std::move(wrapped), std::move(*codec), {.client = false});
  for (;;) {
    auto stream = co_await session->Accept();
    if (!stream) break;
    // Read before the spawn call: its arguments are evaluated in no fixed order, so `*stream`
    // could already be moved from. Running on the stream's own executor spreads the handlers over
    // threads.
    const Executor ex = (*stream)->GetExecutor();
    common::runtime::Spawn(ex, HandleStream(std::move(*stream), handler, brutal, socket), "multiplex stream");
  }
  // Accept fails once the session has ended, so the reason is already recorded.
  Error end = session->Err();
  session->Close();
  co_return end;
}

}  // namespace ferrox::transport::mux
