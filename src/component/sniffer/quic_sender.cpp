/*
 * Runs each datagram through packet opening, frame reading and CRYPTO reassembly while sniffing is
 * open, then passes it to the inner sender whatever came of that. A name found, a read error,
 * Close and the timeout in DoSniff all end in EndLocked, which drops the buffer and sets done_.
 * DoSniff waits for that event without holding mu_, hands a found name to replace_, and then runs
 * the inner DoSniff.
 */
#include "component/sniffer/quic_sender.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "component/sniffer/quic_initial.hpp"
#include "component/sniffer/sniff.hpp"

namespace ferrox::component::sniffer {
namespace {

const Error& ErrShortBuffer() {
  static const Error e = Error::Sentinel("short buffer");
  return e;
}

// Waits until `event` is set (true) or the clock passes `deadline` (false).
Task<bool> WaitUntil(common::runtime::Event& event, Duration deadline) {
  using namespace asio::experimental::awaitable_operators;
  // The wait resumes when either side finishes and cancels the other. Asking the event again below
  // lets a set that coincides with the timeout count as set.
  if (!event.IsSet()) co_await (event.Wait() || SleepUntil(deadline));
  co_return event.IsSet();
}

bool SkipVarints(std::span<const uint8_t>& in, int count) {
  uint64_t ignored;
  for (int i = 0; i < count; ++i) {
    if (!quic::ReadVarint(in, ignored)) return false;
  }
  return true;
}

}  // namespace

void QuicPacketSender::Send(constant::PacketAdapterPtr packet) {
  if (!Closed()) {
    auto data = packet->Data();
    // Must come before the move below gives the packet away. An error only ends sniffing.
    if (ReadQuicData({reinterpret_cast<const uint8_t*>(data.data()), data.size()})) End();
  }
  inner_->Send(std::move(packet));
}

Task<Error> QuicPacketSender::DoSniff(constant::Metadata& metadata) {
  const bool ended = co_await WaitUntil(done_, GetClock().Monotonic() + kSniffWait);
  if (ended) {
    std::shared_lock lock(mu_);
    // replace_ runs under the shared lock, so it must not call anything that takes mu_
    // exclusively.
    if (result_) replace_(metadata, *result_);
  } else {
    End();
  }
  co_return co_await inner_->DoSniff(metadata);
}

void QuicPacketSender::Close() {
  inner_->Close();
  End();
}

bool QuicPacketSender::Closed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

std::optional<std::string> QuicPacketSender::SniffResult() const {
  std::shared_lock lock(mu_);
  return result_;
}

void QuicPacketSender::End() {
  std::unique_lock lock(mu_);
  EndLocked();
}

// Needs mu_ held exclusively; TryAssemble calls this rather than End because the mutex is not
// recursive. Repeated calls do nothing, and result_ is kept for DoSniff.
void QuicPacketSender::EndLocked() {
  if (closed_) return;
  closed_ = true;
  buffer_ = {};
  ranges_.clear();
  length_ = 0;
  done_.Set();
}

Error QuicPacketSender::ReadQuicData(std::span<const uint8_t> datagram) {
  auto opened = quic::OpenInitial(datagram);
  if (!opened) return opened.error();
  if (!*opened) return {};  // not an Initial packet: sniffing goes on
  return ReadFrames((*opened)->Payload());
}

Error QuicPacketSender::ReadFrames(std::span<const uint8_t> p) {
  while (!p.empty()) {
    if (Closed()) return {};
    const uint8_t type = p[0];
    p = p.subspan(1);
    switch (type) {
      case 0x00:  // PADDING
      case 0x01:  // PING
        break;
      case 0x02:  // ACK
      case 0x03: {
        uint64_t ranges = 0;
        if (!SkipVarints(p, 2) || !quic::ReadVarint(p, ranges)) return Error::UnexpectedEOF();
        // Each range is two varints of at least one byte: a count the payload cannot hold is cut.
        if (ranges > p.size() / 2) return Error::UnexpectedEOF();
        // One first range, then a gap and a length for each further one: a count of 2 skips 1 + 4
        // = 5 varints.
        if (!SkipVarints(p, 1 + 2 * static_cast<int>(ranges))) return Error::UnexpectedEOF();
        if (type == 0x03 && !SkipVarints(p, 3)) return Error::UnexpectedEOF();
        break;
      }
      case 0x06: {  // CRYPTO
        uint64_t offset = 0, length = 0;
        if (!quic::ReadVarint(p, offset) || !quic::ReadVarint(p, length)) return Error::UnexpectedEOF();
        if (length > p.size()) return Error::UnexpectedEOF();
        // Both values are varints below 2^62, so the sum cannot wrap.
        if (offset + length > kCryptoLimit) return ErrShortBuffer();
        if (Error e = StoreCrypto(offset, p.first(static_cast<size_t>(length)))) return e;
        p = p.subspan(static_cast<size_t>(length));
        break;
      }
      case 0x1c: {  // CONNECTION_CLOSE
        uint64_t reason = 0;
        if (!SkipVarints(p, 2) || !quic::ReadVarint(p, reason) || reason > p.size()) return Error::UnexpectedEOF();
        p = p.subspan(static_cast<size_t>(reason));
        break;
      }
      default:
        return quic::ErrNotInitial();
    }
  }
  // Waits for the last frame, since one packet can carry several pieces of the stream in any
  // order.
  return TryAssemble();
}

Error QuicPacketSender::StoreCrypto(uint64_t offset, std::span<const uint8_t> data) {
  std::unique_lock lock(mu_);
  if (closed_) return {};
  if (buffer_.empty()) buffer_ = common::buf::PooledBuffer::Get(kCryptoLimit);
  const size_t at = static_cast<size_t>(offset);
  const size_t end = at + data.size();
  if (end > length_) {
    // Bytes between the old end and this frame are not received yet; zero them so that no
    // pooled garbage is ever parsed.
    if (at > length_) std::memset(buffer_.data() + length_, 0, at - length_);
    length_ = end;
  }
  if (!data.empty()) std::memcpy(buffer_.data() + at, data.data(), data.size());
  ranges_.emplace_back(offset, end);
  std::sort(ranges_.begin(), ranges_.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& r : ranges_) {
    // With starts sorted, a piece that overlaps or touches the last one extends it: [0,100) and
    // [50,200) become [0,200), while [300,400) stays separate.
    if (!merged.empty() && r.first <= merged.back().second) merged.back().second = std::max(merged.back().second, r.second);
    else merged.push_back(r);
  }
  ranges_ = std::move(merged);
  return {};
}

Error QuicPacketSender::TryAssemble() {
  std::optional<Result<std::string>> host;
  {
    // Keeps EndLocked from releasing buffer_ while the parser reads it.
    std::shared_lock lock(mu_);
    if (closed_ || ranges_.size() != 1 || ranges_[0].first != 0 || ranges_[0].second != length_ || length_ <= 4) {
      return {};
    }
    const auto* b = reinterpret_cast<const uint8_t*>(buffer_.data());
    // Bytes 2 and 3 end the handshake header's length field: 01 fc gives 508, so length_ must be
    // 512. Until then more data is awaited.
    if (size_t{static_cast<uint16_t>(b[2] << 8 | b[3])} + 4 != length_) return {};
    host.emplace(ReadClientHello({b, length_}));
  }
  if (!*host) return host->error();
  std::unique_lock lock(mu_);
  // Sniffing may have ended between the two locks; a late name is then discarded.
  if (closed_) return {};
  result_ = std::move(**host);
  EndLocked();
  return {};
}

}  // namespace ferrox::component::sniffer
