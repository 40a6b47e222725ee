// The program file of a start request: opened once, hashed through that descriptor, and later
// executed through the same descriptor, so a file renamed over the path in between never runs.
#pragma once

#include <string>
#include <string_view>

namespace ferrox::helper::service::hub {

class ProgramFile {
 public:
  ProgramFile() = default;
  ProgramFile(ProgramFile&& other) noexcept;
  ProgramFile& operator=(ProgramFile&& other) noexcept;
  ProgramFile(const ProgramFile&) = delete;
  ProgramFile& operator=(const ProgramFile&) = delete;
  ~ProgramFile();

  // Opens `path` (relative to the current directory) and hashes its bytes. A file that cannot be
  // opened or read gives the empty digest; anything but a regular file with an execute bit (a
  // FIFO, a device, a directory) is not read at all and is marked not executable.
  static ProgramFile Open(const std::string& path);

  // False when the path opened to something that can never be run as the engine.
  bool executable() const { return executable_; }

  // SHA-256 of the file as 64 lower-case hexadecimal characters, or empty.
  const std::string& digest() const { return digest_; }
  // The open, close-on-exec descriptor that was hashed (never 0-2), or -1.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string digest_;
  bool executable_ = true;
};

// True when `digest` is exactly the accepted one.
bool DigestAccepted(std::string_view digest);

}  // namespace ferrox::helper::service::hub
