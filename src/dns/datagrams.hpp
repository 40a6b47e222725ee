// Datagrams by the batch: one call takes up to kSize queries off a socket, one sends the replies
// to them (the socket layer's batch calls). Each slot holds a whole datagram (64 KiB); a slot's
// pages are touched only as far as its datagrams reach.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "common/net/socket_calls.hpp"

namespace ferrox::dns {

class DatagramBatch {
 public:
  static constexpr size_t kSize = 32;

  // A reply the socket had no room for: the caller sends it when it has.
  struct Unsent {
    std::vector<uint8_t> reply;
    boost::asio::ip::udp::endpoint to;
  };

  explicit DatagramBatch(size_t slot_size);

  // Receives what waits on `fd` (non-blocking), up to kSize datagrams; drops the replies queued for
  // the previous batch. The count, or -1 with errno set.
  int Receive(int fd);
  std::span<const uint8_t> Datagram(size_t i) const;
  boost::asio::ip::udp::endpoint Sender(size_t i) const;

  // Queues `reply` to the sender of datagram `i`.
  void Reply(size_t i, std::vector<uint8_t> reply);
  // The slot of datagram `i`, for a reply packed over the query it no longer needs.
  std::span<uint8_t> Area(size_t i) { return {data_.get() + i * slot_size_, slot_size_}; }
  // Queues the first `len` bytes of Area(i) to the sender of datagram `i`.
  void ReplyInPlace(size_t i, size_t len);
  // Sends the queued replies; those that found the send buffer full come back, in order. A reply the
  // kernel refuses for another reason is dropped, as a lone send would drop it.
  std::vector<Unsent> Send(int fd);

 private:
  size_t slot_size_;
  std::unique_ptr<uint8_t[]> data_;
  std::array<sockaddr_storage, kSize> from_{};
  std::array<common::net::sys::Datagram, kSize> in_{};
  std::array<std::vector<uint8_t>, kSize> replies_;
  std::array<common::net::sys::Datagram, kSize> out_{};
  std::array<size_t, kSize> out_slot_{};
  size_t queued_ = 0;
  void Queue(size_t i, std::span<uint8_t> reply);
};

}  // namespace ferrox::dns
