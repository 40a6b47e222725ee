/*
 * Answers raw DNS queries by parsing them, passing them to the current service and packing the
 * reply into memory the caller supplies. RelayDnsConn puts stream framing around RelayDnsPacket,
 * which calls ServeMsg and uses MakeReply to tie the answer to its query. On a stream one pooled
 * buffer holds first the query and then the reply, so queries are handled strictly one after
 * another.
 */
#include "component/resolver/relay.hpp"

#include <cstring>

#include "common/buf/pooled_buffer.hpp"
#include "context/context.hpp"

namespace ferrox::component::resolver {

using dnsmsg::Message;

namespace {

constexpr Duration kStreamQueryTimeout = 5s;

// Makes `m` a reply to `query`: id, QR, opcode, the RD and CD bits of a standard query, rcode 0,
// and exactly the query's first question.
void MakeReply(Message& m, const Message& query) {
  m.header.id = query.header.id;
  m.header.response = true;
  m.header.opcode = query.header.opcode;
  if (query.header.opcode == 0) {
    m.header.recursion_desired = query.header.recursion_desired;
    m.header.checking_disabled = query.header.checking_disabled;
  }
  m.header.rcode = dnsmsg::rcode::kSuccess;
  // A query without a question leaves the questions of `m` as they are.
  if (!query.question.empty()) m.question.assign(1, query.question.front());
}

std::span<std::byte> AsBytes(uint8_t* p, size_t n) { return {reinterpret_cast<std::byte*>(p), n}; }

Task<bool> ReadFull(common::net::Conn& conn, std::span<std::byte> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await conn.Read(buf.subspan(got));
    got += r.n;
    // An error that arrives together with the last needed bytes is ignored.
    if (r.err && got < buf.size()) co_return false;
  }
  co_return true;
}

}  // namespace

Task<Result<dnsmsg::Message>> ServeMsg(ContextPtr ctx, dnsmsg::Message msg) {
  // The copied pointer keeps this service alive if PublishDns replaces the state during the wait.
  auto svc = CurrentDns()->service;
  if (!svc) co_return ErrIPNotFound();
  co_return co_await svc->ServeMsg(std::move(ctx), std::move(msg));
}

Task<Result<dnsmsg::Packed>> RelayDnsPacket(ContextPtr ctx, std::span<const uint8_t> query,
                                            std::span<uint8_t> out, int size_limit) {
  auto parsed = Message::Parse(query);
  if (!parsed) co_return parsed.error();
  auto answer = co_await ServeMsg(std::move(ctx), *parsed);
  if (!answer) {
    Message fail;
    MakeReply(fail, *parsed);
    fail.header.rcode = dnsmsg::rcode::kServerFailure;
    co_return fail.PackInto(out);
  }
  // MakeReply resets the rcode to success, so a name error (3), for example, has to be saved
  // across it.
  uint8_t rcode = answer->header.rcode;
  MakeReply(*answer, *parsed);
  answer->header.rcode = rcode;
  // Compress before truncating so that the cut is measured on the bytes that go out.
  answer->compress = true;
  if (size_limit > 0) answer->Truncate(static_cast<size_t>(size_limit));
  co_return answer->PackInto(out);
}

Task<Error> RelayDnsConn(ContextPtr ctx, common::net::ConnPtr conn, Duration read_timeout) {
  auto buf = common::buf::PooledBuffer::Get(kDnsStreamBufferSize);
  // Declared after `buf`, so the connection is closed before the buffer is released.
  struct CloseOnExit {
    common::net::Conn& c;
    ~CloseOnExit() { c.Close(); }
  } close_on_exit{*conn};
  auto* base = reinterpret_cast<uint8_t*>(buf.data());

  for (;;) {
    // One deadline spans both the prefix and the body, and is renewed for the next query.
    if (read_timeout > Duration::zero()) conn->SetReadDeadline(common::net::DeadlineAfter(read_timeout));
    uint8_t prefix[2];
    if (!co_await ReadFull(*conn, AsBytes(prefix, 2))) co_return Error{};
    // Big-endian: bytes 0x01 0x2C announce a query of 300 bytes.
    size_t len = size_t(prefix[0]) << 8 | prefix[1];
    if (len > kDnsStreamBufferSize) co_return Error{};
    if (!co_await ReadFull(*conn, AsBytes(base, len))) co_return Error{};

    auto [qctx, cancel] = context::WithTimeout(ctx ? ctx : context::Context::Background(), kStreamQueryTimeout);
    // The output area overlaps the query and starts two bytes in, which leaves room for the length
    // prefix. Limit 0 turns truncation off.
    auto reply = co_await RelayDnsPacket(qctx, std::span<const uint8_t>(base, len),
                                         std::span<uint8_t>(base + 2, kDnsStreamBufferSize - 2), 0);
    cancel();
    if (!reply) co_return reply.error();

    size_t n = reply->size();
    IoResult w;
    if (reply->InPlace()) {
      // The reply sits right behind the two reserved bytes: one write, no copy.
      base[0] = static_cast<uint8_t>(n >> 8);
      base[1] = static_cast<uint8_t>(n);
      w = co_await conn->Write(std::span<const std::byte>(buf.data(), n + 2));
    } else {
      // A reply that did not fit the 16382 bytes has storage of its own and is copied behind a new
      // prefix.
      auto out = common::buf::PooledBuffer::Get(n + 2);
      auto* o = reinterpret_cast<uint8_t*>(out.data());
      o[0] = static_cast<uint8_t>(n >> 8);
      o[1] = static_cast<uint8_t>(n);
      std::memcpy(o + 2, reply->data(), n);
      w = co_await conn->Write(std::span<const std::byte>(out.data(), n + 2));
    }
    if (w.err) co_return w.err;
  }
}

}  // namespace ferrox::component::resolver
