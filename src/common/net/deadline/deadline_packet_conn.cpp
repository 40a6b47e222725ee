#include "common/net/deadline/deadline_packet_conn.hpp"

#include <cstring>

#include <boost/asio/co_spawn.hpp>

#include "common/net/deadline/deadline_buffer_packet_conn.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::common::net::deadline {

DeadlinePacketConn::DeadlinePacketConn(packet::EnhancePacketConnPtr inner)
    : PacketWrapper(inner), enhanced_(std::move(inner)), st_(std::make_shared<State>(inner_->GetExecutor())) {}

Task<PacketConn::ReadFromResult> DeadlinePacketConn::ReadFrom(std::span<std::byte> buf) {
  auto st = st_;
  auto inner = inner_;
  co_return co_await Emulate(
      Kind::kReadFrom, [&]() { return inner->ReadFrom(buf); },
      [&]() {
        auto bg = [](PacketConnPtr inner, std::shared_ptr<State> st, size_t size) -> Task<void> {
          std::vector<std::byte> bytes(size);
          auto r = co_await inner->ReadFrom(bytes);
          bytes.resize(r.n);
          {
            std::lock_guard lock(st->mu());
            st->bytes = std::move(bytes);
            st->addr = std::move(r.from);
            st->err = std::move(r.err);
            st->kind = Kind::kReadFrom;
            st->running = false;
          }
          st->waiters.ReleaseAll();
        };
        runtime::Spawn(inner->GetExecutor(), bg(inner, st, buf.size()), "deadline read");
      },
      [&](State& s) {
        // The datagram is cut to the caller's span; the rest of it is dropped.
        ReadFromResult out;
        out.n = std::min(buf.size(), s.bytes.size());
        if (out.n) std::memcpy(buf.data(), s.bytes.data(), out.n);
        out.from = std::move(s.addr);
        out.err = std::exchange(s.err, {});
        s.bytes.clear();
        return out;
      });
}

Task<packet::WaitReadResult> DeadlinePacketConn::WaitReadFrom() {
  auto st = st_;
  auto enhanced = enhanced_;
  co_return co_await Emulate(
      Kind::kWaitReadFrom, [&]() { return enhanced->WaitReadFrom(); },
      [&]() {
        auto bg = [](packet::EnhancePacketConnPtr inner, std::shared_ptr<State> st) -> Task<void> {
          auto r = co_await inner->WaitReadFrom();
          {
            std::lock_guard lock(st->mu());
            st->wait = std::move(r);
            st->kind = Kind::kWaitReadFrom;
            st->running = false;
          }
          st->waiters.ReleaseAll();
        };
        runtime::Spawn(enhanced->GetExecutor(), bg(enhanced, st), "deadline read");
      },
      [&](State& s) { return std::exchange(s.wait, {}); });
}

Error DeadlinePacketConn::SetReadDeadline(Deadline d) {
  if (st_->Arm(d, st_)) return {};
  return inner_->SetReadDeadline(d);
}

Error DeadlinePacketConn::SetDeadline(Deadline d) {
  Error err = SetReadDeadline(d);
  Error werr = inner_->SetWriteDeadline(d);
  return err ? err : werr;
}

bool DeadlinePacketConn::ReaderReplaceable() const {
  std::lock_guard lock(st_->mu());
  return st_->ReplaceableLocked(st_->kind != Kind::kNone);
}

packet::EnhancePacketConnPtr NewDeadlinePacketConn(PacketConnPtr pc) {
  auto bc = packet::AsPacketBufferConn(pc);
  auto enhanced = packet::NewEnhancePacketConn(std::move(pc));
  if (bc) return std::make_shared<BufferPacketConn>(std::move(enhanced), std::move(bc));
  return std::make_shared<DeadlinePacketConn>(std::move(enhanced));
}

}  // namespace ferrox::common::net::deadline
