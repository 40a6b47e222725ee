#include "constant/settings.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "common/atomic/slot.hpp"
#include "constant/version.hpp"

namespace ferrox::constant {
namespace {

common::atomic::Slot<const Settings>& SettingsSlot() {
  static common::atomic::Slot<const Settings> slot(std::make_shared<const Settings>());
  return slot;
}

// Orders the edits, so that none is lost to another that copied the record before it.
std::mutex& WriterMutex() {
  static std::mutex mu;
  return mu;
}

// Bumped after every publish: a thread whose record is of an older generation takes the new one.
std::atomic<uint64_t> generation{1};

struct LocalSettings {
  uint64_t generation = 0;
  std::shared_ptr<const Settings> record;
  int pins = 0;  // ReadSettings calls under way on this thread
  // Records replaced while a read was under way (a read within a read): kept until none is.
  std::vector<std::shared_ptr<const Settings>> retired;
};

thread_local LocalSettings local;

}  // namespace

namespace detail {

const Settings& PinSettings() {
  LocalSettings& l = local;
  const uint64_t g = generation.load(std::memory_order_acquire);
  if (g != l.generation) {
    std::shared_ptr<const Settings> fresh = SettingsSlot().Load();
    if (l.pins > 0) l.retired.push_back(std::move(l.record));
    l.record = std::move(fresh);
    l.generation = g;
  }
  ++l.pins;
  return *l.record;
}

void UnpinSettings() {
  LocalSettings& l = local;
  if (--l.pins == 0 && !l.retired.empty()) l.retired.clear();
}

}  // namespace detail

std::string Settings::DefaultUserAgent() { return "kelvo.zuna/" + std::string(kVersion); }

std::shared_ptr<const Settings> CurrentSettings() { return SettingsSlot().Load(); }

void EditSettings(const std::function<void(Settings&)>& edit) {
  std::lock_guard lock(WriterMutex());
  Settings copy = *SettingsSlot().Load();
  edit(copy);
  SettingsSlot().Store(std::make_shared<const Settings>(std::move(copy)));
  generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace ferrox::constant
