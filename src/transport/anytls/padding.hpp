// The padding scheme that shapes the sizes of the first writes of every session, and the
// key=value text form it shares with the session's settings frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ferrox::transport::anytls {

// Lines "key=value" joined by line feeds. Nothing is trimmed: a carriage return stays part of the
// key or value, so the same lines with CRLF are a different text.
using StringMap = std::map<std::string, std::string, std::less<>>;
std::string StringMapToBytes(const StringMap& m);
StringMap StringMapFromBytes(std::string_view text);
// The value of `key`, or the empty text.
std::string_view Lookup(const StringMap& m, std::string_view key);

// A size list entry asking whether data is left; the list ends once it is not.
inline constexpr int64_t kCheckMark = -1;

extern const std::string_view kDefaultPaddingScheme;

// One parsed scheme; immutable once made.
class PaddingFactory {
 public:
  // Fails (nullptr) for an empty map or a "stop" value that is no decimal integer.
  static std::shared_ptr<const PaddingFactory> New(std::string_view raw);

  // Record payload sizes for write number `pkt` (0: the authentication packet), kCheckMark for
  // each "c" item; empty when the scheme has no line for it.
  std::vector<int64_t> GenerateRecordPayloadSizes(uint32_t pkt) const;

  uint32_t Stop() const { return stop_; }
  const std::string& RawScheme() const { return raw_; }
  const std::string& Md5() const { return md5_; }

 private:
  StringMap scheme_;
  std::string raw_;
  uint32_t stop_ = 0;
  std::string md5_;
};
using PaddingFactoryPtr = std::shared_ptr<const PaddingFactory>;

// The scheme in use by one client or one listener, shared by all of its sessions; replaced whole.
class PaddingHolder {
 public:
  // Starts with the built-in default scheme.
  PaddingHolder();
  PaddingFactoryPtr Load() const { return current_.load(std::memory_order_acquire); }
  // Parses `raw` and stores it; false (keeping the previous scheme) when it does not parse.
  bool Update(std::string_view raw);

 private:
  std::atomic<PaddingFactoryPtr> current_;
};
using PaddingHolderPtr = std::shared_ptr<PaddingHolder>;

}  // namespace ferrox::transport::anytls
