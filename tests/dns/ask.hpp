// One exchange through a client under a bounded context, run to completion on a test runner.
#pragma once

#include "dns/client.hpp"
#include "support/co_run.hpp"

namespace ferrox::dns::testing {

inline Result<Message> Ask(ferrox::testing::CoRunner& run, DnsClientPtr c, Message q,
                           Duration limit = std::chrono::seconds(8)) {
  return run.Run([](DnsClientPtr c, Message q, Duration limit) -> Task<Result<Message>> {
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), limit);
    auto r = co_await c->ExchangeContext(ctx, std::move(q));
    cancel();
    co_return r;
  }(std::move(c), std::move(q), limit));
}

}  // namespace ferrox::dns::testing
