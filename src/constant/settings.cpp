#include "constant/settings.hpp"

#include <mutex>

#include "common/atomic/slot.hpp"
#include "constant/version.hpp"

namespace ferrox::constant {
namespace {

common::atomic::Slot<const Settings>& SettingsSlot() {
  static common::atomic::Slot<const Settings> slot(std::make_shared<const Settings>());
  return slot;
}

// Orders publishers, so that an edit's copy is never overwritten by a publish it did not see.
std::mutex& WriterMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string Settings::DefaultUserAgent() { return "kelvo.zuna/" + std::string(kVersion); }

std::shared_ptr<const Settings> CurrentSettings() { return SettingsSlot().Load(); }

void PublishSettings(Settings s) {
  std::lock_guard lock(WriterMutex());
  SettingsSlot().Store(std::make_shared<const Settings>(std::move(s)));
}

void EditSettings(const std::function<void(Settings&)>& edit) {
  std::lock_guard lock(WriterMutex());
  Settings copy = *SettingsSlot().Load();
  edit(copy);
  SettingsSlot().Store(std::make_shared<const Settings>(std::move(copy)));
}

}  // namespace ferrox::constant
