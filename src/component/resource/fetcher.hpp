// Fetcher keeps one provider's content current: at start it loads the local copy when it can and
// otherwise fetches from the vehicle; afterwards it refreshes remote content on a timer (with
// exponential back-off after failures) and reloads a local file whenever it changes. Unchanged
// content is recognised by its MD5 digest and not parsed again.
//
// The core works on type-erased content; Fetcher<T> gives owners their own content type.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "base/task.hpp"
#include "base/time.hpp"
#include "common/utils/hash.hpp"
#include "component/slowdown/backoff.hpp"
#include "constant/provider/interface.hpp"
#include "context/context.hpp"

namespace ferrox::component::ca {
class FileWatcher;
}

namespace ferrox::component::resource {

class FetcherCore : public std::enable_shared_from_this<FetcherCore> {
 public:
  using Parser = std::function<Result<std::any>(std::span<const uint8_t>)>;
  using OnUpdate = std::function<void(const std::any&)>;
  // nullopt with no error: the content did not change (or there was none).
  using Loaded = Result<std::optional<std::any>>;

  static std::shared_ptr<FetcherCore> New(std::string name, Duration interval, constant::provider::VehiclePtr vehicle,
                                          Parser parser, OnUpdate on_update);
  ~FetcherCore();

  Task<Loaded> Initial();
  Task<Loaded> Update();
  Task<Loaded> SideUpdate(std::vector<uint8_t> bytes);
  // Ends the pull loop (promptly, also with a download in progress) and the file watcher.
  void Close();

  const std::string& Name() const { return name_; }
  constant::provider::VehicleType VehicleType() const { return vehicle_->Type(); }
  const constant::provider::VehiclePtr& Vehicle() const { return vehicle_; }
  Time UpdatedAt() const;
  Duration Interval() const { return interval_; }
  // Whether the pull loop task is running (tests wait for it to end after Close).
  bool PullLoopRunning() const { return loop_running_.load(std::memory_order_acquire); }

  struct Private {};
  FetcherCore(Private, std::string name, Duration interval, constant::provider::VehiclePtr vehicle, Parser parser,
              OnUpdate on_update);

 private:
  Loaded LoadBuf(const std::optional<std::vector<uint8_t>>& bytes, const common::utils::HashType& hash, bool write);
  Error StartPullLoop(bool force);
  // `self` keeps the core alive from the task's creation: a spawned task starts later.
  Task<void> PullLoop(std::shared_ptr<FetcherCore> self, bool force);
  Task<void> UpdateWithLog();
  Duration BackoffDelay(Duration limit);

  const std::string name_;
  const Duration interval_;
  const constant::provider::VehiclePtr vehicle_;
  const Parser parser_;
  const OnUpdate on_update_;
  context::ContextPtr ctx_;
  context::CancelFunc cancel_;

  mutable std::mutex load_mu_;  // the loadBuf mutex: hash_ and updated_at_
  common::utils::HashType hash_;
  Time updated_at_;
  slowdown::Backoff backoff_;

  std::mutex watcher_mu_;
  std::unique_ptr<ca::FileWatcher> watcher_;
  std::atomic<bool> loop_running_{false};
};

// Fetcher over a content type of the owner's (a rule strategy, a list of proxies …). Content is
// handed back only when new content was loaded.
template <typename T>
class Fetcher {
 public:
  using Parser = std::function<Result<T>(std::span<const uint8_t>)>;
  using OnUpdate = std::function<void(const T&)>;
  using Loaded = Result<std::optional<T>>;

  Fetcher(std::string name, Duration interval, constant::provider::VehiclePtr vehicle, Parser parser,
          OnUpdate on_update)
      : core_(FetcherCore::New(
            std::move(name), interval, std::move(vehicle),
            [parser = std::move(parser)](std::span<const uint8_t> bytes) -> Result<std::any> {
              auto parsed = parser(bytes);
              if (!parsed) return parsed.error();
              return std::any(std::move(parsed.value()));
            },
            on_update ? FetcherCore::OnUpdate([fn = std::move(on_update)](const std::any& v) {
              fn(std::any_cast<const T&>(v));
            })
                      : FetcherCore::OnUpdate())) {}

  Task<Loaded> Initial() { co_return Typed(co_await core_->Initial()); }
  Task<Loaded> Update() { co_return Typed(co_await core_->Update()); }
  Task<Loaded> SideUpdate(std::vector<uint8_t> bytes) { co_return Typed(co_await core_->SideUpdate(std::move(bytes))); }
  Error Close() {
    core_->Close();
    return {};
  }

  const std::string& Name() const { return core_->Name(); }
  constant::provider::VehicleType VehicleType() const { return core_->VehicleType(); }
  Time UpdatedAt() const { return core_->UpdatedAt(); }
  const constant::provider::VehiclePtr& Vehicle() const { return core_->Vehicle(); }
  Duration Interval() const { return core_->Interval(); }
  bool PullLoopRunning() const { return core_->PullLoopRunning(); }

 private:
  static Loaded Typed(FetcherCore::Loaded loaded) {
    if (!loaded) return loaded.error();
    if (!loaded.value()) return std::optional<T>();
    return std::optional<T>(std::any_cast<T&&>(std::move(*loaded.value())));
  }

  std::shared_ptr<FetcherCore> core_;
};

}  // namespace ferrox::component::resource
