#include "helper/service/hub/program_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "common/utils/hash.hpp"
#include "helper/service/hub/accepted_digest.hpp"

// Kernels from 6.3 on may refuse to execute a memory file not created with it.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace ferrox::helper::service::hub {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The file is read in pieces of this size and copied in blocks of this many pieces.
constexpr size_t kPiece = 4096;
constexpr size_t kPiecesPerBlock = 16;
// How often the reader asks whether its client is still there: a check per MiB costs nothing
// beside the hashing and notices a departed client within a few milliseconds.
constexpr size_t kPiecesPerCheck = 256;
// Once sealed, nobody (the helper included) can change the copy's bytes or its size.
constexpr int kSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;

// The engine's standard descriptors take 0-2 in the child; a descriptor the helper keeps for it
// stays clear of them even when the helper was started with one of them closed.
int AboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// An empty, sealable memory file named after the program (the engine's process name shows it).
int NewCopy(const std::string& path, int& err) {
  std::string name = path.substr(path.rfind('/') + 1).substr(0, 200);
  if (name.empty()) name = "engine";
  int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  fd = AboveStandard(fd);
  if (fd < 0) err = errno;
  return fd;
}

bool WriteAll(int fd, const unsigned char* data, size_t size, int& err) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Hashes `in` from its start to its end and copies the same bytes into `copy` (when it is open;
// a failed write closes it and records why). Never reads more than one piece past the accepted
// size: the file may grow while it is read.
class HashingCopy {
 public:
  HashingCopy(int& copy, int& copy_error) : copy_(copy), copy_error_(copy_error) {}

  ProgramCheck Run(int in, const std::function<bool()>& abandoned, std::string& digest) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return ProgramCheck::kHashed;
    uint64_t total = 0;
    for (size_t pieces = 0;; ++pieces) {
      if (pieces % kPiecesPerCheck == 0 && abandoned && abandoned()) return ProgramCheck::kAbandoned;
      ssize_t n = ::read(in, block_.data() + used_, kPiece);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EPIPE) return ProgramCheck::kHashed;
      if (n <= 0) break;
      total += static_cast<uint64_t>(n);
      if (total > kAcceptedSize) return ProgramCheck::kOtherSize;
      if (EVP_DigestUpdate(ctx.get(), block_.data() + used_, static_cast<size_t>(n)) != 1) {
        return ProgramCheck::kHashed;
      }
      used_ += static_cast<size_t>(n);
      if (used_ + kPiece > block_.size()) Flush();
    }
    if (total != kAcceptedSize) return ProgramCheck::kOtherSize;
    Flush();
    std::array<unsigned char, EVP_MAX_MD_SIZE> md;
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md.data(), &size) != 1) return ProgramCheck::kHashed;
    digest = common::utils::HexString(std::span<const uint8_t>(md.data(), size));
    return ProgramCheck::kHashed;
  }

 private:
  void Flush() {
    if (copy_ >= 0 && !WriteAll(copy_, block_.data(), used_, copy_error_)) {
      ::close(copy_);
      copy_ = -1;
    }
    used_ = 0;
  }

  int& copy_;
  int& copy_error_;
  std::array<unsigned char, kPiece * kPiecesPerBlock> block_;
  size_t used_ = 0;
};

// Opens a regular file for reading through a descriptor that names it without having opened it
// (O_PATH): the reopened file is that same file, and a device or FIFO named by the path is never
// opened at all (opening a terminal could make it the helper's controlling terminal, opening a
// FIFO could wait for a writer).
int ReopenForReading(int path_fd) {
  return ::open(fmt::format("/proc/self/fd/{}", path_fd).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

}  // namespace

ProgramFile::ProgramFile(ProgramFile&& other) noexcept
    : path_(std::move(other.path_)),
      named_(std::exchange(other.named_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      resolved_path_(std::move(other.resolved_path_)),
      copy_error_(other.copy_error_),
      digest_(std::move(other.digest_)),
      check_(other.check_) {}

ProgramFile::~ProgramFile() {
  if (named_ >= 0) ::close(static_cast<int>(named_));
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
}

ProgramFile ProgramFile::Open(const std::string& path) {
  ProgramFile file(path);
  int named = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (named < 0) return file;
  struct stat st {};
  if (::fstat(named, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    ::close(named);
    file.check_ = ProgramCheck::kNotExecutable;
    return file;
  }
  // A file of another size cannot be the engine: answered without reading a byte of it.
  if (static_cast<uint64_t>(st.st_size) != kAcceptedSize) {
    ::close(named);
    file.check_ = ProgramCheck::kOtherSize;
    return file;
  }
  file.named_ = named;
  file.check_ = ProgramCheck::kUnread;
  return file;
}

void ProgramFile::Hash(const std::function<bool()>& abandoned) {
  if (check_ != ProgramCheck::kUnread) return;
  int in = ReopenForReading(static_cast<int>(named_));
  ::close(static_cast<int>(std::exchange(named_, kNoFile)));
  check_ = ProgramCheck::kHashed;
  if (in < 0) return;
  int copy = NewCopy(path_, copy_error_);
  check_ = HashingCopy(copy, copy_error_).Run(in, abandoned, digest_);
  ::close(in);
  if (copy >= 0 && (check_ != ProgramCheck::kHashed || digest_.empty())) {
    ::close(copy);  // nothing to run
    copy = -1;
  } else if (copy >= 0 && ::fcntl(copy, F_ADD_SEALS, kSeals) != 0) {
    copy_error_ = errno;
    ::close(copy);
    copy = -1;
  }
  fd_ = copy;
}

bool DigestAccepted(std::string_view digest) {
  std::string_view accepted(kAcceptedDigest);
  return accepted.size() == 64 && digest == accepted;
}

}  // namespace ferrox::helper::service::hub
