/*
 * Parses padding schemes and draws record sizes from them. PaddingFactory::New turns the text into
 * a map, checks "stop" and keeps the raw text with its digest; GenerateRecordPayloadSizes then
 * reads the line for one packet number at each call, so ranges are drawn afresh. PaddingHolder
 * swaps whole factories atomically, and a reader keeps the one it loaded.
 */
#include "transport/anytls/padding.hpp"

#include <sodium.h>

#include <charconv>

#include "common/utils/hash.hpp"

namespace ferrox::transport::anytls {

const std::string_view kDefaultPaddingScheme =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

namespace {

std::vector<std::string_view> SplitAll(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// A signed decimal integer with an optional sign and nothing else.
bool ParseInt(std::string_view text, int64_t& out) {
  // from_chars accepts a leading minus but no plus, so the plus is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Uniform in [0, n) from the system's secure source.
uint64_t SecureUniform(uint64_t n) {
  if (n <= UINT32_MAX) return randombytes_uniform(static_cast<uint32_t>(n));
  uint64_t r;
  randombytes_buf(&r, sizeof r);
  return r % n;
}

}  // namespace

std::string StringMapToBytes(const StringMap& m) {
  std::string out;
  // The map is sorted by key, so equal maps give the same text whatever order they were filled in.
  for (const auto& [k, v] : m) {
    if (!out.empty()) out += '\n';
    out.append(k).append("=").append(v);
  }
  return out;
}

StringMap StringMapFromBytes(std::string_view text) {
  StringMap m;
  if (text.empty()) return m;
  for (std::string_view line : SplitAll(text, '\n')) {
    // Only the first "=" separates: "a=b=c" gives key "a" and value "b=c". A line without one is
    // skipped, and a repeated key keeps its last value.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    m.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return m;
}

std::string_view Lookup(const StringMap& m, std::string_view key) {
  // The view returned points into the map, so it is valid only while that entry is unchanged.
  auto it = m.find(key);
  return it == m.end() ? std::string_view() : std::string_view(it->second);
}

std::shared_ptr<const PaddingFactory> PaddingFactory::New(std::string_view raw) {
  auto f = std::make_shared<PaddingFactory>();
  f->scheme_ = StringMapFromBytes(raw);
  if (f->scheme_.empty()) return nullptr;
  int64_t stop = 0;
  if (!ParseInt(Lookup(f->scheme_, "stop"), stop)) return nullptr;
  // A count beyond 32 bits has no meaning for a session; refuse it rather than wrap.
  if (stop < 0 || stop > int64_t{UINT32_MAX}) return nullptr;
  f->stop_ = static_cast<uint32_t>(stop);
  f->raw_ = std::string(raw);
  // The digest covers the text as received, so the same lines in another order give a different
  // one.
  f->md5_ = common::utils::MakeHash(raw).String();
  return f;
}

std::vector<int64_t> PaddingFactory::GenerateRecordPayloadSizes(uint32_t pkt) const {
  std::vector<int64_t> out;
  auto it = scheme_.find(std::to_string(pkt));
  if (it == scheme_.end()) return out;
  for (std::string_view item : SplitAll(it->second, ',')) {
    auto range = SplitAll(item, '-');
    // A negative bound such as "-5-10" splits into three pieces and is skipped, as are ranges that
    // do not parse or start at zero.
    if (range.size() == 2) {
      int64_t a = 0, b = 0;
      if (!ParseInt(range[0], a) || !ParseInt(range[1], b)) continue;
      const int64_t lo = std::min(a, b), hi = std::max(a, b);
      if (lo <= 0) continue;
      // The larger bound is not drawn unless both are equal: 100-400 gives 100 to 399, 30-30 gives
      // 30.
      out.push_back(lo == hi ? lo : lo + static_cast<int64_t>(SecureUniform(static_cast<uint64_t>(hi - lo))));
    } else if (item == "c") {
      out.push_back(kCheckMark);
    }
  }
  return out;
}

// The default scheme must parse: users of Load dereference the result without a null check.
PaddingHolder::PaddingHolder() : current_(PaddingFactory::New(kDefaultPaddingScheme)) {}

bool PaddingHolder::Update(std::string_view raw) {
  auto f = PaddingFactory::New(raw);
  if (!f) return false;
  current_.store(std::move(f), std::memory_order_release);
  return true;
}

}  // namespace ferrox::transport::anytls
