// The direct socket-to-socket transfer of the relay: bytes move from one kernel socket to another
// through a kernel pipe and never enter user space.
#pragma once

#include <memory>

#include "common/net/tcp_conn.hpp"

namespace ferrox::common::net {

// Whether the relay moves data between two kernel sockets directly (on by default). Off, every
// byte goes through the chunk copy; the relay benchmark measures both.
void SetDirectTransfer(bool on);
bool DirectTransfer();

// Pieces a copy moves in a row before it lets the other tasks of its thread run: a stream that never
// runs dry would otherwise keep the thread to itself.
inline constexpr int kPiecesBeforeYield = 16;

// Size of the chunk a socket-to-socket copy takes while data moves.
inline constexpr size_t kSocketChunk = 32768;

// A kernel pipe for SpliceCopy; each copy direction holds its own while data moves.
class SplicePipe {
 public:
  // A close-on-exec, non-blocking pipe, enlarged where the system allows; nullptr when none can be
  // made (the caller copies through user space then).
  static std::unique_ptr<SplicePipe> Open();
  // An empty pipe from the calling thread's cache, else a new one (Open).
  static std::unique_ptr<SplicePipe> Take();
  // Gives an empty pipe back to the calling thread's cache (bounded; beyond it the pipe is closed).
  static void Give(std::unique_ptr<SplicePipe> pipe);
  ~SplicePipe();
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;

  int read_fd() const { return fds_[0]; }
  int write_fd() const { return fds_[1]; }
  size_t capacity() const { return capacity_; }

 private:
  SplicePipe(int r, int w, size_t capacity) : fds_{r, w}, capacity_(capacity) {}
  int fds_[2];
  size_t capacity_;
};

// Told the size of every piece SpliceCopy delivers to `dst`, on the copying task.
class MovedObserver {
 public:
  virtual void Moved(size_t n) = 0;

 protected:
  ~MovedObserver() = default;
};

// Moves `src`'s stream to `dst` until `src` ends (success, like Copy) or either side fails.
// Deadlines and Close of both connections apply as to Read and Write.
Task<IoResult> SpliceCopy(StreamSocket& dst, StreamSocket& src, SplicePipe& pipe, MovedObserver* observer = nullptr);
// SpliceCopy holding a pipe only while data moves: it waits for `src` to become readable holding
// nothing and reads through a pooled chunk (a short message needs no pipe) until a read fills the
// chunk; from then on it splices, taking a pipe from the thread's cache for each burst and giving
// it back whenever `src` has been drained. Without any pipe to be had, the chunk copy carries on.
Task<IoResult> SpliceCopy(StreamSocket& dst, StreamSocket& src, MovedObserver* observer = nullptr);

// The chunk copy between two kernel sockets: waits for `src` to become readable holding no buffer,
// then takes a pooled chunk and reads and writes without waiting for as long as the calls succeed;
// it waits for readiness only when a call would block, and gives the chunk back once `src` has
// been drained. Ends like SpliceCopy.
Task<IoResult> SocketCopy(StreamSocket& dst, StreamSocket& src, MovedObserver* observer = nullptr);

}  // namespace ferrox::common::net
