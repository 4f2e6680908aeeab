#pragma once

#include <cstdint>
#include <functional>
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
// every folder on the way to one left. So is an entry whose mount cannot be
// told (see MountIdOf): no folder is entered before its mount is told. What
// is left, and why, is kept for the log. Only the folder being emptied is
// held open, whatever the depth.
class TreeRemoval {
 public:
  enum class Outcome {
    kRemoved,
    kAbsent,  // nothing was there by that name: none of this removal's doing
    kLeft,    // some or all of it stays: see Left()
  };
  struct Leftover {
    // What stays: the entry kept, or the first one that could not be
    // removed; when `in_folder`, the folder that holds what was to be
    // removed, which could not be judged, so that nothing in it was.
    std::string path;
    // Why it stays: "it is on another mount", "it is the configuration folder
    // /x", or, when `failed`, what failed.
    std::string why;
    bool failed;
    bool in_folder = false;

    // For the log: "Cannot remove <path>, <what>: <why>." when it failed,
    // "Cannot remove what is in <path>, <what>: <why>." when the folder that
    // holds it could not be judged, else "Kept <path> in the download
    // folder: <why>.".
    std::string Line(const std::string& what) const;
  };

  // Spares the configuration folder and the log folder, as they are reached
  // now.
  TreeRemoval();
  // For tests, which change a folder while it is emptied: `entering` is
  // called with the path of each folder that the removal enters, once it is
  // open and before what it holds is read.
  explicit TreeRemoval(std::function<void(const std::string&)> entering);

  // Removes `name` in the open folder `folder` at `folder_path`.
  Outcome Remove(int folder, const std::string& folder_path, const std::string& name);
  // Removes what is at `path`, in the folder that the rest of the path names.
  Outcome Remove(const std::string& path);
  // The names in the open folder `folder` but "." and "..", or nothing with
  // `*error` (an errno) when it cannot be read.
  static std::optional<std::vector<std::string>> Names(int folder, int* error);

  // What the removals so far left, in their order. A folder whose own mount
  // cannot be told is said once, however many removals in it were asked.
  const std::vector<Leftover>& Left() const { return left_; }

 private:
  enum class Found {
    kGone,    // removed, or not there
    kStays,   // kept, or it failed: see Left() and the failure
    kFolder,  // a folder of the mount, to be emptied
  };
  // The first entry that could not be removed, and why.
  struct Failure {
    std::string path;
    std::string why;

    // Keeps the first failure, of the entry at `at`; false, for the caller
    // to return.
    bool Add(const std::string& at, std::string text);
    bool Add(const std::string& at, int error);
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

  // Whether a name is gone after unlinkat answered `result`: a name that
  // another process removed meanwhile is, though not by this removal. `path`
  // is the name's.
  static bool Unlinked(int result, const std::string& path, Failure* failure, bool* absent);
  // The mount of the open `folder` at `folder_path`, that what is removed in
  // it must be on; nothing, with its line in Left(), when it cannot be told.
  std::optional<std::uint64_t> MountOfFolder(int folder, const std::string& folder_path);
  // Removes `name` in `folder`, on the mount `mount`; `path` is its path.
  // Whether it is gone now; `*failure` takes the first failure.
  bool RemoveBelow(int folder, const std::string& path, const std::string& name, std::uint64_t mount,
                   Failure* failure, bool* absent);
  // Of `name` in `folder`, at `path`: removed unless it is a folder, which
  // is opened into `*opened`; what stays is said in Left() or `*failure`.
  Found Take(int folder, const std::string& path, const std::string& name, std::uint64_t mount, Failure* failure,
             bool* absent, Opened* opened);
  // Adds the folder `opened` at `path`, `name` in the folder above, to
  // `levels`, with what it holds.
  void Enter(const Opened& opened, const std::string& name, const std::string& path, std::vector<Level>* levels,
             Failure* failure);
  // From the folder open at `current`, the folder above it, `above` at
  // `above_path`, opened through ".." when it is still that folder; -1 with
  // `*failure` otherwise.
  int Up(int current, const Level& above, const std::string& above_path, Failure* failure);

  std::function<void(const std::string&)> entering_;
  std::vector<SparedFolder> spared_;
  std::vector<Leftover> left_;
};

}  // namespace vexa::service::platform
