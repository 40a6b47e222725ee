// Raw DNS messages answered through the installed DNS service: single packets (the TUN hijack, the
// DNS adapter, DNS-over-HTTPS) and length-prefixed streams (RFC 1035 section 4.2.2).
#pragma once

#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "base/task.hpp"
#include "base/time.hpp"
#include "common/net/conn.hpp"
#include "component/dnsmsg/message.hpp"
#include "component/resolver/resolver.hpp"

namespace ferrox::component::resolver {

// The largest query a stream relay accepts, and the size of its buffer.
inline constexpr size_t kDnsStreamBufferSize = 16384;

// Answers through the DNS service in force; with none installed, ErrIPNotFound.
Task<Result<dnsmsg::Message>> ServeMsg(ContextPtr ctx, dnsmsg::Message msg);

// Parses `query`, answers it through ServeMsg and packs the reply into `out` (or into bytes of its
// own when it does not fit there: use the returned bytes, not the area). A failed answer becomes a
// server-failure reply. A positive `size_limit` truncates the reply to that size with TC set.
// `query` and `out` may share memory: the query is parsed before anything is written.
Task<Result<dnsmsg::Packed>> RelayDnsPacket(ContextPtr ctx, std::span<const uint8_t> query,
                                            std::span<uint8_t> out, int size_limit);

// Answers length-prefixed queries on `conn` until the peer stops, sends an oversized length, a
// query does not parse, or a write fails. The relay owns `conn` and closes it. A positive
// `read_timeout` bounds the wait for each query. Only a parse or write failure is returned.
Task<Error> RelayDnsConn(ContextPtr ctx, common::net::ConnPtr conn, Duration read_timeout);

}  // namespace ferrox::component::resolver
