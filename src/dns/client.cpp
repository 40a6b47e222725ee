/*
 * Builds DNS clients from configured name servers and runs queries through them. `transform` picks
 * a transport by each entry's Net and adds wrappers that edit the query or filter the reply around
 * it. The plain client dials anew for each exchange and moves from UDP to TCP when a reply is
 * truncated. `batchExchange` starts a group of clients under one picker and returns the winner's
 * answer or a combined error. The system-client factory is process-wide state behind a mutex, read
 * while clients are being built.
 */
#include "dns/client.hpp"

#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "adapter/proxy_table.hpp"
#include "common/picker/picker.hpp"
#include "dns/doq.hpp"
#include "dns/exchange.hpp"
#include "dns/upstream.hpp"
#include "dns/util.hpp"
#include "log/log.hpp"

namespace ferrox::dns {

namespace dm = component::dnsmsg;
using common::net::IPAddr;
using common::net::Prefix;

namespace {

std::mutex g_system_mu;
SystemClientFactory g_system_factory;

// A client whose kind cannot serve yet: every exchange fails with its error.
class FailingClient final : public dnsClient {
 public:
  FailingClient(std::string addr, Error err) : addr_(std::move(addr)), err_(std::move(err)) {}
  std::string Address() override { return addr_; }
  Task<Result<Message>> ExchangeContext(ContextPtr, Message) override { co_return err_; }
  void ResetConnection() override {}

 private:
  std::string addr_;
  Error err_;
};

DnsClientPtr NewSystemClient() {
  // The factory is copied under the lock and called after its release, so a factory that comes
  // back to this code, for example through `transform`, does not deadlock on the mutex.
  SystemClientFactory f;
  {
    std::lock_guard lock(g_system_mu);
    f = g_system_factory;
  }
  if (f) return f();
  // The caller keeps this object, so a factory installed later does not revive it; the server list
  // has to be transformed again.
  return std::make_shared<FailingClient>("system", Error::New("system dns client not available"));
}

const Error& ErrAllFailed() {
  static const Error e = Error::Sentinel("all DNS requests failed");
  return e;
}

}  // namespace

bool ParamSwitch(const std::map<std::string, std::string>& params, std::string_view key) {
  // The key is copied into a std::string because the map's default comparison offers no lookup by
  // string_view.
  auto it = params.find(std::string(key));
  return it != params.end() && it->second == "true";
}

bool NameServer::Equal(const NameServer& other) const {
  return Net == other.Net && Addr == other.Addr && ProxyAdapter == other.ProxyAdapter &&
         ProxyName == other.ProxyName && Params == other.Params && PreferH3 == other.PreferH3;
}

void SetSystemClientFactory(SystemClientFactory f) {
  std::lock_guard lock(g_system_mu);
  g_system_factory = std::move(f);
}

DnsClients transform(const std::vector<NameServer>& servers, std::shared_ptr<component::resolver::Resolver> r) {
  DnsClients out;
  out.reserve(servers.size());
  for (const NameServer& s : servers) {
    DnsClientPtr c;
    if (s.Net == "tls") {
      c = newDoTClient(s.Addr, r, s.Params, s.ProxyAdapter, s.ProxyName);
    } else if (s.Net == "https") {
      c = newDoHClient(s.Addr, r, s.PreferH3, s.Params, s.ProxyAdapter, s.ProxyName);
    } else if (s.Net == "quic") {
      c = newDoQClient(s.Addr, r, s.Params, s.ProxyAdapter, s.ProxyName);
    } else if (s.Net == "dhcp") {
      c = NewDhcpClient(s.Addr);
    } else if (s.Net == "system") {
      c = NewSystemClient();
    } else if (s.Net == "rcode") {
      auto [code, addr] = newRCodeClient(s.Addr);
      c = std::make_shared<rcodeClient>(code, std::move(addr));
    } else {
      // Any other Net, the empty string included, is taken as plain DNS, so an unknown kind is not
      // rejected here.
      c = newClient(s.Addr, r, s.Net, s.Params, s.ProxyAdapter, s.ProxyName);
    }
    // The last wrapper is the outermost: a question of a disabled type is answered before the
    // subnet step runs. Both functions hand the client back unchanged when the parameters ask for
    // nothing.
    c = warpClientWithEdns0Subnet(std::move(c), s.Params);
    out.push_back(warpClientWithDisableTypes(std::move(c), s.Params));
  }
  return out;
}

// ---- plain client ----

DnsClientPtr newClient(const std::string& addr, UpstreamResolverPtr r, const std::string& net, const Params&,
                       constant::ProxyAdapterPtr adapter, const std::string& proxy_name) {
  std::string host, port;
  // There is no error to return from here: an address that does not split leaves both strings
  // empty, and the client is still built.
  if (auto hp = common::net::SplitHostPort(addr)) {
    host = hp->host;
    port = hp->port;
  }
  auto dialer = tunnel::NewDNSDialer(adapter::ProxyTable(), std::move(r), std::move(adapter), proxy_name);
  // The kind is reduced to two schemas, which `Address` prints and `ExchangeContext` dials: "tcp4"
  // becomes "tcp", while "" becomes "udp".
  return std::make_shared<client>(std::move(host), std::move(port), std::move(dialer),
                                  net.starts_with("tcp") ? "tcp" : "udp");
}

std::string client::Address() { return fmt::format("{}://{}", schema_, common::net::JoinHostPort(host_, port_)); }

Task<Result<Message>> client::ExchangeContext(ContextPtr ctx, Message msg) {
  const std::string network = schema_ == "udp" ? "udp" : "tcp";
  const std::string address = common::net::JoinHostPort(host_, port_);
  auto first = co_await dialer_->DialContext(ctx, network, address);
  if (!first) co_return first.error();
  common::net::ConnPtr conn = *first;

  // The exchange does not follow the caller's context: closing its connection ends it.
  auto work = [](common::net::ConnPtr conn, ContextPtr ctx, tunnel::DNSDialerPtr dialer, std::string network,
                 std::string host, std::string port, Message msg) -> Task<Result<Message>> {
    // All that the coroutine uses comes in as parameters, which live in its own frame. Captures
    // would live in the lambda object and dangle if the task were still running after the caller's
    // frame is gone.
    auto reply = co_await ExchangeConn(*conn, msg, network == "tcp");
    // Just a successful, truncated UDP reply goes on to the retry; errors and TCP replies return
    // as they are, so there is at most one retry.
    if (!reply || !reply->header.truncated || network != "udp") co_return reply;
    log::Debugln("[DNS] Truncated reply from {}:{} for {} over UDP, retrying over TCP", host, port,
                 msg.question.empty() ? std::string() : QuestionString(msg.question.front()));
    // The retry opens a second connection to the same host and port. If it fails, its error is
    // returned and the truncated UDP reply is not kept as a fallback.
    auto tcp = co_await dialer->DialContext(ctx, "tcp", common::net::JoinHostPort(host, port));
    if (!tcp) co_return tcp.error();
    auto again = co_await ExchangeConn(**tcp, msg, true);
    (*tcp)->Close();
    co_return again;
  };
  auto task = work(conn, ctx, dialer_, network, host_, port_, std::move(msg));
  auto result = co_await AwaitOrDone<Message>(ctx, std::move(task));
  // Reached on both outcomes: after a finished exchange it releases the connection, and after the
  // context ended first it breaks off the I/O still pending on it.
  conn->Close();
  co_return result;
}

// ---- fixed reply code ----

std::pair<int, std::string> newRCodeClient(const std::string& name) {
  static constexpr std::pair<std::string_view, int> kCodes[] = {
      {"success", dm::rcode::kSuccess},         {"format_error", dm::rcode::kFormatError},
      {"server_failure", dm::rcode::kServerFailure}, {"name_error", dm::rcode::kNameError},
      {"not_implemented", dm::rcode::kNotImplemented}, {"refused", dm::rcode::kRefused},
  };
  for (const auto& [n, code] : kCodes) {
    if (n == name) return {code, "rcode://" + name};
  }
  // No value is returned past this point, so the function depends on Fatalln not coming back.
  log::Fatalln("unsupported RCode type: {}", name);
}

// The query itself becomes the reply: its id and questions stay, no records are added, and just
// the response flag and the code change.
Task<Result<Message>> rcodeClient::ExchangeContext(ContextPtr, Message msg) {
  // `msg` is this client's own copy, so other clients still packing the query never see the change.
  msg.header.response = true;
  msg.header.rcode = uint8_t(rcode_);
  co_return msg;
}

// ---- disabled record types ----

DnsClientPtr warpClientWithDisableTypes(DnsClientPtr c, const Params& params) {
  // A set merges overlapping switches: "disable-ipv4" and "disable-qtype-1" both name type 1 and
  // leave one entry.
  std::set<uint16_t> types;
  if (ParamSwitch(params, kParamDisableIPv4)) types.insert(dm::type::kA);
  if (ParamSwitch(params, kParamDisableIPv6)) types.insert(dm::type::kAAAA);
  for (const auto& [key, value] : params) {
    if (!key.starts_with(kParamDisableQtypePrefix) || value != "true") continue;
    std::string_view num = std::string_view(key).substr(kParamDisableQtypePrefix.size());
    uint16_t t = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), t);
    // The whole suffix must be a number that fits 16 bits. "disable-qtype-28" yields 28 (AAAA),
    // while "28x" stops early, "70000" is out of range and an empty suffix has no digits; such
    // keys are skipped without a message.
    if (ec != std::errc() || end != num.data() + num.size() || num.empty()) continue;
    if (dm::TypeString(t).starts_with("TYPE")) continue;  // a type the codec does not know
    types.insert(t);
  }
  if (types.empty()) return c;
  return std::make_shared<clientWithDisableTypes>(std::move(c), std::move(types));
}

// One disabled question is enough to answer the whole message here, without asking the wrapped
// client.
Task<Result<Message>> clientWithDisableTypes::ExchangeContext(ContextPtr ctx, Message msg) {
  for (const auto& q : msg.question) {
    if (disableTypes_.contains(q.qtype)) co_return handleMsgWithEmptyAnswer(msg);
  }
  auto reply = co_await dnsClient_->ExchangeContext(ctx, std::move(msg));
  if (!reply) co_return reply;
  // All three sections are filtered, because a reply to a permitted question can still carry a
  // disabled type, such as an AAAA record in the additional section of an MX reply. The response
  // code stays even if the answer ends up empty.
  auto drop = [this](std::vector<RR>& s) {
    std::erase_if(s, [this](const RR& rr) { return disableTypes_.contains(rr.rrtype); });
  };
  drop(reply->answer);
  drop(reply->authority);
  drop(reply->additional);
  co_return reply;
}

// ---- EDNS client subnet ----

DnsClientPtr warpClientWithEdns0Subnet(DnsClientPtr c, const Params& params) {
  auto it = params.find(std::string(kParamECS));
  if (it == params.end() || it->second.empty()) return c;
  const std::string& value = it->second;
  Prefix prefix;
  if (auto p = Prefix::Parse(value)) {
    prefix = *p;
  } else if (auto ip = IPAddr::Parse(value)) {
    IPAddr a = ip->Is4() ? *ip : IPAddr::V6(ip->As16Bytes());
    prefix = Prefix(a, a.BitLen());
  } else {
    log::Warnln("DNS [{}] config with invalid ecs: {}", c->Address(), value);
    // A bad value costs just the subnet option; the server stays usable without the wrapper.
    return c;
  }
  log::Debugln("DNS [{}] config with ecs: {}", c->Address(), prefix.String());
  return std::make_shared<clientWithEdns0Subnet>(std::move(c), prefix, ParamSwitch(params, kParamECSOverride));
}

bool setEdns0Subnet(Message& msg, const Prefix& prefix, bool override_) {
  dm::OPTData* opt = msg.GetOPT();
  // A subnet the query already carries wins unless overriding is on; this is the one case that
  // leaves the message untouched and returns false.
  if (opt && opt->GetClientSubnet() && !override_) return false;
  if (!opt) {
    RR rr;
    rr.name = ".";
    rr.rrtype = dm::type::kOPT;
    rr.rrclass = 0;
    rr.data = dm::OPTData{};
    msg.additional.push_back(std::move(rr));
    // The pointer is fetched after the push_back, since growing `additional` may move its records.
    opt = msg.GetOPT();
  }
  dm::ClientSubnet subnet;
  if (auto old = opt->GetClientSubnet()) subnet.scope_prefix = old->scope_prefix;
  const IPAddr& a = prefix.Addr();
  subnet.family = a.Is4() ? 1 : 2;
  subnet.source_prefix = uint8_t(prefix.Bits());
  subnet.address.assign(a.data(), a.data() + a.size());
  opt->SetClientSubnet(subnet);
  return true;
}

Task<Result<Message>> clientWithEdns0Subnet::ExchangeContext(ContextPtr ctx, Message msg) {
  // The result is ignored because the query goes out either way, with the configured subnet or
  // with its own.
  setEdns0Subnet(msg, ecsPrefix_, ecsOverride_);
  co_return co_await dnsClient_->ExchangeContext(ctx, std::move(msg));
}

// ---- batch ----

Task<Result<BatchAnswer>> batchExchange(ContextPtr ctx, DnsClients clients, Message msg) {
  using Picker = common::picker::Picker<std::optional<Message>>;
  auto [picker, pctx] = Picker::WithTimeout(ctx, kDnsTimeout);
  std::string domain;
  std::string qtype;
  // `domain` and `qtype` serve the log lines alone; a message without a question is still sent,
  // with both left empty.
  if (!msg.question.empty()) {
    domain = msg.question.front().name;
    while (domain.ends_with('.')) domain.pop_back();
    qtype = dm::TypeString(msg.question.front().qtype);
  }
  for (const DnsClientPtr& c : clients) {
    // List order matters here: clients before this one have already been started, those after it
    // are not asked. The picker is closed and waited for, and its result is dropped in favour of
    // the local reply.
    if (c->AnswersLocally()) {
      auto reply = co_await c->ExchangeContext(pctx, msg);
      picker->Close();
      co_await picker->Wait();
      if (!reply) co_return reply.error();
      co_return BatchAnswer{std::move(*reply), false};
    }
    // Captured by value, so each task has its own message and does not lean on the loop's
    // variables.
    picker->RunTask([c, pctx = pctx, msg, domain, qtype]() -> Task<Result<std::optional<Message>>> {
      log::Debugln("[DNS] resolve {} {} from {}", domain, qtype, c->Address());
      auto reply = co_await c->ExchangeContext(pctx, msg);
      if (!reply) co_return reply.error();
      const uint8_t rc = reply->header.rcode;
      // These codes become errors so that another server can still win. Other codes pass as
      // answers, including a name error, which is a valid result.
      if (rc == dm::rcode::kServerFailure || rc == dm::rcode::kRefused) {
        co_return Error::New("server failure: " + dm::RcodeString(rc));
      }
      log::Debugln("[DNS] {} --> {} from {}", domain, msgToLogString(*reply), c->Address());
      co_return std::optional<Message>(std::move(*reply));
    });
  }
  std::optional<Message> answer = co_await picker->Wait();
  picker->Close();
  if (answer) co_return BatchAnswer{std::move(*answer), true};
  // The first error is quoted in the text and also passed on as the cause; the bare sentinel is
  // left for a picker that recorded none.
  if (Error first = picker->Err()) {
    co_return Error::WrapText(fmt::format("{}, first error: {}", ErrAllFailed().Message(), first.Message()), first);
  }
  co_return ErrAllFailed();
}

// ---- policies ----

DnsClients domainTriePolicy::Match(std::string_view domain) const {
  if (!trie_) return {};
  const auto* node = trie_->Search(domain);
  if (!node) return {};
  // The list is returned by value, so its shared pointers keep the clients alive through the query
  // even if the policy is dropped meanwhile.
  return node->Data();
}

DnsClients domainMatcherPolicy::Match(std::string_view domain) const {
  // A null matcher matches nothing. A match with an empty client list looks the same to the caller
  // as no match.
  if (matcher_ && matcher_->MatchDomain(domain)) return dnsClients_;
  return {};
}

}  // namespace ferrox::dns
