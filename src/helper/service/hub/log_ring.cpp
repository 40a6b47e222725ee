#include "helper/service/hub/log_ring.hpp"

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

}  // namespace ferrox::helper::service::hub
