// The DNS and cache routes, and DNS over HTTPS (RFC 8484).
#include <map>
#include <random>

#include "base/thread_engine.hpp"
#include "common/convert/base64.hpp"
#include "component/dnsmsg/message.hpp"
#include "component/resolver/relay.hpp"
#include "component/resolver/resolver.hpp"
#include "context/context.hpp"
#include "hub/route/handlers.hpp"

namespace ferrox::hub::route {
namespace {

namespace dnsmsg = component::dnsmsg;
namespace resolver = component::resolver;

// The shared DNS time limit of one exchange, on a scope of its own (not the request's).
constexpr auto kDnsTimeout = std::chrono::seconds(5);
constexpr size_t kDohMaxQuery = 65535;
constexpr int kDohMaxAnswer = 2048;
constexpr std::string_view kDnsDisabled = "DNS section is disabled";

// The codec's record-type mnemonics, reversed once.
const std::map<std::string, uint16_t, std::less<>>& TypeTable() {
  // Built on first use, under the language's guarantee that one thread initializes a local static.
  // The map is never freed, so it stays usable while other statics are destroyed at exit.
  static const auto* table = [] {
    auto* m = new std::map<std::string, uint16_t, std::less<>>();
    // The counter is wider than 16 bits on purpose: a uint16_t would wrap from 0xffff to 0 and the
    // loop would never end.
    for (uint32_t t = 0; t <= 0xffff; ++t) {
      std::string name = dnsmsg::TypeString(static_cast<uint16_t>(t));
      // Names that begin with TYPE stay out of the table, so QueryDNS rejects a type given in that
      // form.
      if (!name.starts_with("TYPE")) m->emplace(std::move(name), static_cast<uint16_t>(t));
    }
    return m;
  }();
  return *table;
}

uint16_t RandomID() {
  return static_cast<uint16_t>(ThreadEngine<std::mt19937>()());
}

// An empty section writes nothing, not even its key, so readers must treat a missing key as no
// records. Question, in AnswerJSON, is written even when empty.
void WriteRecords(common::json::Writer& j, std::string_view key, const std::vector<dnsmsg::RR>& records) {
  if (records.empty()) return;
  j.Key(key).BeginArray();
  for (const auto& rr : records) {
    std::string data = rr.DataString();
    std::erase(data, '\0');
    j.BeginObject().Member("TTL", rr.ttl).Member("data", data).Member("name", rr.name).Member("type", rr.rrtype);
    j.EndObject();
  }
  j.EndArray();
}

// The writer appends as it goes, so the order of calls is the order of keys in the output.
std::string AnswerJSON(const dnsmsg::Message& m) {
  common::json::Writer j;
  j.BeginObject();
  j.Member("AD", m.header.authenticated_data);
  WriteRecords(j, "Additional", m.additional);
  WriteRecords(j, "Answer", m.answer);
  WriteRecords(j, "Authority", m.authority);
  j.Member("CD", m.header.checking_disabled);
  j.Key("Question").BeginArray();
  for (const auto& q : m.question) {
    j.BeginObject().Member("Name", q.name).Member("Qtype", q.qtype).Member("Qclass", q.qclass).EndObject();
  }
  j.EndArray();
  j.Member("RA", m.header.recursion_available).Member("RD", m.header.recursion_desired);
  j.Member("Status", m.Rcode()).Member("TC", m.header.truncated);
  j.EndObject();
  return j.Take();
}

Task<void> FlushFakeIPPool(RouteRequest&, ResponseWriter& w) {
  // Without an enhancer there is no pool to flush, and the request still succeeds.
  if (auto enhancer = resolver::CurrentDns()->enhancer) {
    if (Error err = enhancer->FlushFakeIP()) {
      WriteError(w, 400, NewError(err.Message()));
      co_return;
    }
  }
  NoContent(w);
}

Task<void> FlushDnsCache(RouteRequest&, ResponseWriter& w) {
  resolver::ClearCache();
  NoContent(w);
  co_return;
}

Task<void> QueryDNS(RouteRequest& r, ResponseWriter& w) {
  // Fetched once, so the check and the exchange use the same resolver even if the current DNS
  // setup is replaced during the wait.
  auto active = resolver::CurrentDns()->resolver;
  if (!active) {
    WriteError(w, 500, NewError(kDnsDisabled));
    co_return;
  }
  std::string type_name = r.Query("type");
  if (type_name.empty()) type_name = "A";
  // The lookup is case-sensitive: the type must be spelled as the codec spells it.
  auto type = TypeTable().find(type_name);
  if (type == TypeTable().end()) {
    WriteError(w, 400, NewError("invalid query type"));
    co_return;
  }
  dnsmsg::Message query = dnsmsg::NewQuery(dnsmsg::Fqdn(r.Query("name")), type->second, RandomID());
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), kDnsTimeout);
  auto answer = co_await active->ExchangeContext(ctx, std::move(query));
  // Called before the result is examined, so the time limit is released on the failure path as
  // well.
  cancel();
  if (!answer) {
    WriteError(w, 500, NewError(answer.error().Message()));
    co_return;
  }
  // A message carrying a DNS error code is still an answer: it goes out with 200 and the code in
  // Status, for example 3 for a name that doesn't exist.
  WriteJSONText(w, 200, AnswerJSON(*answer));
}

}  // namespace

RouterPtr CacheRouter() {
  auto r = Router::New();
  // Both flushes change state, hence POST rather than GET.
  r->Post("/fakeip/flush", FlushFakeIPPool);
  r->Post("/dns/flush", FlushDnsCache);
  return r;
}

RouterPtr DnsRouter() {
  auto r = Router::New();
  r->Get("/query", QueryDNS);
  return r;
}

// GET and POST differ only in where the wire-format query comes from; once it is in query, both
// take the same path through the relay. Failures are answered as plain text, unlike the JSON
// routes above.
Task<void> DohHandler(RouteRequest& r, ResponseWriter& w) {
  if (!resolver::CurrentDns()->resolver) {
    WriteText(w, 500, kDnsDisabled);
    co_return;
  }
  std::string query;
  if (r.http.method == "GET") {
    // The URL-safe alphabet without padding, as RFC 8484 prescribes for the dns parameter.
    auto decoded = common::convert::Base64Decode(r.Query("dns"), common::convert::Base64Alphabet::kRawURL);
    if (!decoded) {
      WriteText(w, 500, decoded.error().Message());
      co_return;
    }
    query = std::move(decoded).value();
  } else if (r.http.method == "POST") {
    // The whole header value is compared, so a media type followed by parameters is refused too.
    if (r.Header("Content-Type") != "application/dns-message") {
      WriteText(w, 500, "invalid content-type");
      co_return;
    }
    // Moved to avoid a copy; the request's body must not be read after this.
    query = std::move(r.http.body);
    if (query.size() > kDohMaxQuery) query.resize(kDohMaxQuery);
  } else {
    WriteText(w, 405, "method not allowed");
    co_return;
  }

  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), kDnsTimeout);
  // Only a view: query has to stay alive and unchanged until the relay below has finished. As a
  // local of the coroutine it survives the suspension.
  std::span<const uint8_t> wire(reinterpret_cast<const uint8_t*>(query.data()), query.size());
  auto answer = co_await resolver::RelayDnsPacket(ctx, wire, {}, kDohMaxAnswer);
  cancel();
  if (!answer) {
    WriteText(w, 500, answer.error().Message());
    co_return;
  }
  auto bytes = answer->bytes();
  // Headers go in before WriteHeader, after which a writer is free to send the head.
  w.Header().Set("Content-Type", "application/dns-message");
  w.WriteHeader(200);
  (void)w.Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace ferrox::hub::route
