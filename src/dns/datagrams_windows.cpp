/*
 * Provides the datagram batch on Winsock with one recvfrom or sendto call per datagram. Receive
 * fills the slots in order until the socket has nothing more or the batch is full. Queued replies
 * are kept as views beside the slot index of their sender, and Send walks them in queue order. The
 * views point into the slots or into `replies_`, so both must stay unchanged until Send has run.
 */
#include "dns/datagrams.hpp"

#include <cerrno>
#include <cstring>

namespace ferrox::dns {
namespace {

// The POSIX value of a Winsock error, for the callers' errno tests.
int DatagramErrno(int wsa) {
  switch (wsa) {
    case WSAEWOULDBLOCK:
      return EAGAIN;
    case WSAEINTR:
      return EINTR;
    case WSAENOTSOCK:
    case WSAEBADF:
      return EBADF;
    default:
      return EIO;
  }
}

}  // namespace

DatagramBatch::DatagramBatch(size_t slot_size)
    : slot_size_(slot_size), data_(std::make_unique_for_overwrite<uint8_t[]>(slot_size * kSize)) {}

int DatagramBatch::Receive(int fd) {
  queued_ = 0;
  // Going through unsigned int avoids sign extension when the int is widened to SOCKET.
  const SOCKET s = static_cast<SOCKET>(static_cast<unsigned int>(fd));
  int count = 0;
  for (; count < static_cast<int>(kSize); ++count) {
    const size_t i = static_cast<size_t>(count);
    // recvfrom overwrites this with the actual address length, so it is set back to the full size
    // before each call.
    from_len_[i] = sizeof(sockaddr_storage);
    const int n = ::recvfrom(s, reinterpret_cast<char*>(data_.get() + i * slot_size_), static_cast<int>(slot_size_), 0,
                             reinterpret_cast<sockaddr*>(&from_[i]), &from_len_[i]);
    // Zero is a valid empty datagram and takes a slot like any other.
    if (n >= 0) {
      in_len_[i] = n;
      continue;
    }
    const int wsa = ::WSAGetLastError();
    // A datagram larger than its slot arrives cut to the slot, as it does on Linux.
    if (wsa == WSAEMSGSIZE) {
      in_len_[i] = static_cast<int>(slot_size_);
      continue;
    }
    // An error after the first datagram just ends the batch, and the count is returned; -1 is left
    // for a call that received nothing.
    if (count > 0) break;
    errno = DatagramErrno(wsa);
    return -1;
  }
  return count;
}

std::span<const uint8_t> DatagramBatch::Datagram(size_t i) const {
  return {data_.get() + i * slot_size_, static_cast<size_t>(in_len_[i])};
}

boost::asio::ip::udp::endpoint DatagramBatch::Sender(size_t i) const {
  boost::asio::ip::udp::endpoint ep;
  const size_t len = std::min<size_t>(static_cast<size_t>(from_len_[i]), ep.capacity());
  std::memcpy(ep.data(), &from_[i], len);
  ep.resize(len);
  return ep;
}

void DatagramBatch::Reply(size_t i, std::vector<uint8_t> reply) {
  replies_[queued_] = std::move(reply);
  Queue(i, replies_[queued_]);
}

void DatagramBatch::ReplyInPlace(size_t i, size_t len) {
  replies_[queued_].clear();
  Queue(i, {data_.get() + i * slot_size_, len});
}

void DatagramBatch::Queue(size_t i, std::span<const uint8_t> reply) {
  out_slot_[queued_] = i;
  out_[queued_] = reply;
  ++queued_;
}

std::vector<DatagramBatch::Unsent> DatagramBatch::Send(int fd) {
  const SOCKET s = static_cast<SOCKET>(static_cast<unsigned int>(fd));
  std::vector<Unsent> unsent;
  for (size_t k = 0; k < queued_; ++k) {
    const size_t i = out_slot_[k];
    const int n = ::sendto(s, reinterpret_cast<const char*>(out_[k].data()), static_cast<int>(out_[k].size()), 0,
                           reinterpret_cast<const sockaddr*>(&from_[i]), from_len_[i]);
    if (n >= 0 || ::WSAGetLastError() != WSAEWOULDBLOCK) continue;  // a refused reply is dropped
    // Once the buffer is full, this reply and those behind it go back untried, which keeps their
    // order.
    for (size_t rest = k; rest < queued_; ++rest) {
      const uint8_t* base = out_[rest].data();
      // A reply inside the slots must be copied before the next Receive overwrites it; an owned
      // one can be moved.
      const bool in_place = base >= data_.get() && base < data_.get() + slot_size_ * kSize;
      std::vector<uint8_t> reply = in_place ? std::vector<uint8_t>(base, base + out_[rest].size()) : std::move(replies_[rest]);
      unsent.push_back({std::move(reply), Sender(out_slot_[rest])});
    }
    break;
  }
  queued_ = 0;
  return unsent;
}

}  // namespace ferrox::dns
