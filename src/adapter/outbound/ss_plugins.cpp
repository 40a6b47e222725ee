#include "adapter/outbound/ss_plugins.hpp"

#include "transport/shadowtls/client.hpp"

namespace ferrox::adapter::outbound {
namespace {

class ShadowTLSPlugin final : public SsPlugin {
 public:
  explicit ShadowTLSPlugin(transport::shadowtls::ShadowTLSOption option) : option_(std::move(option)) {}
  Task<Result<common::net::ConnPtr>> Wrap(ContextPtr ctx, common::net::ConnPtr c) const override {
    return transport::shadowtls::NewShadowTLS(std::move(ctx), std::move(c), option_);
  }

 private:
  const transport::shadowtls::ShadowTLSOption option_;
};

}  // namespace

Result<SsPluginPtr> NewShadowTLSPlugin(std::string_view addr, const std::optional<common::yaml::Value>& opts,
                                       std::string client_fingerprint) {
  shadowTLSOption o;
  if (opts) {
    auto decoder = common::structure::NewDecoder({.TagKey = "obfs", .WeakTypes = true});
    if (Status st = decoder.Decode(*opts, &o); !st) {
      return Error::WrapText(fmt::format("ss {} initialize shadow-tls-plugin error: {}", addr, st.error()), st.error());
    }
  }
  transport::shadowtls::ShadowTLSOption t{
      .Password = o.Password,
      .Host = o.Host,
      .Fingerprint = o.Fingerprint,
      .Certificate = o.Certificate,
      .PrivateKey = o.PrivateKey,
      .ClientFingerprint = std::move(client_fingerprint),
      .SkipCertVerify = o.SkipCertVerify,
      .Version = o.Version,
      .ALPN = o.ALPN ? *o.ALPN : std::vector<std::string>{"h2", "http/1.1"},
  };
  return SsPluginPtr(std::make_shared<ShadowTLSPlugin>(std::move(t)));
}

}  // namespace ferrox::adapter::outbound
