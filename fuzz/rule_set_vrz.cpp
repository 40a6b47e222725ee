// Reads arbitrary bytes as a binary rule-set file into a domain and an IP strategy and, when that
// succeeds, matches a few names and addresses: the reader must never trust a count, never read out
// of bounds, and refuse bad input with an error. Input starting with 'R' is taken as the
// decompressed form and compressed here first, so the fuzzer reaches the structure behind zstd.
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/task.hpp"
#include "common/net/netip.hpp"
#include "rules/provider/parse.hpp"
#include "rules/provider/strategy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrox::rules::provider;
  std::string body(reinterpret_cast<const char*>(data), size);
  if (!body.empty() && body[0] == 'R') {
    std::string out(ZSTD_compressBound(body.size() - 1), '\0');
    const size_t n = ZSTD_compress(out.data(), out.size(), body.data() + 1, body.size() - 1, 1);
    if (ZSTD_isError(n)) return 0;
    out.resize(n);
    body = std::move(out);
  }
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());

  DomainStrategy domains;
  if (!RulesParse(bytes, domains, RuleFormat::kVrzRule)) {
    for (const char* name : {"example.com", "a.b.example.com", "*", "+", ".", "x..y", ""}) domains.MatchDomain(name);
  }
  IpCidrStrategy ips;
  if (!RulesParse(bytes, ips, RuleFormat::kVrzRule)) {
    for (const char* ip : {"0.0.0.0", "10.1.2.3", "255.255.255.255", "::", "2001:db8::1", "::ffff:1.2.3.4"}) {
      ips.ToIpCidr()->MatchIp(ferrox::common::net::IPAddr::Parse(ip).value());
    }
  }
  return 0;
}
