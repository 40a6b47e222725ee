// The program file of a start request, checked and copied in one pass: its bytes are hashed as
// they are copied into a sealed memory file, and that copy is what runs. Whoever can write the
// named file (any local user who copied the public engine) may rewrite it or rename another over
// it at any moment; neither can change the bytes that were hashed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "helper/service/hub/file_handle.hpp"

namespace ferrox::helper::service::hub {

// What became of the file named by a start request.
enum class ProgramCheck {
  kUnread,         // a regular executable file of the engine's size: Hash() reads it
  kHashed,         // read to its end: digest() holds its digest, or is empty when it could not be opened or read
  kNotExecutable,  // not a regular file with an execute bit (a FIFO, a device, a directory): never opened for reading
  kOtherSize,      // not the accepted engine's size, before reading or by what was read: it cannot be the engine
  kAbandoned,      // the client went away while the file was being read
};

class ProgramFile {
 public:
  ProgramFile() = default;
  explicit ProgramFile(std::string path) : path_(std::move(path)) {}
  ProgramFile(ProgramFile&& other) noexcept;
  ProgramFile& operator=(ProgramFile&&) = delete;
  ProgramFile(const ProgramFile&) = delete;
  ProgramFile& operator=(const ProgramFile&) = delete;
  ~ProgramFile();

  // Looks `path` up (relative to the current directory) and checks what it names without opening
  // it for reading: quick, unless the file system is slow to answer.
  static ProgramFile Open(const std::string& path);
  // Reads a kUnread file to its end, hashing its bytes into a sealed copy, asking `abandoned` (when
  // given) before reading and after every MiB whether to give up. Blocks the calling thread for as
  // long as the reading takes. Does nothing in any other state.
  void Hash(const std::function<bool()>& abandoned = {});

  ProgramCheck check() const { return check_; }
  // SHA-256 of the file as 64 lower-case hexadecimal characters, or empty.
  const std::string& digest() const { return digest_; }
  // What the engine is started from: on Linux the sealed, close-on-exec copy of exactly the hashed
  // bytes (never 0-2); on Windows the handle the bytes were hashed through, which lets nobody
  // else write, rename or delete the file while it is open. kNoFile when there is none (then
  // copy_error() holds the system's error code).
  FileHandle file() const { return fd_; }
  int copy_error() const { return copy_error_; }
  // Windows: the file's full path, resolved from the open handle (so that no link along the
  // given path can be re-pointed between the check and the start). Empty on Linux.
  const std::wstring& resolved_path() const { return resolved_path_; }

 private:
  std::string path_;
  FileHandle named_ = kNoFile;  // names the file without having opened it for reading, while kUnread
  FileHandle fd_ = kNoFile;
  std::wstring resolved_path_;
  int copy_error_ = 0;
  std::string digest_;
  ProgramCheck check_ = ProgramCheck::kHashed;
};

// True when `digest` is exactly the accepted one.
bool DigestAccepted(std::string_view digest);

}  // namespace ferrox::helper::service::hub
