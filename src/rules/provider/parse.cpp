/*
 * Fills a RuleStrategy from inline lines or from a rule file in YAML, text or compressed binary
 * form. Inline, YAML and text input follow one order: Reset, an Insert for each entry, then
 * FinishInsert. The binary form skips the inserts: once its header is checked, the strategy loads
 * itself from the decompressed stream. YAML is decoded one line at a time, so the whole file never
 * becomes one document in memory.
 */
#include "rules/provider/parse.hpp"

#include <cstring>

#include <zstd.h>

#include "base/text.hpp"
#include "common/yaml/value.hpp"

namespace ferrox::rules::provider {
namespace {

// Cuts `body` at every line feed; each line keeps its line feed, and a last line without one
// counts too.
template <typename Fn>
Error ForEachLine(std::string_view body, Fn fn) {
  while (!body.empty()) {
    const size_t nl = body.find('\n');
    const size_t len = nl == std::string_view::npos ? body.size() : nl + 1;
    // `fn` also learns whether the line ended in a line feed; the first error it returns ends the
    // walk.
    if (Error err = fn(body.substr(0, len), nl != std::string_view::npos)) return err;
    body.remove_prefix(len);
  }
  return {};
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The YAML record a body decodes into. Lists keep their previous value when a decoded text does
// not name them.
struct RulePayloadRecord {
  std::vector<std::string> payload;
  std::vector<std::string> rules;
};

// A missing key leaves `out` alone, a null value empties it. A scalar, or a list holding a list or
// map, is refused, and `out` is then unchanged because the items are gathered aside first.
bool DecodeList(const common::yaml::Value* v, std::vector<std::string>& out) {
  if (!v) return true;
  std::vector<std::string> list;
  if (v->IsList()) {
    for (const auto& item : v->AsList()) {
      if (item.IsList() || item.IsMap()) return false;
      list.push_back(common::yaml::KeyText(item));
    }
  } else if (!v->IsNull()) {
    return false;
  }
  out = std::move(list);
  return true;
}

// Decodes `text` into `record`; false (record partly updated at most) when it is not such a record.
bool Decode(std::string_view text, RulePayloadRecord& record) {
  auto doc = common::yaml::Parse(text);
  if (!doc) return false;
  const auto& v = doc.value();
  if (v.IsNull()) return true;
  if (!v.IsMap()) return false;
  return DecodeList(v.Find("payload"), record.payload) && DecodeList(v.Find("rules"), record.rules);
}

// Finds the header line, then decodes header plus one item line at a time. For "payload:" and "  -
// 'a.com'" the buffer is first "payload:\n", 9 bytes; the item is appended, decoded and inserted,
// and the buffer is cut back to 9 for the next line.
Error ParseYaml(std::string_view body, RuleStrategy& strategy) {
  RulePayloadRecord record;
  std::string buffer;
  size_t header_len = 0;
  bool have_header = false;
  return ForEachLine(body, [&](std::string_view line, bool has_newline) -> Error {
    // Reaching an unterminated last line with no header before it is an error; an empty body never
    // gets here and gives no entries.
    if (!has_newline && !have_header) return Error::New("file must have a `payload` field");
    const std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') return {};
    if (!have_header) {
      buffer.assign(line);
      if (!has_newline) buffer += '\n';
      // A header alone decodes to an empty list, just like an unrelated key. With a dummy item
      // below it, only a real `payload` or `rules` key yields a non-empty list.
      buffer += "  - ''";
      if (Decode(buffer, record) && (!record.payload.empty() || !record.rules.empty())) {
        have_header = true;
        buffer.assign(line);
        if (!has_newline) buffer += '\n';
        header_len = buffer.size();
      } else {
        buffer.clear();
      }
      return {};
    }
    buffer.append(line);
    const bool ok = Decode(buffer, record);
    // Cut back before looking at the result, so that a line that does not decode is skipped and
    // cannot spoil the next ones.
    buffer.resize(header_len);
    if (!ok) return {};
    std::string entry;
    if (!record.payload.empty()) {
      entry = record.payload.front();
    } else if (!record.rules.empty()) {
      entry = record.rules.front();
    }
    if (!entry.empty()) strategy.Insert(entry);
    return {};
  });
}

void ParseText(std::string_view body, RuleStrategy& strategy) {
  (void)ForEachLine(body, [&](std::string_view line, bool) -> Error {
    const std::string_view entry = TrimSpace(line);
    // Comments are recognised at the start of a line only; a "#" after an entry stays part of it.
    if (entry.empty() || StartsWith(entry, "#") || StartsWith(entry, "//")) return {};
    strategy.Insert(entry);
    return {};
  });
}

// A zstd stream read as a ByteReader: decompresses into a window as the reader asks for bytes.
class ZstdReader {
 public:
  // Keeps a pointer into `body`, which must outlive the reader. A failed allocation leaves stream_
  // null, which callers check with Opened.
  explicit ZstdReader(std::span<const uint8_t> body) : stream_(ZSTD_createDStream()), in_{body.data(), body.size(), 0} {
    if (stream_) ZSTD_initDStream(stream_);
  }
  ~ZstdReader() { ZSTD_freeDStream(stream_); }
  ZstdReader(const ZstdReader&) = delete;
  ZstdReader& operator=(const ZstdReader&) = delete;

  bool Opened() const { return stream_ != nullptr; }

  IoResult Read(std::span<std::byte> out) {
    if (out.empty()) return {0, {}};
    // A loop, because Fill can consume input without producing output. So zero bytes without an
    // error come back only for an empty request.
    while (pos_ == window_.size()) {
      if (Error err = Fill()) return {0, err};
    }
    const size_t n = std::min(out.size(), window_.size() - pos_);
    std::memcpy(out.data(), window_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }

 private:
  Error Fill() {
    // A regular end needs both a finished frame and no input left; after a finished frame with
    // input remaining, decoding goes on with the next frame. frame_done_ starts false, so an empty
    // body is an unexpected end.
    if (frame_done_ && in_.pos == in_.size) return Error::EOF_();
    window_.resize(ZSTD_DStreamOutSize());
    ZSTD_outBuffer out{window_.data(), window_.size(), 0};
    const size_t ret = ZSTD_decompressStream(stream_, &out, &in_);
    if (ZSTD_isError(ret)) return Error::Format("zstd: {}", ZSTD_getErrorName(ret));
    // zstd returns 0 when a frame is fully decoded and flushed.
    frame_done_ = ret == 0;
    window_.resize(out.pos);
    pos_ = 0;
    // No output, and no input left to make any: the stream ended inside a frame.
    if (out.pos == 0 && in_.pos == in_.size && !frame_done_) return Error::UnexpectedEOF();
    return {};
  }

  ZSTD_DStream* stream_;
  ZSTD_inBuffer in_;
  std::vector<uint8_t> window_;
  size_t pos_ = 0;
  bool frame_done_ = false;
};

Error ReadInt64(const ByteReader& reader, int64_t& out) {
  std::array<std::byte, 8> b{};
  if (Error err = component::trie::ReadFull(reader, b)) return err;
  uint64_t v = 0;
  // Most significant byte first: a final 1, 2 after zeros gives 1 * 256 + 2 = 258. Shifting is
  // done unsigned and converted at the end.
  for (std::byte x : b) v = v << 8 | static_cast<uint8_t>(x);
  out = static_cast<int64_t>(v);
  return {};
}

}  // namespace

void RulesParseInline(const std::vector<std::string>& lines, RuleStrategy& strategy) {
  strategy.Reset();
  for (const auto& line : lines) {
    // Only empty lines are dropped; unlike ParseText, nothing is trimmed and "#" has no meaning.
    if (!line.empty()) strategy.Insert(line);
  }
  strategy.FinishInsert();
}

// Does not reset the strategy itself; RulesParse does so first. The decompressed stream holds 4
// magic bytes, 1 behavior byte, two 8-byte numbers (count and extra), `extra` bytes to skip, then
// the strategy's data.
Error RulesVrzParse(std::span<const uint8_t> body, RuleStrategy& strategy) {
  if (!strategy.HasVrz()) return Error::New("invalid format");
  ZstdReader zstd(body);
  if (!zstd.Opened()) return Error::New("zstd: cannot create a decoder");
  const ByteReader reader = [&zstd](std::span<std::byte> out) { return zstd.Read(out); };

  std::array<std::byte, 4> magic{};
  if (Error err = component::trie::ReadFull(reader, magic)) return err;
  static constexpr std::array<uint8_t, 4> kMagic{'V', 'R', 'Z', 1};
  if (std::memcmp(magic.data(), kMagic.data(), 4) != 0) return Error::New("invalid VrzMagic bytes");
  std::array<std::byte, 1> behavior{};
  if (Error err = component::trie::ReadFull(reader, behavior)) return err;
  // The data's layout belongs to one behavior, so a file made for another is refused before
  // FromVrz reads it.
  if (static_cast<uint8_t>(behavior[0]) != constant::provider::Byte(strategy.Behavior())) {
    return Error::New("invalid behavior");
  }
  int64_t count = 0;
  int64_t extra = 0;
  if (Error err = ReadInt64(reader, count)) return err;
  if (Error err = ReadInt64(reader, extra)) return err;
  if (extra < 0) return component::trie::ErrLengthInvalid();
  std::array<std::byte, 4096> skip{};
  while (extra > 0) {
    // Skips in pieces of the buffer's size: 5000 bytes go as 4096 and 904.
    const size_t n = static_cast<size_t>(std::min<int64_t>(extra, skip.size()));
    if (Error err = component::trie::ReadFull(reader, std::span(skip.data(), n))) {
      // The header promised these bytes, so a stream ending exactly between two pieces is cut
      // short, not finished.
      return err.IsEOF() ? Error::UnexpectedEOF() : err;
    }
    extra -= static_cast<int64_t>(n);
  }
  return strategy.FromVrz(reader, count);
}

Error RulesParse(std::span<const uint8_t> body, RuleStrategy& strategy, RuleFormat format) {
  strategy.Reset();
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  switch (format) {
    case RuleFormat::kVrzRule:
      // Returns directly, without FinishInsert, since nothing was inserted.
      return RulesVrzParse(body, strategy);
    case RuleFormat::kYamlRule:
      // This error comes before any entry was inserted, so the strategy is left reset and
      // FinishInsert is not called.
      if (Error err = ParseYaml(text, strategy)) return err;
      break;
    case RuleFormat::kTextRule:
      ParseText(text, strategy);
      break;
    default:
      return Error::New("invalid format");
  }
  strategy.FinishInsert();
  return {};
}

}  // namespace ferrox::rules::provider
