#include "component/ca/system_roots.hpp"

#include <cstdlib>
#include <filesystem>

#include "base/text.hpp"
#include "component/ca/keypair.hpp"

namespace ferrox::component::ca {
namespace {

constexpr const char* kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",              // openSUSE
    "/etc/pki/tls/cacert.pem",             // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",  // Alpine
};
constexpr const char* kCertDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

// The non-empty pieces between colons.
std::vector<std::string> SplitColons(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : Split(text, ':')) {
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

// Hash-named links to files of the same directory would only read those files twice.
bool LinksWithinDir(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  if (!entry.is_symlink(ec)) return false;
  auto target = std::filesystem::read_symlink(entry.path(), ec);
  return !ec && !target.has_parent_path();
}

}  // namespace

Result<CertPoolPtr> LoadSystemRoots() {
  auto pool = CertPool::New();
  std::vector<std::string> files;
  if (const char* f = std::getenv("SSL_CERT_FILE")) files.emplace_back(f);
  else files.assign(std::begin(kBundleFiles), std::end(kBundleFiles));
  for (const auto& file : files) {
    auto text = ReadFileText(file);
    // The first bundle that exists is the system's; the others are other distributions' names.
    if (text && pool->AppendCertsFromPEM(*text)) break;
  }

  std::vector<std::string> dirs;
  if (const char* d = std::getenv("SSL_CERT_DIR")) dirs = SplitColons(d);
  else dirs.assign(std::begin(kCertDirs), std::end(kCertDirs));
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (!entry.is_regular_file(ec) || LinksWithinDir(entry)) continue;
      if (auto text = ReadFileText(entry.path().string())) pool->AppendCertsFromPEM(*text);
    }
  }
  if (pool->Len() == 0) return Error::New("no system trust roots found");
  return pool;
}

}  // namespace ferrox::component::ca
