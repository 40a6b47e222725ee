// The engine's last standard-error lines, and the reader that collects them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "helper/service/hub/file_handle.hpp"

namespace ferrox::helper::service::hub {

// Room in the ring: the front end shows the tail of a failed start, not a full log.
inline constexpr size_t kLogRingSize = 100;
// A line longer than this is stored in pieces, so one runaway line cannot hold the reader's memory.
inline constexpr size_t kMaxLogLine = 4096;

// Appends one line (without line end) to the process-wide ring, dropping the oldest entry when the
// ring is full. Any thread.
void appendLog(std::string_view line);

// The ring's entries, oldest first, joined with "\n" (each entry already ends with "\n"). Any thread.
std::string readLogs();

// Cuts a byte stream into ring entries: "\n" ends a line (one "\r" before it is dropped), a line
// that reaches kMaxLogLine bytes is cut at a character boundary, and bytes that are not UTF-8 are
// replaced, so every byte the engine writes is accounted for and no line stops the collection.
class LineSplitter {
 public:
  // Feeds bytes; calls `emit` with each finished line.
  template <typename Emit>
  void Feed(std::string_view bytes, Emit&& emit) {
    for (char c : bytes) {
      if (c == '\n') {
        if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
        emit(Finish(pending_.size()));
        continue;
      }
      pending_.push_back(c);
      if (pending_.size() >= kMaxLogLine + 1) emit(Finish(CutPoint()));
    }
  }
  // The end of the stream: a last line without "\n" still counts.
  template <typename Emit>
  void End(Emit&& emit) {
    if (!pending_.empty()) emit(Finish(pending_.size()));
  }

 private:
  size_t CutPoint() const;
  std::string Finish(size_t count);

  std::string pending_;
};

// The body of one reader thread: copies the lines of the engine's standard error (the pipe's read
// end `file`, which it owns and closes) into the ring until the stream ends or fails. Each system
// has its own form, beside its engine start (engine.cpp, engine_windows.cpp).
void forwardStderr(FileHandle file);

}  // namespace ferrox::helper::service::hub
