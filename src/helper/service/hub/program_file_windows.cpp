// Windows keeps the file itself from changing instead of copying it: the handle that names the
// file and the one its bytes are hashed through both share it for reading only, so while either
// is open nobody can write it, rename it or delete it (nor rename a folder above it). The engine
// is started from the path resolved from that handle while the handle is still open, so the
// process runs exactly the bytes that were hashed: no link along the given path can be re-pointed
// in between.
#include "helper/service/hub/program_file.hpp"

#include <windows.h>

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/utils/hash.hpp"
#include "helper/service/hub/accepted_digest.hpp"

namespace ferrox::helper::service::hub {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

constexpr DWORD kPiece = 64 * 1024;
// How often the reader asks whether its client is still there: once per MiB.
constexpr size_t kPiecesPerCheck = 16;

HANDLE AsHandle(FileHandle f) { return reinterpret_cast<HANDLE>(f); }
FileHandle AsFile(HANDLE h) { return reinterpret_cast<FileHandle>(h); }

std::wstring Wide(const std::string& utf8) {
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The full path of the open file, without following anything the given path went through.
std::wstring FinalPath(HANDLE file) {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(file, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return {};
    if (n < buf.size()) return std::wstring(buf.data(), n);
    buf.resize(n + 1);
  }
}

ProgramCheck HashFile(HANDLE in, const std::function<bool()>& abandoned, std::string& digest) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return ProgramCheck::kHashed;
  std::vector<unsigned char> piece(kPiece);
  uint64_t total = 0;
  for (size_t pieces = 0;; ++pieces) {
    if (pieces % kPiecesPerCheck == 0 && abandoned && abandoned()) return ProgramCheck::kAbandoned;
    DWORD n = 0;
    if (!::ReadFile(in, piece.data(), kPiece, &n, nullptr)) return ProgramCheck::kHashed;
    if (n == 0) break;
    total += n;
    if (total > kAcceptedSize) return ProgramCheck::kOtherSize;
    if (EVP_DigestUpdate(ctx.get(), piece.data(), n) != 1) return ProgramCheck::kHashed;
  }
  if (total != kAcceptedSize) return ProgramCheck::kOtherSize;
  std::array<unsigned char, EVP_MAX_MD_SIZE> md;
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md.data(), &size) != 1) return ProgramCheck::kHashed;
  digest = common::utils::HexString(std::span<const uint8_t>(md.data(), size));
  return ProgramCheck::kHashed;
}

}  // namespace

ProgramFile::ProgramFile(ProgramFile&& other) noexcept
    : path_(std::move(other.path_)),
      named_(std::exchange(other.named_, kNoFile)),
      fd_(std::exchange(other.fd_, kNoFile)),
      resolved_path_(std::move(other.resolved_path_)),
      copy_error_(other.copy_error_),
      digest_(std::move(other.digest_)),
      check_(other.check_) {}

ProgramFile::~ProgramFile() {
  if (named_ != kNoFile) ::CloseHandle(AsHandle(named_));
  if (fd_ != kNoFile) ::CloseHandle(AsHandle(fd_));
}

ProgramFile ProgramFile::Open(const std::string& path) {
  ProgramFile file(path);
  const std::wstring wide = Wide(path);
  if (wide.empty()) return file;
  // No access asked for: a device or pipe named by the path answers what it is without being read.
  // Folders open too (backup semantics, which with no access asked grants nothing more), so that
  // they are answered as what they are.
  HANDLE named = ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) return file;
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(named) != FILE_TYPE_DISK || !::GetFileInformationByHandle(named, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    ::CloseHandle(named);
    file.check_ = ProgramCheck::kNotExecutable;
    return file;
  }
  const uint64_t size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  if (size != kAcceptedSize) {
    ::CloseHandle(named);
    file.check_ = ProgramCheck::kOtherSize;
    return file;
  }
  file.named_ = AsFile(named);
  file.check_ = ProgramCheck::kUnread;
  return file;
}

void ProgramFile::Hash(const std::function<bool()>& abandoned) {
  if (check_ != ProgramCheck::kUnread) return;
  HANDLE named = AsHandle(std::exchange(named_, kNoFile));
  // The same file as the handle names, whatever its path names by now.
  HANDLE in = ::ReOpenFile(named, GENERIC_READ, FILE_SHARE_READ, FILE_FLAG_SEQUENTIAL_SCAN);
  ::CloseHandle(named);
  check_ = ProgramCheck::kHashed;
  if (in == INVALID_HANDLE_VALUE) return;
  check_ = HashFile(in, abandoned, digest_);
  if (check_ == ProgramCheck::kHashed && !digest_.empty()) resolved_path_ = FinalPath(in);
  if (check_ != ProgramCheck::kHashed || digest_.empty() || resolved_path_.empty()) {
    if (resolved_path_.empty() && !digest_.empty()) copy_error_ = static_cast<int>(::GetLastError());
    ::CloseHandle(in);
    return;
  }
  fd_ = AsFile(in);
}

bool DigestAccepted(std::string_view digest) {
  std::string_view accepted(kAcceptedDigest);
  return accepted.size() == 64 && digest == accepted;
}

}  // namespace ferrox::helper::service::hub
