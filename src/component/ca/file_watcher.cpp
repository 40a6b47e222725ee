#include "component/ca/file_watcher.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::component::ca {

struct FileWatcher::State {
  explicit State(const Executor& ex) : inotify(ex) {}

  asio::posix::stream_descriptor inotify;  // used on its I/O thread only
  std::vector<std::string> names;          // base names of the watched files
  Duration settle{};
  std::mutex mu;  // held while on_change runs, so the destructor waits for a running call
  std::function<void()> on_change;  // emptied by the destructor
};

namespace {

// Reads what the kernel has queued; true when one of the watched names changed.
bool Drain(FileWatcher::State& st) {
  alignas(inotify_event) char buf[4096];
  bool hit = false;
  for (;;) {
    ssize_t n = read(st.inotify.native_handle(), buf, sizeof buf);
    if (n <= 0) return hit;
    for (ssize_t off = 0; off < n;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      std::string_view name = ev->len ? std::string_view(ev->name) : std::string_view();
      if (std::find(st.names.begin(), st.names.end(), name) != st.names.end()) hit = true;
    }
  }
}

Task<void> Watch(std::shared_ptr<FileWatcher::State> st) {
  for (;;) {
    auto [ec] = co_await st->inotify.async_wait(asio::posix::descriptor_base::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
    if (ec || !st->inotify.is_open()) co_return;
    if (!Drain(*st)) continue;
    // Quiet for the settle time: a change that came in meanwhile starts the wait again.
    do {
      co_await SleepFor(st->settle);
      if (!st->inotify.is_open()) co_return;
    } while (Drain(*st));
    // Reloads read files: off the I/O thread.
    // Named, and holding no reference of its own: g++ 12 destroys a temporary argument of a
    // coroutine twice. `st` outlives the call.
    auto report = [state = st.get()] {
      std::lock_guard lock(state->mu);
      if (!state->on_change) return false;
      state->on_change();
      return true;
    };
    const bool watching = co_await common::runtime::RunBlocking(std::move(report));
    if (!watching) co_return;
  }
}

}  // namespace

Result<std::unique_ptr<FileWatcher>> FileWatcher::Start(std::vector<std::string> paths,
                                                        std::function<void()> on_change, Duration settle) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno);
  auto st = std::make_shared<State>(common::runtime::IoExecutor());  // one thread: the task and the close never overlap
  st->inotify.assign(fd);
  // Editors and deploy tools replace files by rename, which a watch on the file itself misses.
  constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MODIFY;
  for (const auto& path : paths) {
    std::filesystem::path p(path);
    std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
    if (inotify_add_watch(fd, dir.c_str(), kMask) < 0) return Error::FromErrno(errno);
    st->names.push_back(p.filename().string());
  }
  st->on_change = std::move(on_change);
  st->settle = settle;
  common::runtime::Spawn(st->inotify.get_executor(), Watch(st), "file watcher");
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(st)));
}

FileWatcher::~FileWatcher() {
  {
    std::lock_guard lock(state_->mu);
    state_->on_change = nullptr;
  }
  // The descriptor belongs to its I/O thread: closing it there ends the task's wait.
  asio::post(state_->inotify.get_executor(), [st = state_] {
    boost::system::error_code ignored;
    st->inotify.close(ignored);
  });
}

}  // namespace ferrox::component::ca
