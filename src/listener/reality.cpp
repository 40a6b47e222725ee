/*
 * Checks a listener's REALITY settings and copies them into a server config. A bad private key or
 * short id ends the build with an error, so the caller gets no half-filled config.
 */
#include "listener/reality.hpp"

#include <charconv>

#include "base/process_clock.hpp"
#include "common/convert/base64.hpp"
#include "constant/inner.hpp"

namespace ferrox::listener {

namespace {

common::net::RateLimit FallbackLimit(const config::RealityLimitFallback& l) {
  return {.after_bytes = l.AfterBytes, .bytes_per_sec = l.BytesPerSec, .burst_bytes_per_sec = l.BurstBytesPerSec};
}

}  // namespace

Result<component::tls::RealityServerConfigPtr> BuildReality(const config::RealityConfig& s) {
  auto out = std::make_shared<component::tls::RealityServerConfig>();
  out->dest = s.Dest;
  out->server_names.insert(s.ServerNames.begin(), s.ServerNames.end());
  out->time = ProcessNow;
  auto key = common::convert::Base64Decode(s.PrivateKey, common::convert::Base64Alphabet::kRawURL);
  if (!key) return Error::WrapText(fmt::format("decode private key: {}", key.error()), key.error());
  // Checked before the copy, which would otherwise write past the fixed-size key or leave its tail
  // unset.
  if (key->size() != out->private_key.size()) return Error::New("invalid private key");
  std::copy(key->begin(), key->end(), out->private_key.begin());
  out->max_time_difference = std::chrono::microseconds(s.MaxTimeDifference);
  for (size_t i = 0; i < s.ShortID.size(); ++i) {
    const std::string& text = s.ShortID[i];
    if (text.size() >= 18) return Error::Format("invalid short_id[{}]: {}", i, text);
    component::tls::reality::ShortId id{};
    // Two hex digits make one byte: "a1b2" sets id[0] to 0xa1 and id[1] to 0xb2, and the other
    // bytes stay zero. The check above lets 17 characters through, but 17 is odd and fails here,
    // so 16 digits is the longest id.
    bool ok = text.size() % 2 == 0;
    for (size_t at = 0; ok && at < text.size(); at += 2) {
      auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + 2, id[at / 2], 16);
      // For "1g" from_chars reads the 1 and reports no error; only the end check catches the bad
      // second character.
      ok = ec == std::errc() && end == text.data() + at + 2;
    }
    if (!ok) {
      return Error::Format("decode short_id[{}] '{}': {}", i, text,
                           text.size() % 2 ? "odd length hex text" : "not a hexadecimal digit");
    }
    out->short_ids.insert(id);
  }
  // The destination is reached through the engine itself, by the rules or through `Proxy`.
  out->dial = [proxy = s.Proxy](std::string address) -> Task<Result<common::net::ConnPtr>> {
    // proxy lives in the closure, not in the coroutine's frame, so the stored dial must outlive
    // the task.
    co_return constant::inner::HandleTcp(constant::inner::Tunnel(), address, proxy);
  };
  out->fallback_upload = FallbackLimit(s.LimitFallbackUpload);
  out->fallback_download = FallbackLimit(s.LimitFallbackDownload);
  return component::tls::RealityServerConfigPtr(std::move(out));
}

}  // namespace ferrox::listener
