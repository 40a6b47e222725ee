// DNS over QUIC: one connection per server, one bidirectional stream per query, each message
// behind a two-byte length.
#include "dns/doq.hpp"

#include <shared_mutex>

#include <fmt/format.h>

#include "adapter/proxy_table.hpp"
#include "component/ca/config.hpp"
#include "component/ca/verify.hpp"
#include "common/net/read_full.hpp"
#include "dns/client.hpp"
#include "dns/exchange.hpp"
#include "log/log.hpp"

namespace ferrox::dns {

namespace quic = transport::quic;

Task<Result<quic::ConnectionPtr>> DialDnsQuic(context::ContextPtr ctx, tunnel::DNSDialerPtr dialer, std::string addr,
                                              std::string server_name, std::string alpn, bool skip_verify,
                                              bool early_data, quic::TokenStorePtr tokens) {
  // This first UDP connection carries no data: it is opened to learn which address the dialer
  // arrives at for the name, and closed once that is read.
  auto probe = co_await dialer->DialContext(ctx, "udp", addr);
  if (!probe) co_return Error::WrapText("failed to open a QUIC connection: " + probe.error().Message(), probe.error());
  const common::net::Addr remote = (*probe)->RemoteAddr();
  (*probe)->Close();
  // The QUIC dial below needs a numeric address, so a remote that is still a name ends here,
  // before a packet socket is opened.
  if (!remote.IP()) co_return Error::Format("failed to open a QUIC connection: {} is no IP address", remote);
  auto pc = co_await dialer->ListenPacket(ctx, "udp", remote.String());
  if (!pc) co_return pc.error();
  quic::ClientOptions o;
  o.alpn = {std::move(alpn)};
  o.server_name = std::move(server_name);
  o.insecure = skip_verify;
  // The chain check is installed only when verification is wanted; otherwise the insecure flag
  // stands alone.
  if (!skip_verify) {
    o.verify = component::ca::VerifyServerChain;
  }
  o.handshake_timeout = std::chrono::seconds(5);
  o.idle_timeout = std::chrono::seconds(30);
  o.early_data = early_data;
  o.tokens = std::move(tokens);
  auto conn = co_await quic::Dial(*pc, common::net::Addr::Udp(*remote.IP()), std::move(o));
  // The packet socket is closed here only on failure. On success it stays open, because the
  // connection runs over it.
  if (!conn) {
    (*pc)->Close();
    co_return Error::WrapText(fmt::format("opening quic connection to {}: {}", addr, conn.error()), conn.error());
  }
  co_return *conn;
}

// Recognizes a lost connection by its message text. It searches within the text because SendOnce
// wraps errors, as in "reading response from X: quic: idle timeout". If the wording of these
// messages changes, the retry in Exchange silently stops working.
bool IsQuicRetryError(const Error& err) {
  const std::string text = err.Message();
  for (std::string_view mark : {"quic: idle timeout", "quic: connection closed by peer", "stateless reset"}) {
    if (text.find(mark) != std::string::npos) return true;
  }
  return false;
}

namespace {

// Keeps one connection in conn_, guarded by mu_, and shares it among queries. The lock is held
// only to read, store or drop the pointer and never across a suspension, so a slow dial does not
// block the others.
class dnsOverQUIC final : public dnsClient, public std::enable_shared_from_this<dnsOverQUIC> {
 public:
  dnsOverQUIC(std::string addr, tunnel::DNSDialerPtr dialer, bool skip)
      : addr_(std::move(addr)), dialer_(std::move(dialer)), skipCertVerify_(skip) {}
  ~dnsOverQUIC() override { CloseWith(0); }

  std::string Address() override { return addr_; }

  Task<Result<Message>> ExchangeContext(ContextPtr ctx, Message msg) override {
    const uint16_t id = msg.header.id;
    // The query goes out with ID zero. Its own stream pairs it with its reply, so the caller's ID
    // can simply be written back.
    msg.header.id = 0;
    // The exchange gets its own shared pointer, so the client stays alive for as long as that
    // coroutine runs.
    auto r = co_await AwaitOrDone<Message>(ctx, Exchange(shared_from_this(), ctx, std::move(msg)));
    // A failure of whatever kind drops the connection, and the next query dials a new one.
    if (!r) CloseWith(1);
    if (r) r->header.id = id;
    co_return r;
  }

  void ResetConnection() override { CloseWith(0); }

 private:
  // Retries only if a connection was already there at the start, since that one may have died
  // while idle; an error on a newly dialed one is returned at once. At most three sends take
  // place.
  static Task<Result<Message>> Exchange(std::shared_ptr<dnsOverQUIC> self, ContextPtr ctx, Message msg) {
    bool existed = false;
    {
      std::shared_lock lock(self->mu_);
      existed = self->conn_ != nullptr;
    }
    auto reply = co_await self->SendOnce(ctx, msg);
    for (int retries = 0; existed && !reply && IsQuicRetryError(reply.error()) && retries < 2; ++retries) {
      log::Debugln("re-creating the QUIC connection and retrying due to {}", reply.error());
      // The dead connection must be dropped first, so that SendOnce finds none and dials.
      self->CloseWith(1);
      reply = co_await self->SendOnce(ctx, msg);
    }
    co_return reply;
  }

  // Returns the stored connection if reuse is allowed and it is still open; otherwise closes it,
  // dials, and stores the new one only after the dial succeeded. Passing false for reuse forces a
  // new dial even if the old connection looks open.
  Task<Result<quic::ConnectionPtr>> Connection(const ContextPtr& ctx, bool reuse) {
    {
      std::shared_lock lock(mu_);
      if (conn_ && reuse && !conn_->Closed()) co_return conn_;
      if (conn_) conn_->Close(0);
    }
    auto hp = common::net::SplitHostPort(addr_);
    if (!hp) co_return hp.error();
    // The host part alone is the TLS server name, while the dial takes the full address with its
    // port.
    auto c = co_await DialDnsQuic(ctx, dialer_, addr_, hp->host, "doq", skipCertVerify_, false, tokens_);
    if (!c) co_return c.error();
    std::unique_lock lock(mu_);
    conn_ = *c;
    co_return *c;
  }

  Task<Result<Message>> SendOnce(const ContextPtr& ctx, const Message& msg) {
    auto conn = co_await Connection(ctx, true);
    if (!conn) co_return conn.error();
    auto packed = msg.Pack();
    if (!packed) co_return Error::WrapText("failed to pack DNS message for DoQ: " + packed.error().Message(), packed.error());
    auto stream = co_await (*conn)->OpenStream();
    if (!stream) {
      // A connection can look open and still refuse a stream, so one replacement is tried here.
      // This is separate from the retries in Exchange and does not depend on the error's text.
      conn = co_await Connection(ctx, false);
      if (!conn) co_return conn.error();
      stream = co_await (*conn)->OpenStream();
      if (!stream) co_return stream.error();
    }
    auto s = *stream;
    std::vector<std::byte> out(2 + packed->size());
    // The length goes high byte first: a 300-byte message gives 0x01 and 0x2C, and the buffer
    // holds 302 bytes.
    out[0] = static_cast<std::byte>(packed->size() >> 8);
    out[1] = static_cast<std::byte>(packed->size());
    std::memcpy(out.data() + 2, packed->data(), packed->size());
    if (auto w = co_await s->Write(out); w.err) {
      s->Close();
      co_return Error::WrapText("failed to write to a QUIC stream: " + w.err.Message(), w.err);
    }
    // Ends the sending side only, which tells the server that the query is complete; the reply is
    // still read from the same stream.
    s->CloseWrite();
    std::byte len[2];
    auto r = co_await common::net::ReadFull(*s, len);
    std::vector<std::byte> body;
    if (!r.err) {
      // The reverse of the prefix above: 0x01 and 0x2C give 256 + 44 = 300. The body is read to
      // exactly that size, and a short stream is an error.
      body.resize(std::to_integer<size_t>(len[0]) << 8 | std::to_integer<size_t>(len[1]));
      r = co_await common::net::ReadFull(*s, body);
    }
    // Closed before the error check so that both outcomes release the stream.
    s->Close();
    if (r.err) co_return Error::WrapText(fmt::format("reading response from {}: {}", addr_, r.err), r.err);
    auto reply = Message::Parse(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    if (!reply) co_return Error::WrapText(fmt::format("unpacking response from {}: {}", addr_, reply.error()), reply.error());
    co_return std::move(*reply);
  }

  // Does nothing without a connection, so repeated calls are harmless. Clearing the pointer is
  // what makes the next query dial.
  void CloseWith(uint64_t code) {
    std::unique_lock lock(mu_);
    if (!conn_) return;
    conn_->Close(code);
    conn_.reset();
  }

  std::string addr_;
  tunnel::DNSDialerPtr dialer_;
  bool skipCertVerify_;
  // The server's address tokens, kept for the client's life: a new connection shows one and is
  // spared the wait for address validation.
  quic::TokenStorePtr tokens_ = std::make_shared<quic::TokenStore>(1, 10);
  std::shared_mutex mu_;
  quic::ConnectionPtr conn_;
};

}  // namespace

// The address must have the form host:port. It is not checked here: a malformed one shows up as an
// error when the first connection is made.
DnsClientPtr newDoQClient(const std::string& addr, UpstreamResolverPtr r, const Params& params,
                          constant::ProxyAdapterPtr adapter, const std::string& proxy_name) {
  auto dialer = tunnel::NewDNSDialer(adapter::ProxyTable(), std::move(r), std::move(adapter), proxy_name);
  return std::make_shared<dnsOverQUIC>(addr, std::move(dialer), ParamSwitch(params, kParamSkipCertVerify));
}

}  // namespace ferrox::dns
