/*
 * Loads a server's ECH keys from PEM text, given inline or in a file, and installs a function in
 * the TLS config that returns the current set. LoadECHKey tries the inline form first and then the
 * path; both go through ParseECHKeysPEM and UnmarshalECHKeys. Keys from a file live in a FileKeys,
 * whose watcher swaps in a new set under a lock while readers keep the one they already hold.
 */
#include "component/ech/keys.hpp"

#include <memory>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>

#include "component/ca/file_watcher.hpp"
#include "component/ca/keypair.hpp"
#include "component/ca/x509.hpp"

namespace ferrox::component::ech {
namespace {

constexpr std::string_view kPemType = "ECH KEYS";
constexpr std::string_view kInvalidPem = "invalid ECH keys pem";
constexpr std::string_view kLoadFailed = "parse ECH keys failed, maybe format error:{}, or path error: {}";

// Takes a 16-bit big-endian length and that many bytes off the front of data. Bytes 00 03 aa bb cc
// put three bytes in out and advance data by five. On failure neither argument is changed.
bool ReadPrefixed(std::span<const uint8_t>& data, std::vector<uint8_t>& out) {
  if (data.size() < 2) return false;
  const size_t n = static_cast<size_t>(data[0] << 8 | data[1]);
  if (data.size() < 2 + n) return false;
  out.assign(data.begin() + 2, data.begin() + 2 + static_cast<ptrdiff_t>(n));
  data = data.subspan(2 + n);
  return true;
}

// The first PEM block of `text` and whether only its line ending follows it.
bool SingleBlock(std::string_view text, std::string_view& block) {
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return false;
  size_t type_end = text.find(kDashes, begin + kBegin.size());
  if (type_end == std::string_view::npos) return false;
  std::string_view type = text.substr(begin + kBegin.size(), type_end - begin - kBegin.size());
  // Built from the type in the BEGIN line, so an END line of another type does not close the
  // block.
  std::string end_line = fmt::format("{}{}{}", kEnd, type, kDashes);
  size_t end = text.find(end_line, type_end + kDashes.size());
  if (end == std::string_view::npos) return false;
  size_t after = end + end_line.size();
  block = text.substr(begin, after - begin);
  std::string_view rest = text.substr(after);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (rest.starts_with("\r\n")) rest.remove_prefix(2);
  else if (rest.starts_with("\n")) rest.remove_prefix(1);
  // One line ending, with blanks before it, is tolerated. A second newline after the END line
  // leaves text in rest, and the input is refused.
  return rest.empty();
}

// Keys read from a file and replaced when the file changes.
class FileKeys {
 public:
  FileKeys(std::string path, std::shared_ptr<const tls::EchServerKeys> keys)
      : path_(std::move(path)), keys_(std::move(keys)) {}

  void Watch() {
    // The callback holds a bare this, so the object must keep its address while the watcher
    // exists; LoadECHKey holds it in a shared_ptr.
    auto w = ca::FileWatcher::Start({path_}, [this] { Reload(); });
    // Without a watcher the keys are served as loaded.
    if (w) watcher_ = std::move(*w);
  }

  // Returns a shared pointer, so a set that Reload replaces stays valid for a caller still using
  // it.
  std::shared_ptr<const tls::EchServerKeys> Get() const {
    std::shared_lock lock(mu_);
    return keys_;
  }

 private:
  // A file that can't be read or parsed, such as one caught half written, leaves the previous keys
  // in use. Reading and parsing happen before the lock is taken, so readers don't wait for them.
  void Reload() {
    auto text = ca::ReadFileText(path_);
    if (!text) return;
    auto keys = ParseECHKeysPEM(*text);
    if (!keys) return;
    auto fresh = std::make_shared<const tls::EchServerKeys>(std::move(*keys));
    std::unique_lock lock(mu_);
    keys_ = std::move(fresh);
  }

  const std::string path_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const tls::EchServerKeys> keys_;
  // Declared last: destroyed first, so no reload runs while the rest is torn down.
  std::unique_ptr<ca::FileWatcher> watcher_;
};

}  // namespace

// The data is a run of pairs, a private key and then its config, each with its own length prefix.
// A failure in any pair discards the pairs read before it.
Result<tls::EchServerKeys> UnmarshalECHKeys(std::span<const uint8_t> data) {
  tls::EchServerKeys keys;
  while (!data.empty()) {
    tls::EchServerKey key;
    if (!ReadPrefixed(data, key.private_key)) return Error::New("error parsing private key");
    if (!ReadPrefixed(data, key.config)) return Error::New("error parsing config");
    keys.push_back(std::move(key));
  }
  if (keys.empty()) return Error::New("empty ECH keys");
  return keys;
}

Result<tls::EchServerKeys> ParseECHKeysPEM(std::string_view text) {
  std::string_view block_text;
  if (!SingleBlock(text, block_text)) return Error::New(std::string(kInvalidPem));
  auto blocks = ca::DecodePem(block_text);
  // SingleBlock only matches the marker lines; decoding the body and checking the type happen
  // here.
  if (blocks.size() != 1 || blocks[0].type != kPemType) return Error::New(std::string(kInvalidPem));
  auto keys = UnmarshalECHKeys(blocks[0].bytes);
  if (!keys) return Error::Wrap("parse ECH keys", keys.error());
  return keys;
}

// An empty key leaves the config untouched and is not an error.
Error LoadECHKey(std::string_view key, tls::Config& config) {
  if (key.empty()) return {};
  auto inline_keys = ParseECHKeysPEM(key);
  if (inline_keys) {
    auto keys = std::make_shared<const tls::EchServerKeys>(std::move(*inline_keys));
    // The function shares ownership of one unchanging set, so copies of the TLS config return the
    // same keys.
    config.encrypted_client_hello_keys = [keys] { return keys; };
    return {};
  }
  Error path_err;
  std::string path;
  std::shared_ptr<const tls::EchServerKeys> loaded;
  if (auto resolved = ca::ResolveSafePath(key); !resolved) {
    path_err = resolved.error();
  } else if (auto text = ca::ReadFileText(*resolved); !text) {
    path_err = text.error();
  } else if (auto keys = ParseECHKeysPEM(*text); !keys) {
    path_err = keys.error();
  } else {
    path = *resolved;
    loaded = std::make_shared<const tls::EchServerKeys>(std::move(*keys));
  }
  // The text may have been meant as PEM or as a path, so the message carries the failure of both
  // attempts, while the path error is the one wrapped.
  if (path_err) {
    return Error::WrapText(fmt::format(kLoadFailed, inline_keys.error().Message(), path_err.Message()), path_err);
  }
  auto file_keys = std::make_shared<FileKeys>(std::move(path), std::move(loaded));
  file_keys->Watch();
  // Capturing the shared pointer keeps the FileKeys, and with it the watcher, alive as long as any
  // copy of this function exists.
  config.encrypted_client_hello_keys = [file_keys] { return file_keys->Get(); };
  return {};
}

}  // namespace ferrox::component::ech
