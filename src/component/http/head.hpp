// The HTTP/1.1 text that callers put on the wire themselves: heads whose framing the caller
// decides (a body still to come, a tunnel), the chunked transfer coding, and the answer after
// which a connection leaves HTTP (CONNECT, Upgrade). Every part that speaks HTTP/1.1 without the
// server or client of this layer writes its heads and chunks with these, so that the framing has
// one form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "component/http/message.hpp"

namespace ferrox::component::http {

// "HTTP/1.1" for 11.
std::string VersionText(int version);
// "HTTP/1.1 200 OK": the status with its standard reason phrase.
std::string StatusLine(int version, unsigned status);
// The same with the caller's reason phrase, for a peer that expects an older wording.
std::string StatusLine(int version, unsigned status, std::string_view reason);
// "GET /path HTTP/1.1".
std::string RequestLine(std::string_view method, std::string_view target, int version);
// A head as it goes on the wire: the start line, each field as given ("Name: value"), an empty line.
std::string HeadText(std::string_view start_line, const Fields& fields);

// The chunk-size line before `n` bytes of a chunk ("1f\r\n"); kChunkEnd follows the bytes.
std::string ChunkSizeLine(size_t n);
inline constexpr std::string_view kChunkEnd = "\r\n";
// One chunk as it goes on the wire. An empty `data` makes the last chunk, which ends the body.
std::string ChunkText(std::string_view data);
// The last chunk of a body without trailers.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";
// The last chunk with `trailers`, each as given.
std::string LastChunkText(const Fields& trailers);

// The answer to a CONNECT or an Upgrade. A tunnel that goes on (2xx, or 101 with the Upgrade
// fields in `fields`) gets the head alone and the connection carries the tunnel next; a refusal
// says its body is empty and that the connection closes.
std::string TunnelReply(int version, unsigned status, const Fields& fields = {});

}  // namespace ferrox::component::http
