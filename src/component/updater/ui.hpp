// Installing the web dashboard: download an archive (zip or gzip-compressed tar), unpack it into a
// temporary folder in the home directory with every entry's path checked to stay inside it, empty
// the dashboard folder and move the unpacked files in.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/task.hpp"
#include "common/runtime/async_mutex.hpp"

namespace ferrox::component::updater {

class UIUpdater {
 public:
  UIUpdater(std::string url, std::string path, bool auto_download)
      : external_ui_url_(std::move(url)), external_ui_path_(std::move(path)), auto_download_ui_(auto_download) {}

  // After an apply: when automatic download is on and the folder is empty (or missing), download.
  Task<void> AutoDownloadUI();
  Task<Error> DownloadUI();

  const std::string& Path() const { return external_ui_path_; }
  const std::string& URL() const { return external_ui_url_; }

 private:
  Task<Error> Download();

  std::string external_ui_url_;
  std::string external_ui_path_;
  bool auto_download_ui_ = false;
  common::runtime::AsyncMutex mu_;
};

// From the controller settings `external-ui`, `external-ui-url` and `external-ui-name`.
std::shared_ptr<UIUpdater> NewUiUpdater(std::string_view external_ui, std::string_view external_ui_url, std::string_view external_ui_name);

// Unpacks a zip or gzip-compressed tar archive into `dir` (which exists). Entries whose target
// would leave `dir` fail the whole unpacking with "invalid file path: <target>".
Error Extract(std::string_view data, const std::string& dir);
// Moves the entries of `src` into `dst`; a source holding exactly one folder moves that folder's
// entries instead.
Error MoveDir(const std::string& src, const std::string& dst);

}  // namespace ferrox::component::updater
