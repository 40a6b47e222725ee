/*
 * Answers the ping, logs, start and stop requests. HandleRequest first refuses by origin and host,
 * then picks a route by method and first path segment. A start goes on through its content type
 * and JSON body to CheckProgram, which opens the file on the lookup thread and hashes it on a
 * hashing thread. The same ProgramFile must then pass the digest check before it is handed to the
 * engine thread. The request and the opened file stay in the suspended coroutines' frames while
 * those threads work on them by reference.
 */
#include "helper/service/hub/routes.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/text.hpp"
#include "common/net/inet.hpp"
#include "helper/service/hub/accepted_digest.hpp"
#include "helper/service/hub/engine.hpp"
#include "helper/service/hub/log_ring.hpp"
#include "helper/service/hub/program_file.hpp"
#include "helper/service/hub/start_params.hpp"
#include "helper/service/hub/test_seams.hpp"
#include "helper/service/hub/work_threads.hpp"

namespace ferrox::helper::service::hub {

#ifdef FERROX_HELPER_TEST_SEAMS
std::function<void()> test_seams::before_check;
std::function<void()> test_seams::after_digest_check;
#endif

namespace {

constexpr std::string_view kMethodNotAllowed = "HTTP method not allowed";
constexpr std::string_view kUnsupportedType = "The request's content-type is not supported";
constexpr std::string_view kBodyReadError = "Request body read error: ";
constexpr std::string_view kDeserializeError = "Request body deserialize error: ";
constexpr std::string_view kForbiddenOrigin = "The request's origin is not allowed";
constexpr std::string_view kForbiddenHost = "The request's host is not allowed";
constexpr std::string_view kNotExecutable = "path is not an executable regular file";
constexpr std::string_view kBusy = "Too many program checks at once; try the start again shortly";
// Seldom read: the client has left, or at least shut down its side of the connection.
constexpr std::string_view kAbandoned = "the client went away while the program was being checked";

Reply Text(unsigned status, std::string body) {
  return Reply{status, std::string(kTextPlainUtf8), std::move(body)};
}

// The first path segment: after the leading "/" up to the next "/", "?" or the end.
std::string_view FirstSegment(std::string_view target) {
  // A target without a leading "/" yields an empty segment, which matches no route. "/start?x=1"
  // and "/start/now" both yield "start".
  if (target.empty() || target.front() != '/') return {};
  target.remove_prefix(1);
  return target.substr(0, target.find_first_of("/?"));
}

// A present Content-Type passes only as application/json (any case, any parameters) written in
// visible ASCII.
bool JsonContentType(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    // The loop covers the whole value, so a control or non-ASCII byte in a parameter is refused
    // too; tab is the one control character let through.
    if ((b < 0x20 && b != '\t') || b >= 0x7F) return false;
  }
  // "Application/JSON; charset=utf-8" is cut at the ";" and trimmed to "Application/JSON". Without
  // a ";" find gives npos and the whole value is kept.
  std::string_view media = Trim(value.substr(0, value.find(';')), " \t");
  size_t slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  return EqualFoldASCII(media.substr(0, slash), "application") &&
         EqualFoldASCII(media.substr(slash + 1), "json");
}

// Takes address literals only and looks no name up, so the answer cannot depend on DNS.
bool LoopbackAddress(std::string_view text) {
  std::string s(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

// A host with an optional port: "localhost", "127.0.0.1:49890", "[::1]:49890".
bool LoopbackHostPort(std::string_view host) {
  if (host.empty()) return false;
  std::string_view name = host;
  std::string_view port;
  if (host.front() == '[') {
    // The brackets set the address apart from the port, as an IPv6 address has colons of its own.
    // After "]" comes either nothing or ":" and the port.
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
    if (!LoopbackAddress(name)) return false;
  } else {
    // "localhost:49890" splits at its last colon. A bare "::1" becomes the name ":" and the port
    // "1", and is refused.
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
    }
    if (!EqualFoldASCII(name, "localhost") && !LoopbackAddress(name)) return false;
  }
  // An empty port passes, so "localhost" and "localhost:" are both accepted, while "localhost:80a"
  // is not.
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks the program: looks it up on the lookup thread and reads a file that may be the engine on a
// hashing thread, holding a place among the admitted checks meanwhile. Nothing when no place is
// free.
Task<std::optional<ProgramFile>> CheckProgram(const Request& request, const std::string& path) {
  ProgramFile program = co_await RunOn(LookupThread(), [&] { return ProgramFile::Open(path); });
  // Any other state is already final, so such a start takes no place among the admitted checks.
  if (program.check() != ProgramCheck::kUnread) co_return std::move(program);
  // Held in this coroutine's frame, so the place is given back only after the hashing below has
  // ended.
  CheckTicket ticket = CheckTicket::Take(request.connection);
  if (!ticket) co_return std::nullopt;
  co_await RunOn(HashingThreads(), [&] {
#ifdef FERROX_HELPER_TEST_SEAMS
    if (test_seams::before_check) test_seams::before_check();
#endif
    program.Hash(request.client_gone);
  });
  co_return std::move(program);
}

// Answers 4xx for a request it cannot use and 503 when no check is free; a program that is refused
// is reported as text with status 200.
Task<Reply> Start(const Request& request) {
  // A request without a Content-Type is let through; only one that is present has to be JSON.
  if (request.content_type && !JsonContentType(*request.content_type)) {
    co_return Text(415, std::string(kUnsupportedType));
  }
  // Comes before decoding, since the body may then be incomplete and a JSON error would hide the
  // real cause.
  if (request.body_error) co_return Text(400, fmt::format("{}{}", kBodyReadError, *request.body_error));
  Result<StartParams> params = DecodeStartParams(request.body);
  if (!params) co_return Text(400, fmt::format("{}{}", kDeserializeError, params.error().Message()));

  // client_gone may be empty, so it is tested before the call. Asking here spares the lookup and
  // hashing for a client that has left.
  const bool gone = request.client_gone && request.client_gone();
  if (gone) co_return Text(200, std::string(kAbandoned));
  std::optional<ProgramFile> checked = co_await CheckProgram(request, params->path);
  if (!checked) co_return Text(503, std::string(kBusy));
  ProgramFile program = std::move(*checked);
  switch (program.check()) {
    case ProgramCheck::kNotExecutable:
      co_return Text(200, std::string(kNotExecutable));
    case ProgramCheck::kAbandoned:
      co_return Text(200, std::string(kAbandoned));
    case ProgramCheck::kOtherSize:  // not read, so no digest to quote
    case ProgramCheck::kUnread:
    case ProgramCheck::kHashed:
      break;
  }
  // A file that was not read or could not be hashed has an empty digest, which cannot equal the 64
  // characters required, so it is refused here as well.
  if (!DigestAccepted(program.digest())) {
    co_return Text(200, fmt::format("The SHA256 hash of the program requesting execution is: {}. The helper "
                                    "program only allows execution of applications with the SHA256 "
                                    "hash: {}.",
                                    program.digest(), kAcceptedDigest));
  }
#ifdef FERROX_HELPER_TEST_SEAMS
  if (test_seams::after_digest_check) test_seams::after_digest_check();
#endif
  // program must stay alive until this returns: on Windows its open handle is what keeps the file
  // as it was hashed.
  co_return Text(200, co_await RunOn(EngineThread(), [&] {
    return startEngine(program, params->path, params->arg, params->home_dir);
  }));
}

}  // namespace

bool LoopbackOrigin(std::string_view origin) {
  origin = Trim(origin, " \t");
  size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return false;  // "null" and anything opaque
  std::string_view scheme = origin.substr(0, scheme_end);
  if (!EqualFoldASCII(scheme, "http") && !EqualFoldASCII(scheme, "https")) return false;
  std::string_view host = origin.substr(scheme_end + 3);
  // One trailing slash is dropped, so "localhost:3000/" is checked as "localhost:3000".
  if (!host.empty() && host.back() == '/') host.remove_suffix(1);
  // What is left must be a bare host and port. With "@" allowed, the text in front of it could
  // pass for the host.
  if (host.find_first_of("/@?#") != std::string_view::npos) return false;
  return LoopbackHostPort(host);
}

bool LoopbackHost(std::string_view host) { return LoopbackHostPort(Trim(host, " \t")); }

// Takes the request by value, so this frame owns it while Start, which holds only a reference, is
// suspended.
Task<Reply> HandleRequest(Request request) {
  // A missing Origin is accepted, whereas the Host check below demands that one be present.
  if (request.origin_ambiguous || (request.origin && !LoopbackOrigin(*request.origin))) {
    co_return Text(403, std::string(kForbiddenOrigin));
  }
  if (request.host_ambiguous || !request.host || !LoopbackHost(*request.host)) {
    co_return Text(403, std::string(kForbiddenHost));
  }

  // Every route checks the method before the path, so a request no route takes always ends as
  // "method not allowed", whatever its path.
  std::string_view segment = FirstSegment(request.target);
  if (request.method == "GET") {
    // Ping answers with the digest this helper accepts.
    if (segment == "ping") co_return Text(200, kAcceptedDigest);
    if (segment == "logs") co_return Reply{200, std::string(kTextPlain), readLogs()};
  } else if (request.method == "POST") {
    if (segment == "start") co_return co_await Start(request);
    // The engine thread is a pool of one, so a stop that arrives during a start waits for it to
    // finish.
    if (segment == "stop") co_return Text(200, co_await RunOn(EngineThread(), [] { return stopEngine(); }));
  }
  co_return Text(405, std::string(kMethodNotAllowed));
}

}  // namespace ferrox::helper::service::hub
