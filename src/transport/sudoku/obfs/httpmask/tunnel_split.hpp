// The tunnel client's stream and poll connections, for the dialer in tunnel_client.cpp, which
// opens the session and hands over what its requests share.
#pragma once

#include <optional>
#include <string>

#include "base/clock.hpp"
#include "common/url/url.hpp"
#include "component/http/h1.hpp"
#include "transport/sudoku/obfs/httpmask/auth.hpp"
#include "transport/sudoku/obfs/httpmask/masker.hpp"
#include "transport/sudoku/obfs/httpmask/tunnel.hpp"

namespace ferrox::transport::sudoku::obfs::httpmask::detail {

namespace http = component::http;

// Everything the requests of one session share.
struct SessionInfo {
  http::ClientPtr client;
  std::string base;  // scheme://url_host
  std::string root;
  std::string header_host;
  std::string mode;  // "stream" or "poll"
  std::optional<TunnelAuth> auth;
  std::string token;

  // The URL of `path` under the root with `query` (token and flags), signed when asked.
  std::string URL(std::string_view path, std::string_view method, common::url::Values query) const {
    if (auth) query.Add("auth", auth->Token(mode, method, path, GetClock().Now().Unix()));
    std::string url = base + JoinPathRoot(root, path);
    if (!query.empty()) url += "?" + query.Encode();
    return url;
  }
  common::url::Values SessionQuery() const {
    common::url::Values q;
    q.Add("token", token);
    return q;
  }
  void Headers(http::Fields& h, std::string_view method, std::string_view path) const {
    const BrowserHeaders b = RandomBrowserHeaders();
    h.Set("Host", header_host);
    h.Set("User-Agent", std::string(b.user_agent));
    h.Set("Accept", std::string(b.accept));
    h.Set("Accept-Language", std::string(b.accept_language));
    h.Set("Accept-Encoding", std::string(b.accept_encoding));
    h.Set("Cache-Control", "no-cache");
    h.Set("Pragma", "no-cache");
    h.Set("X-Sudoku-Tunnel", mode);
    h.Set("X-Sudoku-Version", "1");
    if (auth) h.Set("Authorization", "Bearer " + auth->Token(mode, method, path, GetClock().Now().Unix()));
  }
  http::Request Make(std::string_view method, std::string_view path, common::url::Values query,
                     std::string body = {}) const {
    http::Request r;
    r.method = std::string(method);
    r.target = URL(path, method, std::move(query));
    Headers(r.headers, method, path);
    r.body = std::move(body);
    return r;
  }
};

// "404 Not Found".
std::string StatusLineText(unsigned code);

// The connection of an authorized session: a push task sends the writes in batches, a pull task
// brings the downlink with long GETs. Dropping the last reference closes it.
common::net::ConnPtr StartSplitConn(Executor ex, SessionInfo info);

}  // namespace ferrox::transport::sudoku::obfs::httpmask::detail
