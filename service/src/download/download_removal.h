#pragma once

#include <string>
#include <vector>

#include "platform/linux/tree_removal.h"

namespace vexa::service {

// Removes a file or folder of this run's downloads as platform::TreeRemoval
// does, with a line in the log for each entry that stays.
void RemoveDownload(const std::string& path);
// The same for each of `paths` that is not empty.
void RemoveDownloads(const std::vector<std::string>& paths);
// A line in the log for each entry that `removal` left: a warning for one
// kept, an error for one that could not be removed, `what` saying whose.
void LogLeftovers(const platform::TreeRemoval& removal, const std::string& what);

}  // namespace vexa::service
