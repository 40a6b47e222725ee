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

// Orders the edits, so that none is lost to another that copied the record before it.
std::mutex& WriterMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string Settings::DefaultUserAgent() { return "kelvo.zuna/" + std::string(kVersion); }

std::shared_ptr<const Settings> CurrentSettings() { return SettingsSlot().Load(); }

void EditSettings(const std::function<void(Settings&)>& edit) {
  std::lock_guard lock(WriterMutex());
  Settings copy = *SettingsSlot().Load();
  edit(copy);
  SettingsSlot().Store(std::make_shared<const Settings>(std::move(copy)));
}

}  // namespace ferrox::constant
