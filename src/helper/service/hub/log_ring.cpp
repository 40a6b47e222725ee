#include "helper/service/hub/log_ring.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <mutex>

#include "base/text.hpp"

namespace ferrox::helper::service::hub {
namespace {

struct LogRing {
  std::mutex mu;  // the ring lock: never held while the slot lock is taken
  std::deque<std::string> entries;
};

// Never destroyed: detached reader threads may still append while the process exits.
LogRing& Ring() {
  static LogRing* ring = new LogRing;
  return *ring;
}

}  // namespace

void appendLog(std::string_view line) {
  std::string entry;
  entry.reserve(line.size() + 1);
  entry.append(line);
  entry.push_back('\n');
  LogRing& ring = Ring();
  std::lock_guard lock(ring.mu);
  if (ring.entries.size() >= kLogRingSize) ring.entries.pop_front();
  ring.entries.push_back(std::move(entry));
}

std::string readLogs() {
  LogRing& ring = Ring();
  std::lock_guard lock(ring.mu);
  std::string out;
  for (const std::string& entry : ring.entries) {
    if (!out.empty()) out.push_back('\n');
    out += entry;
  }
  return out;
}

size_t LineSplitter::CutPoint() const {
  // Back up over continuation bytes so that a character that straddles the limit moves whole into
  // the next piece instead of being replaced on both sides.
  size_t cut = kMaxLogLine;
  for (size_t back = 0; back < 3 && cut > 0; ++back) {
    auto byte = static_cast<unsigned char>(pending_[cut]);
    if ((byte & 0xC0) != 0x80) break;
    --cut;
  }
  if ((static_cast<unsigned char>(pending_[cut]) & 0xC0) == 0x80) cut = kMaxLogLine;
  return cut;
}

std::string LineSplitter::Finish(size_t count) {
  std::string line = ToValidUTF8(std::string_view(pending_).substr(0, count));
  pending_.erase(0, count);
  return line;
}

void forwardStderr(int fd) {
  LineSplitter splitter;
  auto emit = [](const std::string& line) { appendLog(line); };
  std::array<char, 8192> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EPIPE) break;  // the partial line is dropped with the stream
    if (n <= 0) {
      splitter.End(emit);
      break;
    }
    splitter.Feed(std::string_view(buffer.data(), static_cast<size_t>(n)), emit);
  }
  ::close(fd);
}

}  // namespace ferrox::helper::service::hub
