/*
 * Builds HTTP/1.1 text as strings and does no I/O; the small builders feed the larger ones, up to
 * TunnelReply, which joins a status line and fields into a full answer.
 */
#include "component/http/head.hpp"

#include <fmt/format.h>

namespace ferrox::component::http {

std::string VersionText(int version) { return fmt::format("HTTP/{}.{}", version / 10, version % 10); }

// A status without a known phrase gets an empty reason; the space after the code remains, as the
// status line grammar requires.
std::string StatusLine(int version, unsigned status) { return StatusLine(version, status, StatusText(status)); }

std::string StatusLine(int version, unsigned status, std::string_view reason) {
  return fmt::format("{} {:03d} {}", VersionText(version), status, reason);
}

std::string RequestLine(std::string_view method, std::string_view target, int version) {
  return fmt::format("{} {} {}", method, target, VersionText(version));
}

std::string HeadText(std::string_view start_line, const Fields& fields) {
  std::string out(start_line);
  out += "\r\n";
  for (const auto& [name, value] : fields) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// The size is in hexadecimal: 26 bytes give "1a\r\n".
std::string ChunkSizeLine(size_t n) { return fmt::format("{:x}\r\n", n); }

std::string ChunkText(std::string_view data) {
  std::string out = ChunkSizeLine(data.size());
  out.reserve(out.size() + data.size() + kChunkEnd.size());
  out.append(data);
  out.append(kChunkEnd);
  return out;
}

std::string LastChunkText(const Fields& trailers) {
  std::string out = "0\r\n";
  for (const auto& [name, value] : trailers) out += fmt::format("{}: {}\r\n", name, value);
  out += "\r\n";
  return out;
}

std::string TunnelReply(int version, unsigned status, const Fields& fields) {
  // 101 needs its own test because 101 / 100 is 1.
  if (status / 100 == 2 || status == 101) return HeadText(StatusLine(version, status), fields);
  Fields refusal = fields;
  // Add appends without replacing, so `fields` should not already hold either of these names.
  refusal.Add("Content-Length", "0");
  refusal.Add("Connection", "close");
  return HeadText(StatusLine(version, status), refusal);
}

}  // namespace ferrox::component::http
