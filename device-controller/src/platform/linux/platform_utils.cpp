/*
 * Searches a folder tree depth-first for a regular file by name and returns the match joined to
 * the folder. Entries are visited in sorted filename order, so the same tree always gives the same
 * match.
 */
#include "platform/linux/platform_utils.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/utils.h"

namespace device::platform::utils {
namespace {

namespace fs = std::filesystem;

// The first match below `folder`, as a path relative to `root`.
std::optional<fs::path> FindBelow(const fs::path& root, const fs::path& relative, const std::string& name) {
  std::error_code error;
  std::vector<fs::directory_entry> entries;
  // An error ends the listing quietly. Entries read before it are still searched, and an
  // unreadable folder simply yields no match.
  for (fs::directory_iterator it(root / relative, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  // A folder's whole subtree is searched before its later siblings.
  for (const fs::directory_entry& entry : entries) {
    // symlink_status: a link is judged as itself, never by what it points to.
    const fs::file_type type = entry.symlink_status(error).type();
    if (error) {
      continue;
    }
    const fs::path entry_relative = relative / entry.path().filename();
    if (type == fs::file_type::regular &&
        device::utils::EqualStrings(entry.path().filename().string(), name, true)) {
      return entry_relative;
    }
    if (type == fs::file_type::directory) {
      if (std::optional<fs::path> found = FindBelow(root, entry_relative, name)) {
        return found;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string AddPathComponent(const std::string& folder, const std::string& name) {
  // An empty name leaves the folder unchanged; for example, "/a" and "b/c.txt" give "/a/b/c.txt".
  return name.empty() ? folder : folder + "/" + name;
}

bool FindFileInDir(const std::string& folder, const std::string& name, std::string* out) {
  if (folder.empty() || name.empty() || out == nullptr) {
    return false;
  }
  const std::optional<fs::path> found = FindBelow(folder, fs::path(), name);
  if (!found) {
    return false;
  }
  *out = AddPathComponent(folder, found->string());
  return true;
}

}  // namespace device::platform::utils
