/*
 * Fetches a provider's bytes together with their digest and stores them locally. Both Read methods
 * clear the caller's `hash` first and set it only on success, so a digest can be compared to tell
 * whether content changed. Neither Read writes the local copy; that happens through SafeWrite when
 * the caller asks for it. An HTTP read relies on the ETag record, which ties a server's tag to the
 * digest of the body it came with.
 */
#include "component/resource/vehicle.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/file_calls.hpp"
#include "common/utils/fastrand.hpp"
#include "component/http/http.hpp"
#include "component/profile/cachefile/cache.hpp"
#include "constant/settings.hpp"

namespace ferrox::component::resource {
namespace {


std::array<uint8_t, 16> HashBytes(const HashType& h) {
  std::array<uint8_t, 16> out{};
  const auto bytes = h.Bytes();
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

Error PathError(std::string_view op, const std::string& path, int err) {
  return Error::Format("{} {}: {}", op, path, Error::FromErrno(err).Message());
}

}  // namespace

Error SafeWrite(const std::string& path, std::span<const uint8_t> content) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  const fs::path dir = target.parent_path();
  std::error_code ec;
  if (!dir.empty() && !fs::exists(dir, ec) && !ec) {
    // create_directories returns false without an error when the directory turned up meanwhile, so
    // only false together with an error code is a failure.
    if (!fs::create_directories(dir, ec) && ec) return PathError("mkdir", dir.string(), ec.value());
    fs::permissions(dir, fs::perms(0755), ec);
  }
  // The random suffix keeps two writers of one path off each other's temporary file; staying in
  // the target's directory keeps the rename within one file system.
  const std::string temp = fmt::format("{}.{:x}.tmp", path, common::utils::FastRand64());
  const int fd = os::OpenFile(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return PathError("open", temp, errno);
  size_t off = 0;
  // A write may take only part: of 10 bytes, 4 written leaves off = 4 and the next call gets the
  // other 6. A result of zero counts as EIO, since retrying it could loop forever.
  while (off < content.size()) {
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temp.c_str());
      return PathError("write", temp, err);
    }
    off += static_cast<size_t>(n);
  }
  if (os::SyncFile(fd) != 0 || ::close(fd) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return PathError("write", temp, err);
  }
  if (os::ReplaceFile(temp, path) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return PathError("rename", path, err);
  }
  return {};
}

Task<Result<std::vector<uint8_t>>> FileVehicle::Read(context::ContextPtr, const HashType&, HashType& hash) {
  hash = HashType();
  std::ifstream in(path_, std::ios::binary);
  if (!in) co_return Error::Format("open {}: {}", path_, Error::FromErrno(errno).Message());
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) co_return Error::Format("read {}: {}", path_, Error::FromErrno(errno).Message());
  hash = common::utils::MakeHash(bytes);
  co_return bytes;
}

std::shared_ptr<profile::cachefile::CacheFile> HTTPVehicle::CacheFile() const {
  return cache_ ? cache_ : profile::cachefile::Cache();
}

Task<Result<std::vector<uint8_t>>> HTTPVehicle::Read(context::ContextPtr ctx, const HashType& previous,
                                                     HashType& hash) {
  hash = HashType();
  auto [deadline_ctx, cancel] = context::WithTimeout(ctx, timeout_);
  // Runs the cancel function at every co_return, early errors included, so that the timeout
  // context is released.
  struct CancelOnExit {
    context::CancelFunc fn;
    ~CancelOnExit() { fn(); }
  } cancel_on_exit{cancel};

  // Read once, so a settings change during the download cannot split the lookup from the store
  // below.
  const bool etag = constant::CurrentSettings()->etag_support;
  Header header = header_;
  bool conditional = false;
  if (etag && previous.IsValid()) {
    const auto record = co_await CacheFile()->GetETagWithHash(url_);
    // The tag is sent only if it was stored for the very content the caller holds; otherwise a 304
    // would confirm bytes the caller does not have.
    if (record.Hash == HashBytes(previous) && !record.ETag.empty()) {
      header["If-None-Match"] = {record.ETag};
      conditional = true;
    }
  }

  std::vector<http::Option> options{http::WithSpecialProxy(proxy_)};
  if (size_limit_ > 0) options.push_back(http::WithBodyLimit(static_cast<size_t>(size_limit_)));
  auto response = co_await http::HttpRequest(deadline_ctx, url_, "GET", std::move(header), std::nullopt,
                                             std::move(options));
  if (!response) {
    if (size_limit_ > 0 && http::IsBodyTooLarge(response.error())) {
      co_return Error::Format("response body of {} exceeds the size limit of {} bytes", url_, size_limit_);
    }
    co_return response.error();
  }
  auto& resp = response.value();
  if (in_read_) in_read_(resp);

  if (resp.status >= 200 && resp.status < 300) {
    std::vector<uint8_t> bytes(resp.body.begin(), resp.body.end());
    hash = common::utils::MakeHash(bytes);
    if (etag) {
      profile::cachefile::EtagWithHash record;
      record.Hash = HashBytes(hash);
      // Stored even when the response has no ETag: that replaces an older tag, and the check above
      // keeps an empty one from being sent.
      record.ETag = std::string(resp.headers.Get("ETag").value_or(""));
      record.Time = GetClock().Now();
      CacheFile()->SetETagWithHash(url_, std::move(record));
    }
    co_return bytes;
  }
  // A 304 without our own conditional header has no known content behind it and falls through to
  // the error.
  if (resp.status == 304 && conditional) {
    hash = previous;
    co_return std::vector<uint8_t>{};
  }
  co_return Error::Format("{} {}", resp.status, component::http::StatusText(resp.status));
}

std::shared_ptr<FileVehicle> NewFileVehicle(std::string path) { return std::make_shared<FileVehicle>(std::move(path)); }

std::shared_ptr<HTTPVehicle> NewHTTPVehicle(std::string url, std::string path, std::string proxy,
                                            HTTPVehicle::Header header, Duration timeout, int64_t size_limit) {
  return std::make_shared<HTTPVehicle>(std::move(url), std::move(path), std::move(proxy), std::move(header), timeout,
                                       size_limit);
}

}  // namespace ferrox::component::resource
