// The routines the TCP road, the UDP road and the DNS dialer share: the fix-up of a record before
// routing, the retry loop every tunnel dial goes through, and the per-connection log lines.
#pragma once

#include <functional>
#include <string>

#include "base/result.hpp"
#include "base/task.hpp"
#include "component/slowdown/slowdown.hpp"
#include "constant/adapters.hpp"
#include "constant/metadata.hpp"
#include "constant/rule.hpp"
#include "context/context.hpp"

namespace ferrox::tunnel {

class Tunnel;

// Dial attempts of one retry loop.
inline constexpr int kMaxDialAttempts = 10;
// What all attempts of one tunnel dial may take together.
inline constexpr Duration kDialTimeout = std::chrono::seconds(5);

// Unmaps an IPv4-mapped destination, and turns a host name that is an IP literal into the
// destination address.
void FixMetadata(constant::Metadata& metadata);
// Reverse-maps fake and recorded addresses to their names through the installed enhancer and
// applies the hosts table's aliases; "fake DNS record <ip> missing" for an unknown fake address.
Error PreHandleMetadata(constant::Metadata& metadata);
// True for the sentinel errors after which another attempt cannot succeed.
bool ShouldStopRetry(const Error& err);

// Up to ten attempts with a growing back-off between them (10 ms, then up to 20, 40 … 1000 ms);
// `on_failure` sees every failed attempt. Ends early on a success, on an error that ShouldStopRetry
// names, and when `ctx` ends during a back-off (with the last attempt's error).
// `attempt` is (context::ContextPtr) -> Task<Result<T>>, `on_failure` (const Error&) -> void; both
// are kept in the loop's frame while it runs.
template <typename T, typename Attempt, typename OnFailure>
Task<Result<T>> Retry(context::ContextPtr ctx, Attempt attempt, OnFailure on_failure) {
  Result<T> r = co_await attempt(ctx);
  if (r) co_return r;
  // Only a failed first attempt needs the back-off.
  component::slowdown::SlowDown backoff;
  for (int tried = 1;; ++tried) {
    on_failure(r.error());
    if (ShouldStopRetry(r.error()) || tried == kMaxDialAttempts) break;
    if (Error waited = co_await backoff.Wait(ctx)) break;
    r = co_await attempt(ctx);
    if (r) co_return r;
  }
  co_return r;
}

// The info line of a dialed connection.
void LogMetadata(const Tunnel& tunnel, const constant::Metadata& metadata, const constant::Rule* rule,
                 const constant::Connection& conn);
// The warning of a failed dial.
void LogMetadataErr(const constant::Metadata& metadata, const constant::Rule* rule,
                    const constant::ProxyAdapter& proxy, const Error& err);

// The record in its debugging form: its type and every field with name and value.
std::string MetadataDebugText(const constant::Metadata& metadata);

}  // namespace ferrox::tunnel
