// A certificate authority made in-process for tests: a root, an intermediate under it, and leaves
// issued on demand, with PEM files written to a temporary directory for peers that read files.
#pragma once

#include <string>
#include <vector>

#include "base/time.hpp"
#include "component/ca/keypair.hpp"

namespace ferrox::test {

struct IssuedCert {
  component::ca::X509Handle cert;
  component::ca::PKeyHandle key;
  std::string cert_pem;
  std::string key_pem;
  component::ca::DerBytes der;
};

struct LeafOptions {
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1"};
  std::string common_name = "leaf";
  // Validity relative to the wall clock when zero.
  Time not_before;
  Time not_after;
  bool from_intermediate = true;  // false: signed by the root directly
};

class TestCA {
 public:
  explicit TestCA(std::string name = "ferrox test");

  const IssuedCert& Root() const { return root_; }
  const IssuedCert& Intermediate() const { return intermediate_; }

  IssuedCert IssueLeaf(const LeafOptions& options = {}) const;
  // The leaf followed by the intermediate when it was issued by the intermediate.
  std::string ChainPem(const IssuedCert& leaf) const;
  // The key pair as a TLS server or client presents it (leaf, intermediate).
  component::ca::KeyPairPtr KeyPairOf(const IssuedCert& leaf) const;

 private:
  IssuedCert root_;
  IssuedCert intermediate_;
};

// A directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Writes `text` to `name` inside the directory (replacing it by rename) and returns the path.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

}  // namespace ferrox::test
