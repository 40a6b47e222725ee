/*
 * Installs a web UI from a downloaded archive. The body is unpacked into a temporary folder first,
 * and the old UI is cleared only once that has succeeded, so a broken archive leaves the old one
 * in place; the new entries are then moved over. Both public download calls take the same lock and
 * hand over to one private routine that relies on it being held, because the temporary folder has
 * a fixed name. File work runs on the blocking pool, while the fetch goes through the updater's
 * shared downloader.
 */
#include "component/updater/ui.hpp"


#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/file_calls.hpp"
#include "common/runtime/runtime.hpp"
#include "component/archive/reader.hpp"
#include "component/updater/geo.hpp"
#include "constant/path.hpp"
#include "log/log.hpp"

namespace ferrox::component::updater {
namespace {

namespace fs = std::filesystem;

enum class Kind { kZip, kTarGz, kUnknown };

// Goes by the leading bytes, not by a file name or content type. Fewer than four bytes are
// unknown, and any gzip stream counts as tar.gz at this point.
Kind DetectKind(std::string_view data) {
  if (data.size() >= 4 && data[0] == 'P' && data[1] == 'K' && data[2] == 3 && data[3] == 4) return Kind::kZip;
  // The casts matter where char is signed: the byte 139 would compare as -117 and never match.
  if (data.size() >= 4 && static_cast<uint8_t>(data[0]) == 31 && static_cast<uint8_t>(data[1]) == 139) {
    return Kind::kTarGz;
  }
  return Kind::kUnknown;
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kZip: return "zip";
    case Kind::kTarGz: return "tar.gz";
    case Kind::kUnknown: break;
  }
  return "unknown";
}

// Archives may hold files without an entry for their folder, so the parents are made for each
// file. A bare name has no parent and needs nothing.
Error MakeParents(const std::string& target) {
  std::error_code ec;
  fs::path parent = fs::path(target).parent_path();
  if (parent.empty()) return {};
  fs::create_directories(parent, ec);
  if (ec) return Error::Format("mkdir {}: {}", parent.string(), ec.message());
  return {};
}

// Writes the entry's content to `target`, created or truncated with `perm`; never through a link.
Error WriteEntry(archive::Reader& reader, const std::string& target, unsigned perm) {
  int fd = os::OpenFile(target, O_WRONLY | O_CREAT | O_TRUNC, perm, false);
  if (fd < 0) return Error::Format("open {}: {}", target, std::strerror(errno));
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto got = reader.Read(buf.data(), buf.size());
    if (!got) {
      ::close(fd);
      return got.error();
    }
    const size_t n = *got;
    if (n == 0) break;
    size_t off = 0;
    // Handles short writes: of 65536 bytes read, a write that takes 40000 is followed by one for
    // the other 25536.
    while (off < n) {
      ssize_t w = ::write(fd, buf.data() + off, n - off);
      if (w <= 0) {
        int err = errno;
        ::close(fd);
        return Error::Format("write {}: {}", target, std::strerror(err));
      }
      off += static_cast<size_t>(w);
    }
  }
  ::close(fd);
  return {};
}

// Empties the folder but keeps the folder itself, so a mount point or a link to a folder stays in
// place. A missing folder counts as empty.
Error ClearFolder(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? Error() : Error::Format("open {}: {}", dir, ec.message());
  for (const auto& entry : it) {
    fs::remove_all(entry.path(), ec);
    if (ec) return Error::Format("remove {}: {}", entry.path().string(), ec.message());
  }
  return {};
}

// The fallback for moves that a rename cannot do. It copies the top item first, then, for a
// folder, everything below it, stopping at the first error and leaving what was copied so far.
Error CopyAll(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  auto copy_one = [&](const fs::path& from, const fs::path& to) -> Error {
    // Looks at the item itself and not at what a link points to, so links are copied as links.
    fs::file_status st = fs::symlink_status(from, ec);
    if (ec) return Error::Format("lstat {}: {}", from.string(), ec.message());
    if (fs::is_symlink(st)) {
      fs::create_symlink(fs::read_symlink(from), to, ec);
    } else if (fs::is_directory(st)) {
      fs::create_directories(to, ec);
      if (!ec) fs::permissions(to, st.permissions(), ec);
    } else if (fs::is_regular_file(st)) {
      // An existing file, or even a dangling link, is refused rather than overwritten.
      if (fs::exists(fs::symlink_status(to))) return Error::Format("Copy {}: file exists", to.string());
      fs::copy_file(from, to, ec);
      if (ec) return Error::Format("Copy {}: {}", to.string(), ec.message());
      fs::permissions(to, st.permissions(), ec);
    } else {
      return Error::Format("CopyFS {}: invalid argument", from.string());
    }
    if (ec) return Error::Format("{}: {}", to.string(), ec.message());
    return {};
  };
  if (Error e = copy_one(src, dst)) return e;
  if (!fs::is_directory(fs::symlink_status(src))) return {};
  // The walk yields a folder before its contents, so the parent is there when a file is copied.
  // With src /t/js and dst /ui/js, the file /t/js/lib/a.js has the relative path lib/a.js and
  // lands at /ui/js/lib/a.js.
  for (auto it = fs::recursive_directory_iterator(src, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (Error e = copy_one(it->path(), dst / fs::relative(it->path(), src))) return e;
  }
  if (ec) return Error::Format("{}: {}", src.string(), ec.message());
  return {};
}

}  // namespace

// Unpacks entry by entry and stops at the first error; entries already written stay in the folder,
// so the caller has to remove them.
Error Extract(std::string_view data, const std::string& dir) {
  const Kind kind = DetectKind(data);
  log::Debugln("compression Type: {}", KindName(kind));
  if (kind == Kind::kUnknown) return Error::New("unknown or unsupported file type");
  auto reader = kind == Kind::kZip ? archive::OpenZip(data) : archive::OpenTarGz(data);
  if (!reader) return reader.error();
  const std::string base = constant::CleanPath(dir);
  for (;;) {
    archive::Entry entry;
    auto more = (*reader)->Next(entry);
    if (!more) return more.error();
    if (!*more) break;
    const std::string target = constant::JoinPath({base, entry.name});
    auto rel = constant::RelPath(base, target);
    // The target is measured back against the base, so an entry such as "../x" ends the whole
    // extraction before any of its content is written.
    if (!rel || !constant::IsLocalPath(*rel)) return Error::Format("invalid file path: {}", target);
    if (entry.type == archive::EntryType::kFolder) {
      std::error_code ec;
      fs::create_directories(target, ec);
      // A tar folder must be created and gets its stored mode. For a zip a failure here is passed
      // over, as MakeParents tries again for each file inside and reports it.
      if (kind == Kind::kTarGz && ec) return Error::Format("mkdir {}: {}", target, ec.message());
      if (kind == Kind::kTarGz) fs::permissions(target, static_cast<fs::perms>(entry.mode), ec);
      continue;
    }
    // Links and every other special entry are not installed.
    if (entry.type != archive::EntryType::kFile) continue;
    if (Error e = MakeParents(target)) return e;
    if (Error e = WriteEntry(**reader, target, entry.mode)) return e;
  }
  return {};
}

// Moves the contents of src, not src itself, into dst, which must exist already.
Error MoveDir(const std::string& src, const std::string& dst) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (auto it = fs::directory_iterator(src, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // The names are collected before any move, because changing a folder during its iteration
    // leaves it unspecified which entries are seen.
    entries.push_back(it->path());
  }
  if (ec) return Error::Format("open {}: {}", src, ec.message());
  fs::path from = src;
  // Strips a single wrapping folder: if the archive holds only dist/index.html and dist/js, then
  // index.html and js land directly in dst. A lone file, or a link to a folder, is moved as it is.
  if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0]))) {
    from = entries[0];
    log::Debugln("match the singleRoot: {}", from.string());
    entries.clear();
    for (auto it = fs::directory_iterator(from, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      entries.push_back(it->path());
    }
    if (ec) return Error::Format("open {}: {}", from.string(), ec.message());
  }
  for (const fs::path& e : entries) {
    const fs::path target = fs::path(dst) / e.filename();
    fs::rename(e, target, ec);
    if (!ec) continue;
    // Rename works only within one filesystem; when the UI folder is on another, the entry is
    // copied and the source removed. Any other failure ends the move.
    if (ec != std::errc::cross_device_link) return Error::Format("rename {} {}: {}", e.string(), target.string(), ec.message());
    if (Error err = CopyAll(e, target)) return err;
    fs::remove_all(e, ec);
  }
  return {};
}

// Naming a folder or a UI name turns automatic download on. With both empty the path is "ui" and
// automatic download stays off; with only the name "x" it is "ui/x" and on.
std::shared_ptr<UIUpdater> NewUiUpdater(std::string_view external_ui, std::string_view external_ui_url,
                                        std::string_view external_ui_name) {
  std::string path;
  bool auto_download = false;
  if (!external_ui.empty()) {
    auto_download = true;
    path = constant::path().Resolve(external_ui);
  } else {
    path = constant::path().Resolve("ui");
  }
  if (!external_ui_name.empty()) {
    auto_download = true;
    path = constant::JoinPath({path, external_ui_name});
  }
  return std::make_shared<UIUpdater>(std::string(external_ui_url), std::move(path), auto_download);
}

// Downloads only when the folder is missing, unreadable or empty; a single entry in it counts as
// an installed UI. Failure is just logged, as the task returns nothing.
Task<void> UIUpdater::AutoDownloadUI() {
  const bool locked = co_await mu_.Lock();
  if (!locked) co_return;
  if (auto_download_ui_) {
    std::error_code ec;
    fs::directory_iterator it(external_ui_path_, ec);
    if (!ec && it != fs::directory_iterator()) {
      log::Infoln("UI already exists, skip downloading");
    } else {
      log::Infoln("External UI downloading ...");
      if (Error err = co_await Download()) log::Errorln("Error downloading UI: {}", err);
    }
  }
  // The lock has no scope guard, so any return added above after a successful Lock must unlock
  // too.
  mu_.Unlock();
}

// Explicit download: it replaces an existing UI and ignores the automatic setting. Failing to get
// the lock is reported as cancellation.
Task<Error> UIUpdater::DownloadUI() {
  const bool locked = co_await mu_.Lock();
  if (!locked) co_return Error::Canceled();
  Error err = co_await Download();
  mu_.Unlock();
  co_return err;
}

// The caller must hold mu_; taking it here again would wait on the caller's own lock.
Task<Error> UIUpdater::Download() {
  // Qualified because the plain name would find this member, which takes no address.
  auto resp = co_await updater::Download(external_ui_url_);
  if (!resp) co_return Error::Format("can't download file: {}", resp.error());
  // Only a whole, successful answer is installed.
  if (resp->status != 200) co_return Error::Format("can't download file: unexpected status {}", resp->status);
  const std::string tmp = constant::JoinPath({constant::path().HomeDir(), "downloadUI.tmp"});
  const std::string ui = external_ui_path_;
  const std::string body = std::move(resp->body);
  Error err = co_await common::runtime::RunBlocking([&tmp, &ui, &body]() -> Error {
    std::error_code ec;
    // Clears leftovers of an interrupted run, which would otherwise be installed along with the
    // new files and could hide a single wrapping folder.
    fs::remove_all(tmp, ec);
    // Removes the temporary folder on every return below, whether the entries were moved, copied
    // or only partly unpacked.
    struct Cleanup {
      const std::string& dir;
      ~Cleanup() {
        std::error_code ec;
        fs::remove_all(dir, ec);
      }
    } cleanup{tmp};
    log::Debugln("extractedFolder: {}", tmp);
    fs::create_directories(tmp, ec);
    if (ec) return Error::Format("can't extract compressed file: mkdir {}: {}", tmp, ec.message());
    if (Error e = Extract(body, tmp)) return Error::Format("can't extract compressed file: {}", e);
    log::Debugln("cleanupFolder: {}", ui);
    // From here on the old UI is gone, so a later failure leaves the folder empty or partly
    // filled.
    if (Error e = ClearFolder(ui)) return Error::Format("cleanup exist file error: {}", e);
    if (!fs::exists(ui, ec)) {
      log::Infoln("dir {} does not exist, creating", ui);
      fs::create_directories(ui, ec);
      // Only a warning: if the folder is really unusable, MoveDir fails on its first entry and
      // returns the error.
      if (ec) log::Warnln("create dir {} error: {}", ui, ec.message());
    }
    log::Debugln("moveFolder from {} to {}", tmp, ui);
    if (Error e = MoveDir(tmp, ui)) return Error::Format("move UI folder failed: {}", e);
    return {};
  });
  co_return err;
}

}  // namespace ferrox::component::updater
