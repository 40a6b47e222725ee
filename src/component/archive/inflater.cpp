#include "component/archive/inflater.hpp"

#include <algorithm>
#include <cstdint>

namespace ferrox::component::archive {
namespace {
namespace stream {

constexpr std::string_view kCannotStart = "cannot start decompression";
constexpr std::string_view kDamaged = "damaged compressed data";
constexpr std::string_view kCutShort = "compressed data ends early";
// zlib counts in 32 bits.
constexpr size_t kMaxStep = size_t{1} << 30;

bool StartsGzipMember(std::string_view in) {
  return in.size() >= 2 && static_cast<uint8_t>(in[0]) == 0x1f && static_cast<uint8_t>(in[1]) == 0x8b;
}

}  // namespace stream
}  // namespace

Inflater::Inflater(Format format, std::string_view input) : format_(format), input_(input) {
  started_ = inflateInit2(&zs_, format == Format::kGzip ? 16 + MAX_WBITS : -MAX_WBITS) == Z_OK;
}

Inflater::~Inflater() {
  if (started_) inflateEnd(&zs_);
}

Result<size_t> Inflater::Read(char* buf, size_t size) {
  if (!started_) return Error::New(std::string(stream::kCannotStart));
  // A step may take in a header or an empty block and give nothing out yet.
  while (!ended_ && size > 0) {
    auto n = Step(buf, size);
    if (!n || *n > 0) return n;
  }
  return size_t{0};
}

Result<size_t> Inflater::Step(char* buf, size_t size) {
  const size_t in = std::min(input_.size(), stream::kMaxStep);
  const size_t out = std::min(size, stream::kMaxStep);
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input_.data()));
  zs_.avail_in = static_cast<uInt>(in);
  zs_.next_out = reinterpret_cast<Bytef*>(buf);
  zs_.avail_out = static_cast<uInt>(out);
  const int rc = inflate(&zs_, Z_NO_FLUSH);
  input_.remove_prefix(in - zs_.avail_in);
  const size_t produced = out - zs_.avail_out;
  switch (rc) {
    case Z_OK: return produced;
    case Z_STREAM_END:
      // Concatenated gzip members make one stream (as gzip itself reads them); anything else
      // after the end is not ours to read.
      if (format_ == Format::kGzip && stream::StartsGzipMember(input_) && inflateReset(&zs_) == Z_OK) return produced;
      ended_ = true;
      return produced;
    case Z_BUF_ERROR:
      if (input_.empty()) return Error::New(std::string(stream::kCutShort));
      break;
    default: break;
  }
  return Error::New(zs_.msg ? std::string(zs_.msg) : std::string(stream::kDamaged));
}

}  // namespace ferrox::component::archive
