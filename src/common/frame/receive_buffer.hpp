// Bytes received for a frame decoder and not yet decoded: the decoder reads straight into its free
// room and consumes from the front, so partial frames survive between reads.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

namespace ferrox::common::frame {

class ReceiveBuffer {
 public:
  // Free room of at least `want` bytes; commit what was received with Received.
  std::span<std::byte> Room(size_t want) {
    if (off_ == end_) off_ = end_ = 0;
    if (buf_.size() - end_ < want) {
      if (off_ > 0) {
        std::memmove(buf_.data(), buf_.data() + off_, end_ - off_);
        end_ -= off_;
        off_ = 0;
      }
      if (buf_.size() - end_ < want) buf_.resize(end_ + want);
    }
    return std::span(buf_).subspan(end_);
  }
  void Received(size_t n) { end_ += n; }
  void Append(std::span<const std::byte> bytes) {
    auto room = Room(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    Received(bytes.size());
  }
  // The undecoded bytes; Consume drops them from the front.
  std::span<std::byte> Data() { return std::span(buf_).subspan(off_, end_ - off_); }
  void Consume(size_t n) { off_ += n; }
  size_t Size() const { return end_ - off_; }

 private:
  std::vector<std::byte> buf_;
  size_t off_ = 0, end_ = 0;
};

}  // namespace ferrox::common::frame
