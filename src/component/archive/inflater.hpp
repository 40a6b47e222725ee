// A deflate stream over input held in memory, decompressed on demand into the caller's buffer.
#pragma once

#include <zlib.h>

#include <string_view>

#include "base/result.hpp"

namespace ferrox::component::archive {

class Inflater {
 public:
  enum class Format : uint8_t {
    kRaw,   // bare deflate (zip entries)
    kGzip,  // gzip members one after another, each with its checksum checked
  };

  Inflater(Format format, std::string_view input);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Up to `size` bytes; 0 once the stream has ended. Input that runs out before the end, or
  // damaged input, is an error.
  Result<size_t> Read(char* buf, size_t size);

 private:
  Result<size_t> Step(char* buf, size_t size);

  Format format_;
  std::string_view input_;
  z_stream zs_{};
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace ferrox::component::archive
