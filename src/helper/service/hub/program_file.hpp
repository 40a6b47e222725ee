// The program file of a start request: opened once, hashed through that descriptor, and later
// executed through the same descriptor, so a file renamed over the path in between never runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ferrox::helper::service::hub {

// The largest program file hashed: 512 MiB, or the accepted engine's size where that is larger.
// A released engine is a few tens of MB, but a sanitizer build of it passes 500 MB. A larger file
// can never be the engine, and hashing it would only hold a thread (a sparse file of a terabyte
// reads as zeros for hours).
uint64_t MaxProgramBytes();

// What became of the file named by a start request.
enum class ProgramCheck {
  kHashed,         // read to its end: digest() holds its digest, or is empty when it could not be opened or read
  kNotExecutable,  // not a regular file with an execute bit (a FIFO, a device, a directory): never read
  kTooLarge,       // over MaxProgramBytes(), by its size before reading or by what was read
  kAbandoned,      // the client went away while the file was being read
};

class ProgramFile {
 public:
  ProgramFile() = default;
  ProgramFile(ProgramFile&& other) noexcept;
  ProgramFile& operator=(ProgramFile&& other) noexcept;
  ProgramFile(const ProgramFile&) = delete;
  ProgramFile& operator=(const ProgramFile&) = delete;
  ~ProgramFile();

  // Opens `path` (relative to the current directory) and hashes its bytes, asking `abandoned`
  // (when given) before reading and after every MiB whether to give up. Blocks the calling thread
  // for as long as the reading takes.
  static ProgramFile Open(const std::string& path, const std::function<bool()>& abandoned = {});

  ProgramCheck check() const { return check_; }
  // SHA-256 of the file as 64 lower-case hexadecimal characters, or empty.
  const std::string& digest() const { return digest_; }
  // The open, close-on-exec descriptor that was hashed (never 0-2), or -1.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string digest_;
  ProgramCheck check_ = ProgramCheck::kHashed;
};

// True when `digest` is exactly the accepted one.
bool DigestAccepted(std::string_view digest);

}  // namespace ferrox::helper::service::hub
