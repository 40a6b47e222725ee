#include "component/ca/file_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace ferrox::component::ca {

Result<std::unique_ptr<FileWatcher>> FileWatcher::Start(std::vector<std::string> paths,
                                                        std::function<void()> on_change, Duration settle) {
  std::unique_ptr<FileWatcher> w(new FileWatcher);
  w->inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->inotify_fd_ < 0) return Error::FromErrno(errno);
  w->stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w->stop_fd_ < 0) return Error::FromErrno(errno);
  // Editors and deploy tools replace files by rename, which a watch on the file itself misses.
  constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MODIFY;
  for (const auto& path : paths) {
    std::filesystem::path p(path);
    std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
    if (inotify_add_watch(w->inotify_fd_, dir.c_str(), kMask) < 0) return Error::FromErrno(errno);
    w->names_.push_back(p.filename().string());
  }
  w->on_change_ = std::move(on_change);
  w->settle_ = settle;
  w->thread_ = std::thread([raw = w.get()] { raw->Run(); });
  return w;
}

FileWatcher::~FileWatcher() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (inotify_fd_ >= 0) close(inotify_fd_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

void FileWatcher::Run() {
  alignas(inotify_event) char buf[4096];
  bool pending = false;
  const int settle_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(settle_).count());
  while (true) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int r = poll(fds, 2, pending ? settle_ms : -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (r == 0) {
      pending = false;
      on_change_();
      continue;
    }
    ssize_t n = read(inotify_fd_, buf, sizeof buf);
    for (ssize_t off = 0; off < n;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      std::string_view name = ev->len ? std::string_view(ev->name) : std::string_view();
      if (std::find(names_.begin(), names_.end(), name) != names_.end()) pending = true;
    }
  }
}

}  // namespace ferrox::component::ca
