// The dashboard's static files, and the debug routes.

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/pool/trim.hpp"
#include "common/runtime/runtime.hpp"
#include "common/url/url.hpp"
#include "hub/route/handlers.hpp"

namespace ferrox::hub::route {
namespace {

namespace fs = std::filesystem;

// The keys carry the leading dot because fs::path::extension() returns it, and a key written
// without the dot would never match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kContentTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".wasm", "application/wasm"},
    {".txt", "text/plain; charset=utf-8"},
}};

// Only the last suffix counts: "app.js.map" has the extension ".map" and is served as
// application/json. A name without an extension yields an empty string, which matches no entry.
std::string_view ContentType(const fs::path& p) {
  std::string ext = p.extension().string();
  for (const auto& [e, type] : kContentTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

// The default kind is kMissing, so a plain `return {}` in ReadFile means "not found". The body is
// filled only for kFound, the path for kFound and kDirectory.
struct FileResult {
  enum Kind { kFound, kMissing, kDirectory } kind = kMissing;
  std::string body;
  fs::path path;
};

// `rel` is decoded and free of ".." segments; the resolved file must still lie inside `root` (a
// symbolic link may point anywhere).
FileResult ReadFile(const fs::path& root, const std::string& rel) {
  std::error_code ec;
  fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return {};
  // An absolute `rel` replaces `base` in the join: "/srv/ui" joined with "/etc/hosts" is
  // "/etc/hosts", which the containment check then turns away. A name that does not exist is no
  // error here and is caught by the regular-file test further down.
  fs::path p = fs::weakly_canonical(base / rel, ec);
  if (ec) return {};
  // The comparison goes by path components, not characters. With the base "/srv/ui", the path
  // "/srv/ui2/a.js" differs at "ui2" and is refused, although a plain string prefix test would
  // accept it.
  auto [mismatch, end] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
  if (mismatch != base.end()) return {};
  if (fs::is_directory(p, ec)) {
    // "assets" is reported as a directory so that the caller redirects to "assets/", while
    // "assets/" and the empty name (the root itself) go on to index.html.
    if (!rel.empty() && !rel.ends_with('/')) return {FileResult::kDirectory, {}, p};
    p /= "index.html";
  }
  // A folder without an index.html ends here too, so its contents are never listed.
  if (!fs::is_regular_file(p, ec)) return {};
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return {FileResult::kFound, ss.str(), p};
}

void NotFound(ResponseWriter& w) { WriteText(w, 404, "404 page not found\n"); }

}  // namespace

HandlerFunc UIFiles(std::string folder) {
  // `folder` lives in the closure and not in the coroutine's frame, so the handler object must
  // outlive every request still running through it.
  return [folder](RouteRequest& r, ResponseWriter& w) -> Task<void> {
    auto rel = common::url::PathUnescape(r.Param("*"));
    // The checks work on the decoded text, so "%2e%2e" and "%00" are seen as what they stand for.
    // A NUL would end the path early once it reaches the system calls.
    if (!rel || rel->find('\0') != std::string::npos) {
      NotFound(w);
      co_return;
    }
    // Goes through the name one segment at a time: "css/../x" is refused at its second segment,
    // while "a..b" passes because only a whole segment equal to ".." counts.
    for (std::string_view rest = *rel; !rest.empty();) {
      size_t slash = rest.find('/');
      if (rest.substr(0, slash) == "..") {
        NotFound(w);
        co_return;
      }
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    std::string name = *rel;
    // By reference: the pool task is awaited, and g++ 12 mishandles copies captured into it.
    FileResult file = co_await common::runtime::RunBlocking([&folder, &name] { return ReadFile(folder, name); });
    switch (file.kind) {
      case FileResult::kMissing:
        NotFound(w);
        break;
      case FileResult::kDirectory:
        // Relative links inside the folder's index resolve against the folder only with the slash.
        w.Header().Set("Location", "/ui/" + name + "/");
        w.WriteHeader(301);
        break;
      case FileResult::kFound:
        // The type comes from the resolved path and not from the requested name, so a request for
        // a folder gets the type of its index.html.
        w.Header().Set("Content-Type", std::string(ContentType(file.path)));
        w.WriteHeader(200);
        (void)w.Write(file.body);
        break;
    }
  };
}

RouterPtr DebugRouter() {
  auto r = Router::New();
  r->Put("/gc", [](RouteRequest&, ResponseWriter& w) -> Task<void> {
    common::pool::ReleaseFreePages();
    w.WriteHeader(200);
    co_return;
  });
  // The process's own figures as the kernel reports them.
  r->Get("/status", [](RouteRequest&, ResponseWriter& w) -> Task<void> {
    std::string status = co_await common::runtime::RunBlocking([] {
      std::ifstream in("/proc/self/status");
      std::ostringstream ss;
      // Copies until the stream ends: files under /proc report a size of zero, so a buffer sized
      // beforehand would stay empty.
      ss << in.rdbuf();
      return ss.str();
    });
    WriteText(w, 200, status);
  });
  return r;
}

}  // namespace ferrox::hub::route
