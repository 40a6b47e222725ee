#include "helper/service/hub/program_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "common/utils/hash.hpp"
#include "helper/service/hub/accepted_digest.hpp"

namespace ferrox::helper::service::hub {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// How often the reader asks whether its client is still there: a check per MiB costs nothing
// beside the hashing and notices a departed client within a few milliseconds.
constexpr size_t kPiecesPerCheck = 256;

// Hashes from the current offset to the end in 4096-byte pieces, never holding the whole file, and
// never reading more than one piece past the limit (the file may grow while it is read).
ProgramCheck HashFd(int fd, const std::function<bool()>& abandoned, std::string& digest) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return ProgramCheck::kHashed;
  std::array<unsigned char, 4096> piece;
  const uint64_t limit = MaxProgramBytes();
  uint64_t total = 0;
  for (size_t pieces = 0;; ++pieces) {
    if (pieces % kPiecesPerCheck == 0 && abandoned && abandoned()) return ProgramCheck::kAbandoned;
    ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EPIPE) return ProgramCheck::kHashed;
    if (n <= 0) break;
    total += static_cast<uint64_t>(n);
    if (total > limit) return ProgramCheck::kTooLarge;
    if (EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<size_t>(n)) != 1) return ProgramCheck::kHashed;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md;
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md.data(), &size) != 1) return ProgramCheck::kHashed;
  digest = common::utils::HexString(std::span<const uint8_t>(md.data(), size));
  return ProgramCheck::kHashed;
}

}  // namespace

uint64_t MaxProgramBytes() { return std::max(uint64_t{512} << 20, kAcceptedSize); }

ProgramFile::ProgramFile(ProgramFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), digest_(std::move(other.digest_)), check_(other.check_) {}

ProgramFile& ProgramFile::operator=(ProgramFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    digest_ = std::move(other.digest_);
    check_ = other.check_;
  }
  return *this;
}

ProgramFile::~ProgramFile() {
  if (fd_ >= 0) ::close(fd_);
}

ProgramFile ProgramFile::Open(const std::string& path, const std::function<bool()>& abandoned) {
  ProgramFile file;
  // Non-blocking, so that a FIFO at the path cannot hold the request until a writer comes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return file;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    ::close(fd);
    file.check_ = ProgramCheck::kNotExecutable;
    return file;
  }
  if (static_cast<uint64_t>(st.st_size) > MaxProgramBytes()) {
    ::close(fd);
    file.check_ = ProgramCheck::kTooLarge;
    return file;
  }
  // The engine's standard descriptors take 0-2 in the child; keep the program's descriptor clear
  // of them even when the helper was started with one of them closed.
  if (fd <= 2) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    if (moved < 0) return file;
    fd = moved;
  }
  file.fd_ = fd;
  file.check_ = HashFd(fd, abandoned, file.digest_);
  return file;
}

bool DigestAccepted(std::string_view digest) {
  std::string_view accepted(kAcceptedDigest);
  return accepted.size() == 64 && digest == accepted;
}

}  // namespace ferrox::helper::service::hub
