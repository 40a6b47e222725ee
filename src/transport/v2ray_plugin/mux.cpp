#include "transport/v2ray_plugin/mux.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "common/net/read_full.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::transport::v2ray_plugin {
namespace {

constexpr size_t kMaxMetaLen = 512;
constexpr uint8_t kStatusKeepAlive = 4;
constexpr uint8_t kOptionData = 1;
// Metadata length 12, session 0, new, no data, TCP, port 0, IPv4 127.0.0.1.
constexpr std::array<uint8_t, 14> kOpening = {0x00, 0x0c, 0x00, 0x00, 0x01, 0x00, 0x01,
                                              0x00, 0x00, 0x01, 0x7f, 0x00, 0x00, 0x01};
constexpr std::array<uint8_t, 6> kEnd = {0x00, 0x04, 0x00, 0x00, 0x03, 0x00};

uint16_t Be16(const std::byte* p) { return uint16_t(uint16_t(p[0]) << 8 | uint16_t(p[1])); }

Task<void> EndAndClose(common::net::ConnPtr conn) {
  // The end frame is a courtesy: a peer that does not take it within a second is closed anyway.
  conn->SetWriteDeadline(common::net::DeadlineAfter(std::chrono::seconds(1)));
  co_await conn->Write(std::as_bytes(std::span(kEnd)));
  conn->Close();
}

}  // namespace

const Error& ErrInvalidMetaLen() {
  static const Error err = Error::Sentinel("invalid metalen");
  return err;
}

Mux::Mux(common::net::ConnPtr conn) : WrapperConn(std::move(conn)) {
  auto opening = std::as_bytes(std::span(kOpening));
  buf_.assign(opening.begin(), opening.end());
}

Task<IoResult> Mux::Write(std::span<const std::byte> data) {
  // A payload longer than the 16-bit length goes out as several data frames, in one write.
  const size_t total = data.size();
  do {
    const auto chunk = data.first(std::min<size_t>(data.size(), 0xffff));
    data = data.subspan(chunk.size());
    const std::byte head[8] = {std::byte{0}, std::byte{4}, std::byte{0}, std::byte{0}, std::byte{2}, std::byte{kOptionData},
                               std::byte(chunk.size() >> 8), std::byte(chunk.size())};
    buf_.insert(buf_.end(), head, head + 8);
    buf_.insert(buf_.end(), chunk.begin(), chunk.end());
  } while (!data.empty());
  IoResult r = co_await inner_->Write(buf_);
  buf_.clear();
  if (r.err) co_return IoResult{0, r.err};
  co_return IoResult{total, {}};
}

Task<IoResult> Mux::Read(std::span<std::byte> buf) {
  while (remain_ == 0) {
    std::array<std::byte, 6> head;
    IoResult r = co_await common::net::ReadFull(*inner_, head);
    if (r.err) co_return IoResult{0, r.err};
    const size_t meta_len = Be16(head.data());
    if (meta_len > kMaxMetaLen) co_return IoResult{0, ErrInvalidMetaLen()};
    // Metadata past session id, status and option (a new-session frame's address) is skipped, so
    // that the frame after it is read from its start.
    if (meta_len > 4) {
      std::array<std::byte, kMaxMetaLen> skip;
      r = co_await common::net::ReadFull(*inner_, std::span(skip).first(meta_len - 4));
      if (r.err) co_return IoResult{0, r.err};
    }
    const uint8_t status = uint8_t(head[4]), option = uint8_t(head[5]);
    if (option != kOptionData) continue;
    std::array<std::byte, 2> len;
    r = co_await common::net::ReadFull(*inner_, len);
    if (r.err) co_return IoResult{0, r.err};
    remain_ = Be16(len.data());
    if (status == kStatusKeepAlive) {
      // A keep-alive's data is padding: read past it.
      std::array<std::byte, 4096> skip;
      while (remain_ > 0) {
        r = co_await inner_->Read(std::span(skip).first(std::min(skip.size(), remain_)));
        if (r.err) co_return IoResult{0, r.err};
        remain_ -= r.n;
      }
    }
  }
  IoResult r = co_await inner_->Read(buf.first(std::min(buf.size(), remain_)));
  remain_ -= r.n;
  co_return r;
}

Error Mux::Close() {
  if (closed_.exchange(true)) return {};
  common::runtime::Spawn(inner_->GetExecutor(), EndAndClose(inner_), "mux end frame");
  return {};
}

}  // namespace ferrox::transport::v2ray_plugin
