#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/service_folders.h"

namespace vexa::service::platform {

// Removes what the service downloaded, or earlier runs left in the download
// folder, with all it holds: folder by folder, through descriptors, never
// following a link (a link is removed as a link) and never leaving the mount
// of the folder that holds what is removed. A folder or file on another
// mount (a mount point, whatever its file system; a bind mount of the same
// one too) is left in place, as is a spared folder (the configuration folder
// or the log folder, by device and inode however they are reached: a mount
// elsewhere of a folder here makes one of them a folder here), and so is
// every folder on the way to one left. What is left, and why, is kept for
// the log.
class TreeRemoval {
 public:
  enum class Outcome {
    kRemoved,
    kAbsent,  // nothing was there by that name: none of this removal's doing
    kLeft,    // some or all of it stays: see Left()
  };
  struct Leftover {
    std::string path;
    // Why it stays: "it is on another mount", "it is the configuration folder
    // /x", or, when `failed`, what failed.
    std::string why;
    bool failed;

    // For the log: "Cannot remove <path>, <what>: <why>." when it failed,
    // else "Kept <path> in the download folder: <why>.".
    std::string Line(const std::string& what) const;
  };

  // Spares the configuration folder and the log folder, as they are reached
  // now.
  TreeRemoval();

  // Removes `name` in the open folder `folder` at `folder_path`.
  Outcome Remove(int folder, const std::string& folder_path, const std::string& name);
  // Removes what is at `path`, in the folder that the rest of the path names.
  Outcome Remove(const std::string& path);
  // The names in the open folder `folder` but "." and "..", or nothing with
  // `*error` (an errno) when it cannot be read.
  static std::optional<std::vector<std::string>> Names(int folder, int* error);

  // What the removals so far left, in their order.
  const std::vector<Leftover>& Left() const { return left_; }

 private:
  // Removes `name` in `folder`, on the mount `mount`, at `depth` folders
  // below the first; `path` is its path. Whether it is gone now; `*failure`
  // takes the first failure's text.
  bool RemoveBelow(int folder, const std::string& path, const std::string& name, std::uint64_t mount, int depth,
                   std::string* failure, bool* absent);
  // Removes all in the open folder `folder` at `path`; whether it is empty now.
  bool Empty(int folder, const std::string& path, std::uint64_t mount, int depth, std::string* failure);

  std::vector<SparedFolder> spared_;
  std::vector<Leftover> left_;
};

}  // namespace vexa::service::platform
