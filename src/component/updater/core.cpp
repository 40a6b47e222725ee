/*
 * Replaces the program file at a given path with the latest published build of a channel. Update
 * lets one run in at a time; Run then reads the channel's version.txt, downloads the package,
 * checks it against its published SHA-256 digest, unpacks it in a work folder, moves the current
 * file to a backup folder and copies the new one into its place. If that copy fails, the backup is
 * moved back. The work folder is removed whether or not the installation succeeds, and the file
 * work after the download goes through RunBlocking. Errors travel back as Error values, each step
 * adding its own prefix.
 */
#include "component/updater/core.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/file_calls.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "common/runtime/runtime.hpp"
#include "common/utils/hash.hpp"
#include "component/archive/reader.hpp"
#include "component/updater/geo.hpp"
#include "constant/path.hpp"
#include "constant/version.hpp"
#include "log/log.hpp"

namespace ferrox::component::updater {
namespace {

namespace fs = std::filesystem;

// Bounds both small downloads, version.txt and the digest file; the package has its own, longer
// limit.
constexpr auto kVersionTimeout = std::chrono::seconds(5);
constexpr auto kPackageTimeout = std::chrono::seconds(90);

std::string_view ArchWord() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

// The level follows the instruction sets the program was built for, not the CPU it runs on. The
// tests go from the highest level down because an AVX-512 build also defines the macros of the
// lower levels.
std::string_view LevelWord() {
#if defined(__x86_64__) && defined(__AVX512F__)
  return "v4";
#elif defined(__x86_64__) && defined(__AVX2__)
  return "v3";
#elif defined(__x86_64__) && defined(__SSE4_2__)
  return "v2";
#elif defined(__x86_64__)
  return "v1";
#else
  return "";
#endif
}

std::string Basename(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Dirname(std::string_view path) {
  auto slash = path.rfind('/');
  // "ferrox" gives ".", "/ferrox" gives "/", and "/opt/ferrox" gives "/opt", so the result can
  // always be joined with a further name.
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Reads errno, so call it straight after the failing call, before another one can overwrite the
// value.
Error Errno(std::string_view what, const std::string& path) {
  return Error::WrapText(fmt::format("{} {}: {}", what, path, std::strerror(errno)), Error::FromErrno(errno));
}

Error WriteAll(int fd, const char* data, size_t size, const std::string& path) {
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n < 0 && errno == EINTR) continue;
    // write may take only part of the data, hence the loop; a return of 0 ends it as an error,
    // since retrying could go on forever.
    if (n <= 0) return Errno("copy to", path);
    off += static_cast<size_t>(n);
  }
  return {};
}

// Creates (or truncates) `path` with `mode`, never through a link, and writes `data` into it.
Error WriteNew(const std::string& path, std::string_view data, unsigned mode) {
  int fd = os::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode, false);
  if (fd < 0) return Errno("open", path);
  Error err = WriteAll(fd, data.data(), data.size(), path);
  // The mode given at opening is cut by the umask and has no effect on a file that already exists,
  // so it is set again on the descriptor. Here and at close the first error wins, and the
  // descriptor is closed in either case.
  if (os::SetFileMode(fd, mode) != 0 && !err) err = Errno("chmod", path);
  if (::close(fd) != 0 && !err) err = Errno("close", path);
  return err;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = os::OpenFile(path, O_RDONLY);
  if (fd < 0) return Errno("open", path);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close, which may change errno.
      Error e = Errno("read", path);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The digest of a ".sha256" file: its first word, in the form sha256sum writes ("<hex>  <name>").
std::string DigestOf(std::string_view file) {
  // "AB12  core.zip" gives "ab12". A blank file gives an empty digest, which DownloadPackage then
  // reports as a mismatch.
  size_t start = file.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  size_t end = file.find_first_of(" \t\r\n", start);
  return ToLowerASCII(file.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// The file `name` inside `dir`, refused when it would leave the folder (as the dashboard's
// archives are checked).
Result<std::string> TargetIn(const std::string& dir, std::string_view name) {
  // ZipUnpack passes only the last path component, but GzUnpack passes the name stored in the gzip
  // header as it stands, so slashes and ".." can arrive here.
  const std::string base = constant::CleanPath(dir);
  const std::string target = constant::JoinPath({base, name});
  auto rel = constant::RelPath(base, target);
  if (!rel || !constant::IsLocalPath(*rel)) return Error::Format("invalid file path: {}", target);
  return target;
}

// Extracts only the first entry and ignores later ones. The packed file is held in memory while
// the entry is unpacked in pieces of up to 64 KiB. The output keeps the entry's own base name,
// which Run relies on when it looks for CoreUpdateExeName().
Error ZipUnpack(const std::string& dir, const std::string& package_path, unsigned mode) {
  auto packed = ReadFile(package_path);
  if (!packed) return Error::Wrap(fmt::format("open zip archive {}", package_path), packed.error());
  auto reader = archive::OpenZip(*packed);
  if (!reader) return Error::Wrap(fmt::format("open zip archive {}", package_path), reader.error());
  archive::Entry entry;
  auto found = (*reader)->Next(entry);
  if (!found) return Error::Wrap("zip file Open()", found.error());
  if (!*found) return Error::New("no files in the zip archive");
  if (entry.type == archive::EntryType::kFolder || (!entry.name.empty() && entry.name.back() == '/')) {
    return Error::New("the target file is a directory");
  }
  auto target = TargetIn(dir, Basename(entry.name));
  if (!target) return target.error();
  int fd = os::OpenFile(*target, O_WRONLY | O_CREAT | O_TRUNC, mode, false);
  if (fd < 0) return Errno("create", *target);
  Error err;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = (*reader)->Read(buf.data(), buf.size());
    if (!n) {
      err = Error::Wrap("unzip", n.error());
      break;
    }
    if (*n == 0) break;
    // Leaves the loop rather than the function, so that the descriptor is still closed. A partly
    // written file may remain in `dir`; Run clears it away with the work folder.
    if ((err = WriteAll(fd, buf.data(), *n, *target))) break;
  }
  if (::close(fd) != 0 && !err) err = Errno("close", *target);
  return err;
}

Error GzUnpack(const std::string& dir, const std::string& package_path, unsigned mode) {
  auto packed = ReadFile(package_path);
  if (!packed) return Error::Wrap("read package", packed.error());
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept the gzip format only, not a bare zlib stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Error::New("gunzip: cannot start the stream");
  // Releases the inflate state on every return path below.
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  gz_header head{};
  std::vector<Bytef> stored_name(1024);
  head.name = stored_name.data();
  // One byte less than the zero-filled buffer: zlib does not terminate a name that it cuts short,
  // so the last byte stays as the terminator.
  head.name_max = static_cast<uInt>(stored_name.size() - 1);
  // Must come after inflateInit2 and before the first inflate call, or the header fields would not
  // be captured.
  inflateGetHeader(&zs, &head);
  zs.next_in = reinterpret_cast<Bytef*>(packed->data());
  zs.avail_in = static_cast<uInt>(packed->size());
  std::string out;
  std::vector<Bytef> buf(64 * 1024);
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = buf.data();
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      const bool header_failed = head.done == 0;
      return Error::Format("{}: {}", header_failed ? "gzip header" : "gunzip", zs.msg ? zs.msg : "invalid data");
    }
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - zs.avail_out);
    // With input used up and output space left over, inflate has nothing more to give, so the data
    // was cut short. A full output buffer is different: more output may be pending, so the loop
    // goes round again.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) return Error::New("gunzip: the stream ends early");
  }
  // Read from the buffer, not from head.name, which zlib sets to null when the header stores no
  // name. The buffer then still holds zeros and the name falls back to the package's: "core.gz"
  // gives "core".
  std::string name = reinterpret_cast<const char*>(stored_name.data());
  if (name.empty()) {
    name = Basename(package_path);
    if (name.size() > 3 && name.ends_with(".gz")) name.resize(name.size() - 3);
  }
  auto target = TargetIn(dir, name);
  if (!target) return target.error();
  // Writing starts only after Z_STREAM_END, when zlib has checked the trailer's checksum and
  // length, so a damaged stream leaves no output file.
  return WriteNew(*target, out, mode);
}

// The package and its digest file; the package lands in `package_path` inside a new `dir`.
Task<Error> DownloadPackage(std::string dir, std::string package_path, std::string url) {
  auto resp = co_await Download(url, kPackageTimeout);
  if (!resp) co_return Error::Wrap("http request failed", resp.error());
  // Only a whole, successful answer is installed.
  if (resp->status != 200) co_return Error::Format("http request failed: unexpected status {}", resp->status);
  // A body of exactly kCorePackageLimit bytes is refused too.
  if (resp->body.size() >= kCorePackageLimit) {
    co_return Error::Format("attempted to read more than {} bytes", kCorePackageLimit);
  }
  auto sum = co_await Download(url + ".sha256", kVersionTimeout);
  if (!sum) co_return Error::Wrap("digest file", sum.error());
  if (sum->status != 200) co_return Error::Format("digest file: unexpected status {}", sum->status);
  const std::string want = DigestOf(sum->body);
  const std::string body = std::move(resp->body);
  // Capturing by reference works because the coroutine waits for the result here, which keeps its
  // frame and these strings alive.
  co_return co_await common::runtime::RunBlocking([&dir, &package_path, &body, &want]() -> Error {
    const std::string got = common::utils::Sha256Hex(body);
    // The comparison comes before the folder is made, so a mismatch puts nothing on disk.
    if (want != got) return Error::Format("digest mismatch: the package has sha256 {}, published {}", got, Quote(want));
    log::Debugln("updateDir {}", dir);
    if (os::MakeDir(dir, 0755) != 0) return Error::Wrap("mkdir error", Errno("mkdir", dir));
    log::Debugln("updater: saving package to file {}", package_path);
    if (Error e = WriteNew(package_path, body, 0755)) return e;
    log::Debugln("updater: downloaded package to file {}", package_path);
    return {};
  });
}

// Moves the file rather than copying it: on success nothing is left at `current` until CopyFile
// fills the path. The result of MakeDir is dropped because a folder that is really missing makes
// the move below fail, and that error is returned.
Error Backup(const std::string& current, const std::string& backup, const std::string& backup_dir) {
  log::Infoln("updater: backing up current ExecFile:{} to {}", current, backup);
  (void)os::MakeDir(backup_dir, 0755);
  if (os::ReplaceFile(current, backup) != 0) return Errno("rename", current);
  return {};
}

// Gives a newly created target the permission bits of the source, subject to the umask.
Error CopyFile(const std::string& from, const std::string& to) {
  auto content = ReadFile(from);
  if (!content) return content.error();
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return Errno("stat", from);
  const unsigned mode = st.st_mode & 07777;
  int fd = os::OpenFile(to, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) {
    // An existing file can refuse to be opened for writing, as Linux does for a program that is
    // running. Unlinking it frees the name for a new file, while running processes keep the old
    // one.
    if (::unlink(to.c_str()) != 0) return Errno("remove", to);
    fd = os::OpenFile(to, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) return Errno("create", to);
  }
  Error err = WriteAll(fd, content->data(), content->size(), to);
  if (::close(fd) != 0 && !err) err = Errno("close", to);
  if (!err) log::Infoln("updater: copy: {} to {}", from, to);
  return err;
}

}  // namespace

// Each base must end in a slash, because Run appends "version.txt" and the package name directly.
CoreChannels DefaultCoreChannels() {
  return {"https://release.ferrox.dev/latest/", "https://release.ferrox.dev/prerelease-alpha/"};
}

std::string CoreStem() { return fmt::format("ferrox-{}-{}-{}", os::SystemName(), ArchWord(), LevelWord()); }
// Only the package name carries the version; the program inside is expected under
// CoreUpdateExeName(), which is the same for every version.
std::string CorePackageName(std::string_view version) { return fmt::format("{}-{}.zip", CoreStem(), version); }
std::string CoreUpdateExeName() { return CoreStem() + std::string(os::ProgramSuffix()); }

// Letter case is ignored, so "Alpha" gives "alpha". Any other word, including an empty one, keeps
// the kind of the current version: "alpha-12" stays on alpha and "v1.2.0" on release.
std::string ChooseCoreChannel(std::string_view channel, std::string_view current_version) {
  const std::string lower = ToLowerASCII(channel);
  if (lower == "alpha" || lower == "release") return lower;
  return current_version.starts_with("alpha") ? "alpha" : "release";
}

Error UnpackCore(const std::string& dir, const std::string& package_path, unsigned mode) {
  log::Infoln("updater: unpacking package");
  if (package_path.ends_with(".zip")) {
    if (Error e = ZipUnpack(dir, package_path, mode)) return Error::Wrap(".zip unpack failed", e);
    return {};
  }
  if (package_path.ends_with(".gz")) {
    if (Error e = GzUnpack(dir, package_path, mode)) return Error::Wrap(".gz unpack failed", e);
    return {};
  }
  return Error::New("unknown package extension");
}

CoreUpdater& DefaultCoreUpdater() {
  // The object is never deleted, so it stays usable while other statics are destroyed at exit.
  static CoreUpdater* updater = new CoreUpdater();
  return *updater;
}

void CoreUpdater::SetChannels(CoreChannels channels) {
  // This lock is separate from mu_, so channels can be changed during an update; Run works on the
  // copy it took earlier.
  std::lock_guard lock(channels_mu_);
  channels_ = std::move(channels);
}

Task<Error> CoreUpdater::Update(std::string current_exe_path, std::string channel, bool force) {
  // Runs must not overlap: two updates of programs in one folder would share the same work and
  // backup folders.
  const bool locked = co_await mu_.Lock();
  if (!locked) co_return Error::Canceled();
  Error err = co_await Run(current_exe_path, channel, force);
  mu_.Unlock();
  co_return err;
}

Task<Error> CoreUpdater::Run(const std::string& current_exe_path, const std::string& channel, bool force) {
  struct stat st {};
  if (::stat(current_exe_path.c_str(), &st) != 0) {
    co_return Error::Wrap(fmt::format("check currentExePath {}", Quote(current_exe_path)),
                          Errno("stat", current_exe_path));
  }
  // The unpacked file is created with the current program's permission bits, and CopyFile carries
  // them on to the installed one.
  const unsigned mode = st.st_mode & 07777;
  const std::string current_version(constant::kVersion);
  CoreChannels channels;
  {
    std::lock_guard lock(channels_mu_);
    channels = channels_;
  }
  const std::string base = ChooseCoreChannel(channel, current_version) == "alpha" ? channels.alpha : channels.release;

  auto resp = co_await Download(base + "version.txt", kVersionTimeout);
  Error version_err;
  if (!resp) version_err = resp.error();
  else if (resp->status != 200) version_err = Error::Format("unexpected status {}", resp->status);
  if (version_err) co_return Error::Wrap("get latest version", version_err);
  // A trailing newline would make "v1.2.3\n" differ from "v1.2.3" and would also end up in the
  // package URL.
  std::string latest = std::move(resp->body);
  while (!latest.empty() && latest.back() == '\n') latest.pop_back();
  log::Infoln("current version {}, latest version {}", current_version, latest);
  // Versions are compared for equality only, not by order. Being up to date is reported as an
  // error, and `force` installs the same version again.
  if (latest == current_version && !force) {
    co_return Error::Format("update error: already using latest version {}", current_version);
  }

  const std::string package = CorePackageName(latest);
  const std::string url = base + package;
  log::Infoln("updater: updating using url: {}", url);
  // Both folders sit beside the program, which normally keeps them on its file system, where a
  // plain rename can move the file to the backup and back.
  const std::string folder = Dirname(current_exe_path);
  const std::string work_dir = constant::JoinPath({folder, kCoreUpdateDir});
  const std::string backup_dir = constant::JoinPath({folder, kCoreBackupDir});
  const std::string package_path = constant::JoinPath({work_dir, package});
  const std::string exe_name = CoreUpdateExeName();
  log::Infoln("updateExeName: {}", exe_name);
  // The archive's first entry must have this name. Otherwise CopyFile finds no source and the
  // previous program is restored.
  const std::string update_exe = constant::JoinPath({work_dir, exe_name});
  const std::string backup_path = constant::JoinPath({backup_dir, Basename(current_exe_path)});

  Error err = co_await DownloadPackage(work_dir, package_path, url);
  if (err) {
    err = Error::Wrap("downloading", err);
  } else {
    // The order matters: unpacking comes first, so a bad package fails while the current program
    // is still untouched.
    err = co_await common::runtime::RunBlocking([&]() -> Error {
      if (Error e = UnpackCore(work_dir, package_path, mode)) return Error::Wrap("unpacking", e);
      if (Error e = Backup(current_exe_path, backup_path, backup_dir)) return Error::Wrap("backuping", e);
      if (Error e = CopyFile(update_exe, current_exe_path)) {
        // Put the previous program back rather than leave no program at the path.
        (void)::unlink(current_exe_path.c_str());
        // On success the backup is left in its folder; it is moved back only here.
        if (os::ReplaceFile(backup_path, current_exe_path) != 0) {
          log::Errorln("updater: restoring {} failed: {}", current_exe_path, std::strerror(errno));
        }
        return Error::Wrap("replacing", e);
      }
      return {};
    });
  }
  // Runs after failures too. The returns further up need no clean-up, as they come before the work
  // folder is made. With an error_code, remove_all reports trouble there instead of throwing, and
  // a failed clean-up does not change the outcome.
  co_await common::runtime::RunBlocking([&work_dir] {
    std::error_code ec;
    fs::remove_all(work_dir, ec);
  });
  if (err) log::Errorln("updater: failed: {}", err);
  else log::Infoln("updater: finished");
  co_return err;
}

}  // namespace ferrox::component::updater
