/*
 * Removes this run's downloaded files and folders through platform::TreeRemoval, skipping empty
 * paths. It then logs one line for each entry that was left, as a warning or an error.
 */
#include "download/download_removal.h"

#include "logging/service_logger.h"

namespace vexa::service {

void RemoveDownload(const std::string& path) { RemoveDownloads({path}); }

void RemoveDownloads(const std::vector<std::string>& paths) {
  platform::TreeRemoval removal;
  for (const std::string& path : paths) {
    if (!path.empty()) removal.Remove(path);
  }
  LogLeftovers(removal, "downloaded by this run");
}

void LogLeftovers(const platform::TreeRemoval& removal, const std::string& what) {
  for (const auto& left : removal.Left()) Log(left.failed ? kLogError : kLogWarning, "{0}", left.Line(what));
}

}  // namespace vexa::service
