/*
 * Performs the opening exchange of a WebSocket or HTTP-upgrade carrier on either side and returns
 * the connection to use afterwards. On the client, StreamWebsocketConn either runs Handshake at
 * once or returns an EarlyDataConn whose first Write runs it with the start of the data inside the
 * request. Handshake adds TLS if configured, sends the head from BuildRequest and checks the
 * answer, unless fast open leaves that to the first read. The server side writes the 101 answer
 * first and then layers framing and early data over the connection. Bytes read past a head are put
 * back in front of the stream on both sides.
 */
#include "transport/ws/websocket.hpp"

#include <atomic>
#include <charconv>
#include <cstring>

#include <boost/beast/http/empty_body.hpp>

#include "base/text.hpp"
#include "common/convert/base64.hpp"
#include "common/frame/aead.hpp"
#include "common/net/buffered_conn.hpp"
#include "common/net/deadline/deadline_conn.hpp"
#include "common/net/handshake.hpp"
#include "common/net/websocket.hpp"
#include "common/runtime/event.hpp"
#include "common/runtime/runtime.hpp"
#include "common/url/url.hpp"
#include "component/http/h1.hpp"
#include "component/tls/fingerprint.hpp"
#include "log/log.hpp"
#include "transport/ws/frame.hpp"

namespace ferrox::transport::ws {
namespace {

using common::convert::Base64Alphabet;
namespace bhttp = boost::beast::http;

// Sixteen random bytes become 24 characters of padded base64.
std::string RandomKey() {
  std::byte raw[16];
  common::frame::RandomBytes(raw);
  return common::convert::Base64Encode(std::string_view(reinterpret_cast<const char*>(raw), 16), Base64Alphabet::kStd);
}

struct Opening {
  std::string request;  // the request head as it goes on the wire
  std::string key;      // Sec-WebSocket-Key, empty in HTTP-upgrade mode
};

// Expects `early` already encoded as text, because it is placed in the path or a field as it is.
Result<Opening> BuildRequest(const WebsocketConfig& config, std::string_view early) {
  auto parsed = common::url::Parse(config.path);
  if (!parsed) return Error::WrapText(fmt::format("parse url {} error: {}", config.path, parsed.error().Message()),
                                      parsed.error());
  std::string path = parsed->raw_path.empty() ? parsed->path : parsed->raw_path;
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  http::Fields headers = config.headers;
  std::string host = config.host;
  // A Host entry replaces config.host and leaves the other fields, so that Host is sent once, from
  // the ordered list below.
  if (auto h = headers.Get("Host")) {
    host = std::string(*h);
    headers.Del("Host");
  }
  // Set after the caller's fields are copied, so that the upgrade fields hold these values
  // whatever the configuration contains.
  headers.Set("Connection", "Upgrade");
  headers.Set("Upgrade", "websocket");
  Opening out;
  if (!config.v2ray_http_upgrade) {
    out.key = RandomKey();
    headers.Set("Sec-WebSocket-Key", out.key);
    headers.Set("Sec-WebSocket-Version", "13");
  }
  if (!early.empty()) {
    if (config.early_data_header_name.empty()) {
      // Appended before the query is added: path "/ws" with early text "aGk" and query "x=1"
      // becomes "/wsaGk?x=1".
      path += early;
    } else {
      headers.Set(config.early_data_header_name, std::string(early));
    }
  }
  if (!headers.Has("User-Agent")) headers.Add("User-Agent", std::string(http::kDefaultUserAgent));
  if (!parsed->raw_query.empty() || parsed->force_query) path += "?" + parsed->raw_query;
  // The list is rebuilt so that Host comes first.
  http::Fields ordered;
  ordered.Add("Host", host);
  for (const auto& [name, value] : headers) ordered.Add(name, value);
  out.request = http::HeadText(http::RequestLine("GET", path, http::kHttp11), ordered);
  return out;
}

// Reads the answer head and checks it; the bytes read past it come back for the caller.
Task<Result<std::vector<std::byte>>> ReadAnswer(net::Conn& conn, std::string_view key,
                                                const WebsocketConfig* config = nullptr) {
  http::InputBuffer in;
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.header_limit(16 * 1024);
  auto status = co_await http::ReadHead(conn, in, parser);
  // A failed read is returned unchanged, while a head that cannot be parsed gets its own message.
  if (status.io) co_return status.io;
  if (status.parse) co_return Error::Format("websocket: malformed answer: {}", status.parse.message());
  const auto& res = parser.get();
  if (res.result_int() != 101 || !EqualFoldASCII(res[bhttp::field::connection], "upgrade") ||
      !EqualFoldASCII(res[bhttp::field::upgrade], "websocket")) {
    co_return Error::Format("unexpected status: {} {}", res.result_int(), std::string_view(res.reason()));
  }
  // Runs only for an accepted answer. FastOpenConn passes no config, so the callback does not run
  // in that mode.
  if (config != nullptr && config->on_response_header) {
    for (const auto& f : res) config->on_response_header(f.name_string(), f.value());
  }
  if (!key.empty() && log::Level() == log::LogLevel::kDebug) {
    std::string_view accept = res["Sec-WebSocket-Accept"];
    if (accept.size() != 28) co_return Error::Format("unexpected Sec-Websocket-Accept length: {}", accept.size());
    if (accept != common::net::GetWebSocketSecAccept(key)) co_return Error::New("unexpected Sec-Websocket-Accept");
  }
  // The server may send stream data right behind its answer, and a single read can pick up both.
  co_return in.Take();
}

// The bytes in `rest` came off the connection before anything still unread there, so they have to
// be delivered first. Without them no extra layer is added.
net::ConnPtr WithRest(net::ConnPtr conn, std::vector<std::byte> rest) {
  if (rest.empty()) return conn;
  return net::NewCachedConn(std::move(conn), std::move(rest));
}

// HTTP-upgrade fast open: writes pass straight through; the first read checks the answer once.
class FastOpenConn final : public net::WrapperConn {
 public:
  explicit FastOpenConn(net::ConnPtr inner) : WrapperConn(std::move(inner)) {}
  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (!checked_) {
      // Set before the read, so the answer is read once even if that fails. The error is kept, and
      // later reads return it again.
      checked_ = true;
      auto rest = co_await ReadAnswer(*inner_, {});
      if (!rest) {
        answer_err_ = rest.error();
      } else if (!rest->empty()) {
        // Replacing inner_ makes this read and later ones deliver the leftover bytes before new
        // ones.
        inner_ = net::NewCachedConn(inner_, std::move(*rest));
      }
    }
    if (answer_err_) co_return IoResult{0, answer_err_};
    co_return co_await inner_->Read(buf);
  }

 private:
  bool checked_ = false;
  Error answer_err_;
};

Task<Result<net::ConnPtr>> Handshake(context::ContextPtr ctx, net::ConnPtr conn, const WebsocketConfig& config,
                                     std::string early) {
  auto opening = BuildRequest(config, early);
  if (!opening) co_return opening.error();
  if (!ctx) ctx = context::Context::Background();
  // The guard is set on the connection as passed in, below TLS, so it is in place for the TLS
  // handshake as well as the HTTP exchange.
  auto guard = net::SetupContextForConn(ctx, conn);
  // The steps run in an inner coroutine so that each early return still reaches Finish below. It
  // captures by reference and is awaited in the same statement, which keeps the closure alive
  // until it ends.
  Result<net::ConnPtr> out = co_await [&]() -> Task<Result<net::ConnPtr>> {
    if (config.tls) {
      // Works on a copy, because the settings below would otherwise change a configuration other
      // connections may share.
      auto tls_config = config.tls_config ? std::make_shared<component::tls::Config>(*config.tls_config)
                                          : std::make_shared<component::tls::Config>();
      if (!config.tls_config) tls_config->next_protos = {"http/1.1"};
      // The name comes from config.host even when a Host field overrides the one in the request.
      if (tls_config->server_name.empty() && !tls_config->insecure_skip_verify) tls_config->server_name = config.host;
      tls_config->client_fingerprint = config.client_fingerprint;
      auto stream = component::tls::ClientStream(conn, tls_config, component::tls::HelloEdit::kWebsocket);
      if (!stream) co_return stream.error();
      if (Error err = co_await (*stream)->Handshake()) co_return err;
      // From here on, the request and the carrier run over the TLS stream.
      conn = *stream;
    }
    auto w = co_await conn->Write(opening->request);
    if (w.err) co_return w.err;
    // Returns with the answer still unread, and FastOpenConn checks it on the first read.
    if (config.v2ray_http_upgrade && config.v2ray_http_upgrade_fast_open) {
      co_return net::ConnPtr(std::make_shared<FastOpenConn>(conn));
    }
    auto rest = co_await ReadAnswer(*conn, opening->key, &config);
    if (!rest) co_return rest.error();
    // The leftover bytes go below the framing layer, because in WebSocket mode they are still
    // encoded frames.
    net::ConnPtr carried = WithRest(conn, std::move(*rest));
    if (config.v2ray_http_upgrade) co_return carried;
    co_return NewWebsocketConn(carried, false, config.max_frame_payload);
  }();
  Error err = out ? Error{} : out.error();
  // Finish gets the error by pointer and err is tested afterwards, so an error set there also
  // discards a connection that was ready.
  co_await guard->Finish(&err);
  if (err) co_return err;
  co_return out;
}

// The client with early data: the handshake waits for the first write.
class EarlyDataConn final : public net::Conn {
 public:
  EarlyDataConn(net::ConnPtr inner, WebsocketConfig config)
      : inner_(std::move(inner)), config_(std::move(config)) {
    // The handshake runs in a later Write, after the dialing call has returned, so it has a
    // context of its own that Close cancels.
    std::tie(ctx_, cancel_) = context::WithCancel(context::Context::Background());
  }
  ~EarlyDataConn() override { Close(); }

  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (closed_.load(std::memory_order_acquire)) co_return IoResult{0, Error::Closed()};
    if (!dialed_.IsSet()) {
      // A Read before the first Write waits here until that Write has finished the handshake or
      // Close is called.
      co_await dialed_.Wait();
      // A close without a dial error reads as an unexpected end, and a failed handshake reports
      // its own error.
      if (!ws_) co_return IoResult{0, closed_.load(std::memory_order_acquire) && !dial_err_ ? Error::UnexpectedEOF()
                                                                                            : dial_err_};
    }
    co_return co_await ws_->Read(buf);
  }

  Task<IoResult> Write(std::span<const std::byte> data) override {
    if (closed_.load(std::memory_order_acquire)) co_return IoResult{0, Error::Closed()};
    if (ws_) co_return co_await ws_->Write(data);
    if (dialed_.IsSet()) co_return IoResult{0, dial_err_};
    // With a limit of 2048, a first write of 5000 bytes puts 2048 in the request and sends 2952
    // after the handshake. The raw URL alphabet has no '+', '/' or '=', so the text fits a path as
    // well as a field.
    size_t early = std::min(data.size(), static_cast<size_t>(config_.max_early_data));
    std::string text = common::convert::Base64Encode(
        std::string_view(reinterpret_cast<const char*>(data.data()), early), Base64Alphabet::kRawURL);
    auto dialed = co_await Handshake(ctx_, inner_, config_, std::move(text));
    if (!dialed) {
      // Stored before Close, which itself sets dialed_: a waiting Read must find this error and
      // not an unexpected end.
      dial_err_ = Error::Wrap("failed to dial WebSocket", dialed.error());
      Close();
      dialed_.Set();
      co_return IoResult{0, dial_err_};
    }
    // Must be stored before dialed_ is set, because a woken Read uses ws_ at once.
    ws_ = *dialed;
    // Deadlines set before the handshake were only remembered, so they are applied to the new
    // connection now.
    if (read_deadline_ != net::kNoDeadline) ws_->SetReadDeadline(read_deadline_);
    if (write_deadline_ != net::kNoDeadline) ws_->SetWriteDeadline(write_deadline_);
    dialed_.Set();
    // A Close during the handshake found ws_ still null and closed only inner_, so the new
    // connection is closed here.
    if (closed_.load(std::memory_order_acquire)) ws_->Close();
    if (early < data.size()) {
      auto r = co_await ws_->Write(data.subspan(early));
      // The count includes the early bytes: 2048 sent early and 100 written before the error are
      // reported as 2148.
      if (r.err) co_return IoResult{early + r.n, r.err};
    }
    co_return IoResult{data.size(), {}};
  }
  using Conn::Write;

  Error Close() override {
    // The exchange lets one caller do the closing, and later calls return no error.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
    cancel_();
    Error err = ws_ ? ws_->Close() : inner_->Close();
    // Wakes a Read that is waiting for a handshake that may never start.
    dialed_.Set();
    return err;
  }
  net::Addr LocalAddr() const override { return ws_ ? ws_->LocalAddr() : inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return ws_ ? ws_->RemoteAddr() : inner_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline d) override {
    // Kept even when ws_ is null, so that Write can apply it after the handshake.
    read_deadline_ = d;
    return ws_ ? ws_->SetReadDeadline(d) : Error{};
  }
  Error SetWriteDeadline(net::Deadline d) override {
    write_deadline_ = d;
    return ws_ ? ws_->SetWriteDeadline(d) : Error{};
  }
  Executor GetExecutor() const override { return inner_->GetExecutor(); }
  net::ConnPtr Upstream() const override { return inner_; }
  // Lets a writer reserve space in front of its data for the largest frame header.
  size_t FrontHeadroom() const override { return kMaxFrameHeader; }
  // Turns false once the first Write has finished its handshake, whether it succeeded or failed,
  // or after Close.
  std::optional<bool> NeedHandshake() const override { return !dialed_done(); }

 private:
  bool dialed_done() const { return const_cast<common::runtime::Event&>(dialed_).IsSet(); }

  net::ConnPtr inner_;
  WebsocketConfig config_;
  context::ContextPtr ctx_;
  context::CancelFunc cancel_;
  net::ConnPtr ws_;  // set once, by the writer, before dialed_
  Error dial_err_;
  common::runtime::Event dialed_;
  std::atomic<bool> closed_{false};
  net::Deadline read_deadline_ = net::kNoDeadline;
  net::Deadline write_deadline_ = net::kNoDeadline;
};

// The "ed" rule of the path: early data size from the query, removed from it.
void ApplyEarlyDataQuery(WebsocketConfig& config) {
  auto parsed = common::url::Parse(config.path);
  if (!parsed) return;
  auto query = parsed->Query();
  std::string ed = query.Get("ed");
  if (ed.empty()) return;
  int n = 0;
  auto [end, ec] = std::from_chars(ed.data(), ed.data() + ed.size(), n);
  // The whole value must be a number: "2048" is taken, while "2048x" leaves both path and settings
  // untouched.
  if (ec != std::errc() || end != ed.data() + ed.size()) return;
  config.max_early_data = n;
  config.early_data_header_name = "Sec-WebSocket-Protocol";
  query.Del("ed");
  parsed->raw_query = query.Encode();
  // Keeps a bare "?" from remaining: "/ws?ed=2048" becomes "/ws", and "/ws?ed=2048&x=1" becomes
  // "/ws?x=1".
  parsed->force_query = false;
  config.path = parsed->String();
}

}  // namespace

Task<Result<net::ConnPtr>> StreamWebsocketConn(context::ContextPtr ctx, net::ConnPtr conn, WebsocketConfig& config) {
  // Has to come before the test below, since the query can turn early data on or, with a value of
  // 0 or less, off.
  ApplyEarlyDataQuery(config);
  if (config.max_early_data <= 0) co_return co_await Handshake(std::move(ctx), std::move(conn), config, {});
  // `ctx` is not used on this path, and EarlyDataConn keeps its own copy of the configuration.
  co_return common::net::deadline::NewDeadlineConn(std::make_shared<EarlyDataConn>(std::move(conn), config));
}

bool IsV2rayHttpUpdate(const http::Request& request) {
  return request.headers.Get("Upgrade") == "websocket" && !request.headers.Has("Sec-WebSocket-Key");
}

Task<Result<net::ConnPtr>> StreamUpgradedWebsocketConn(const http::Request& request, net::ConnPtr conn,
                                                       std::vector<std::byte> rest, uint64_t max_frame_payload,
                                                       const http::Fields& extra_answer) {
  bool upgrade_mode = IsV2rayHttpUpdate(request);
  http::Fields answer;
  answer.Add("Connection", "upgrade");
  answer.Add("Upgrade", "websocket");
  if (!upgrade_mode) {
    answer.Add("Sec-WebSocket-Accept",
               common::net::GetWebSocketSecAccept(request.headers.Get("Sec-WebSocket-Key").value_or("")));
  }
  for (const auto& [name, value] : extra_answer) answer.Add(name, value);
  // The answer goes to the bare connection, before framing is added, because it is plain HTTP
  // text.
  auto w = co_await conn->Write(http::HeadText(http::StatusLine(http::kHttp11, 101), answer));
  if (w.err) co_return Error::Wrap("flush response", w.err);
  // Placed below the framing layer: in WebSocket mode these bytes are frames that must still be
  // decoded.
  net::ConnPtr carried = WithRest(std::move(conn), std::move(rest));
  if (!upgrade_mode) carried = NewWebsocketConn(std::move(carried), true, max_frame_payload);
  std::string early(request.headers.Get("Sec-WebSocket-Protocol").value_or(""));
  if (!early.empty()) {
    // Accepts the standard alphabet and padding too: "ab+/" is read as "ab-_", and trailing '='
    // signs are dropped.
    for (char& c : early) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
    while (!early.empty() && early.back() == '=') early.pop_back();
    // A field that does not decode is ignored and the connection continues without early data.
    if (auto bytes = common::convert::Base64Decode(early, Base64Alphabet::kRawURL); bytes && !bytes->empty()) {
      auto* p = reinterpret_cast<const std::byte*>(bytes->data());
      // Placed above the framing layer, because early data is already plain payload and comes
      // before the first frame.
      carried = net::NewCachedConn(std::move(carried), std::vector<std::byte>(p, p + bytes->size()));
    }
  }
  co_return carried;
}

}  // namespace ferrox::transport::ws
