#include "dns/datagrams.hpp"

#include <cerrno>
#include <cstring>

namespace ferrox::dns {

DatagramBatch::DatagramBatch(size_t slot_size)
    : slot_size_(slot_size), data_(std::make_unique_for_overwrite<uint8_t[]>(slot_size * kSize)) {
  for (size_t i = 0; i < kSize; ++i) {
    in_iov_[i] = iovec{data_.get() + i * slot_size_, slot_size_};
    in_[i].msg_hdr.msg_iov = &in_iov_[i];
    in_[i].msg_hdr.msg_iovlen = 1;
    in_[i].msg_hdr.msg_name = &from_[i];
  }
}

int DatagramBatch::Receive(int fd) {
  queued_ = 0;
  for (auto& m : in_) {
    m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    m.msg_hdr.msg_flags = 0;
    m.msg_len = 0;
  }
  return ::recvmmsg(fd, in_.data(), kSize, MSG_DONTWAIT, nullptr);
}

std::span<const uint8_t> DatagramBatch::Datagram(size_t i) const {
  return {data_.get() + i * slot_size_, in_[i].msg_len};
}

boost::asio::ip::udp::endpoint DatagramBatch::Sender(size_t i) const {
  boost::asio::ip::udp::endpoint ep;
  const size_t len = std::min<size_t>(in_[i].msg_hdr.msg_namelen, ep.capacity());
  std::memcpy(ep.data(), &from_[i], len);
  ep.resize(len);
  return ep;
}

void DatagramBatch::Reply(size_t i, std::vector<uint8_t> reply) {
  replies_[queued_] = std::move(reply);
  Queue(i, iovec{replies_[queued_].data(), replies_[queued_].size()});
}

void DatagramBatch::ReplyInPlace(size_t i, size_t len) {
  replies_[queued_].clear();
  Queue(i, iovec{data_.get() + i * slot_size_, len});
}

void DatagramBatch::Queue(size_t i, iovec reply) {
  out_slot_[queued_] = i;
  out_iov_[queued_] = reply;
  mmsghdr& m = out_[queued_];
  m = mmsghdr{};
  m.msg_hdr.msg_name = &from_[i];
  m.msg_hdr.msg_namelen = in_[i].msg_hdr.msg_namelen;
  m.msg_hdr.msg_iov = &out_iov_[queued_];
  m.msg_hdr.msg_iovlen = 1;
  ++queued_;
}

std::vector<DatagramBatch::Unsent> DatagramBatch::Send(int fd) {
  std::vector<Unsent> unsent;
  size_t sent = 0;
  while (sent < queued_) {
    int n = ::sendmmsg(fd, out_.data() + sent, static_cast<unsigned>(queued_ - sent), MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      for (size_t k = sent; k < queued_; ++k) {
        const auto* base = static_cast<const uint8_t*>(out_iov_[k].iov_base);
        const bool in_place = base >= data_.get() && base < data_.get() + slot_size_ * kSize;
        std::vector<uint8_t> reply =
            in_place ? std::vector<uint8_t>(base, base + out_iov_[k].iov_len) : std::move(replies_[k]);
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
