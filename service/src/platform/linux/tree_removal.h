#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/mount_ids.h"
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
// the log. Only the folder being emptied is held open, whatever the depth.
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
  enum class Found {
    kGone,    // removed, or not there
    kStays,   // kept, or it failed: see Left() and the failure
    kFolder,  // a folder of the mount, to be emptied
  };
  // A folder opened to be emptied.
  struct Opened {
    int fd = -1;
    OwnFolder::Identity identity{};
  };
  // A folder on the way down, being emptied.
  struct Level {
    std::string name;  // in the folder above
    OwnFolder::Identity identity;
    std::size_t path_size;  // of its path, which the paths below it start with
    std::vector<std::string> names;  // what it held
    std::size_t next;                // of `names`, the next to remove
    bool empty;                      // nothing in it stays, so far
  };

  // Removes `name` in `folder`, on the mount `mount`; `path` is its path.
  // Whether it is gone now; `*failure` takes the first failure's text.
  bool RemoveBelow(int folder, const std::string& path, const std::string& name, std::uint64_t mount,
                   std::string* failure, bool* absent);
  // Of `name` in `folder`, at `path`: removed unless it is a folder, which
  // is opened into `*opened`; what stays is said in Left() or `*failure`.
  Found Take(int folder, const std::string& path, const std::string& name, std::uint64_t mount,
             std::string* failure, bool* absent, Opened* opened);
  // Adds the folder `opened`, `name` in the folder above, whose path is
  // `path_size` long, to `levels`, with what it holds.
  void Enter(const Opened& opened, const std::string& name, std::size_t path_size, std::vector<Level>* levels,
             std::string* failure);
  // From the folder open at `current`, the folder above it, `above`, opened
  // through ".." when it is still that folder; -1 with `*failure` otherwise.
  int Up(int current, const Level& above, std::string* failure);

  MountIds mounts_;
  std::vector<SparedFolder> spared_;
  std::vector<Leftover> left_;
};

}  // namespace vexa::service::platform
