// The idle close of cleartext HTTP/2 connections as curl sees it: whether a later request still
// finds its connection, and whether a stream kept open across the limit goes on.
#pragma once

#include <string>

#include <fmt/format.h>

#include "support/peer_process.hpp"

namespace ferrox::test {

// curl asks for `url` twice, a second apart, over cleartext HTTP/2 (`how`: "--http2-prior-knowledge",
// or "--http2" for the upgrade) and reports the connections each request made: "10" when the second
// reused the first one's connection, "11" when that had been closed. Only the counts are read:
// curl 7.88 fails a request on an HTTP/2 connection it reuses after a pause, whatever the server.
inline std::string ConnectsOfTwoRequests(const std::string& how, const std::string& url) {
  return Shell(fmt::format("curl -s --max-time 10 --rate 1/s {0} -o /dev/null -o /dev/null -w '%{{num_connects}}' "
                           "'{1}' '{1}'",
                           how, url))
      .out;
}

// POSTs `first` and, `pause` seconds later, `second` as one streamed body to `url` over cleartext
// HTTP/2 with prior knowledge (`headers`: further curl arguments); returns the answer's body
// followed by the number of connections made.
inline std::string SlowUpload(const std::string& url, const std::string& headers, std::string_view first,
                              std::string_view second, double pause) {
  auto octal = [](std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("\\{:03o}", c);
    return out;
  };
  return Shell(fmt::format("{{ printf '{}'; sleep {}; printf '{}'; }} | curl -sS --max-time 10 "
                           "--http2-prior-knowledge -X POST {} -T - -w '%{{num_connects}}' '{}'",
                           octal(first), pause, octal(second), headers, url))
      .out;
}

}  // namespace ferrox::test
