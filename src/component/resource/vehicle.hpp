// Where a provider's content comes from and where its local copy goes: a local file, or an HTTP
// source whose download is kept in a local file. An HTTP vehicle avoids downloading unchanged
// content again through entity tags kept in the cache file.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "common/utils/hash.hpp"
#include "component/http/message.hpp"
#include "constant/provider/interface.hpp"

namespace ferrox::component::profile::cachefile {
class CacheFile;
}

namespace ferrox::component::resource {

using common::utils::HashType;
using constant::provider::VehicleType;

// Writes `content` to `path` through a temporary file in the same directory and a rename, so a
// failed write never leaves a half-written file in place. Missing directories are created (0755);
// the file gets mode 0666 less the umask.
Error SafeWrite(const std::string& path, std::span<const uint8_t> content);

class FileVehicle final : public constant::provider::Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}

  std::string Path() const override { return path_; }
  std::string Proxy() const override { return {}; }
  std::string Url() const override { return {}; }
  VehicleType Type() const override { return VehicleType::kFile; }
  // The whole file and its digest; the context and previous digest play no part.
  Task<Result<std::vector<uint8_t>>> Read(context::ContextPtr ctx, const HashType& previous,
                                          HashType& hash) override;
  Error Write(std::span<const uint8_t> content) override { return SafeWrite(path_, content); }

 private:
  std::string path_;
};

class HTTPVehicle final : public constant::provider::Vehicle {
 public:
  using Header = std::map<std::string, std::vector<std::string>>;
  using InRead = std::function<void(const component::http::Response&)>;

  HTTPVehicle(std::string url, std::string path, std::string proxy, Header header, Duration timeout,
              int64_t size_limit)
      : url_(std::move(url)),
        path_(std::move(path)),
        proxy_(std::move(proxy)),
        header_(std::move(header)),
        timeout_(timeout),
        size_limit_(size_limit) {}

  std::string Path() const override { return path_; }
  std::string Proxy() const override { return proxy_; }
  std::string Url() const override { return url_; }
  VehicleType Type() const override { return VehicleType::kHTTP; }
  // Downloads the URL. A 304 to a conditional request gives no bytes and `hash` = `previous`; any
  // status outside 2xx fails with the status line ("404 Not Found"); a body over the size limit
  // fails, naming the limit.
  Task<Result<std::vector<uint8_t>>> Read(context::ContextPtr ctx, const HashType& previous,
                                          HashType& hash) override;
  Error Write(std::span<const uint8_t> content) override { return SafeWrite(path_, content); }

  // Called with every response before its status is examined. Set before the first Read.
  void SetInRead(InRead fn) { in_read_ = std::move(fn); }
  // The cache file holding the ETag records (tests); the process's cache file when unset.
  void SetCacheFile(std::shared_ptr<profile::cachefile::CacheFile> cache) { cache_ = std::move(cache); }

 private:
  std::shared_ptr<profile::cachefile::CacheFile> CacheFile() const;

  std::string url_;
  std::string path_;
  std::string proxy_;
  Header header_;
  Duration timeout_;
  int64_t size_limit_;
  InRead in_read_;
  std::shared_ptr<profile::cachefile::CacheFile> cache_;
};

std::shared_ptr<FileVehicle> NewFileVehicle(std::string path);
std::shared_ptr<HTTPVehicle> NewHTTPVehicle(std::string url, std::string path, std::string proxy,
                                            HTTPVehicle::Header header, Duration timeout, int64_t size_limit);

}  // namespace ferrox::component::resource
