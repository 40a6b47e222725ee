/*
 * Moves UDP datagrams in batches between a socket and one block of equal slots. A round is
 * Receive, then Datagram and Sender by index, then queued replies, then Send. Slot i holds the
 * query and its sender's address until the next Receive overwrites them, so replies must be queued
 * and sent before that.
 */
#include "dns/datagrams.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ferrox::dns {

static_assert(DatagramBatch::kSize <= common::net::sys::kMaxBatch);

// The block is left uninitialised, since zeroing it would touch every page.
DatagramBatch::DatagramBatch(size_t slot_size)
    : slot_size_(slot_size), data_(std::make_unique_for_overwrite<uint8_t[]>(slot_size * kSize)) {}

int DatagramBatch::Receive(int fd) {
  queued_ = 0;
  for (size_t i = 0; i < kSize; ++i) {
    in_[i] = common::net::sys::Datagram{.data = data_.get() + i * slot_size_, .room = slot_size_, .peer = &from_[i]};
  }
  return common::net::sys::RecvBatch(fd, in_);
}

std::span<const uint8_t> DatagramBatch::Datagram(size_t i) const {
  return {data_.get() + i * slot_size_, in_[i].len};
}

boost::asio::ip::udp::endpoint DatagramBatch::Sender(size_t i) const {
  boost::asio::ip::udp::endpoint ep;
  const size_t len = std::min<size_t>(in_[i].peer_len, ep.capacity());
  std::memcpy(ep.data(), &from_[i], len);
  ep.resize(len);
  return ep;
}

void DatagramBatch::Reply(size_t i, std::vector<uint8_t> reply) {
  // `replies_` owns the bytes that `out_` points to until Send; its index is the queue position,
  // not `i`.
  replies_[queued_] = std::move(reply);
  Queue(i, replies_[queued_]);
}

void DatagramBatch::ReplyInPlace(size_t i, size_t len) {
  replies_[queued_].clear();
  Queue(i, {data_.get() + i * slot_size_, len});
}

void DatagramBatch::Queue(size_t i, std::span<uint8_t> reply) {
  out_slot_[queued_] = i;
  out_[queued_] = common::net::sys::Datagram{
      .data = reply.data(), .room = reply.size(), .len = reply.size(), .peer = &from_[i], .peer_len = in_[i].peer_len};
  ++queued_;
}

std::vector<DatagramBatch::Unsent> DatagramBatch::Send(int fd) {
  std::vector<Unsent> unsent;
  size_t sent = 0;
  while (sent < queued_) {
    const int n = common::net::sys::SendBatch(fd, std::span(out_).subspan(sent, queued_ - sent));
    if (n > 0) {
      // A call may send part of the queue: with 10 queued and 4 sent, the next one starts at 4.
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      for (size_t k = sent; k < queued_; ++k) {
        const auto* base = static_cast<const uint8_t*>(out_[k].data);
        // Replies inside the slots are copied, because the next Receive reuses that memory; owned
        // ones are moved.
        const bool in_place = base >= data_.get() && base < data_.get() + slot_size_ * kSize;
        std::vector<uint8_t> reply = in_place ? std::vector<uint8_t>(base, base + out_[k].len) : std::move(replies_[k]);
        unsent.push_back({std::move(reply), Sender(out_slot_[k])});
      }
      break;
    }
    ++sent;  // this one reply is refused
  }
  queued_ = 0;
  return unsent;
}

}  // namespace ferrox::dns
