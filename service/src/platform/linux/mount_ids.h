#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vexa::service::platform {

// Tells which mount a file or a folder is on, by the kernel's mount id, on
// every kernel in use. statx says it from Linux 5.8 on; before that (or
// without statx at all, where the C library answers statx from fstatat) the
// mount id that name_to_handle_at gives is taken, and for a file system that
// has no file handles (such as ramfs) the mount table, read once: a device
// that it lists on one mount alone is on that mount. A bind mount shares its
// file system's device, so a device mounted more than once, without file
// handles, cannot be told.
class MountIds {
 public:
  // The id of the mount that the file or folder open at `fd` (a descriptor
  // opened as a place only will do) is on, as `info`, its statx, describes
  // it; nothing, with `*why` for the log, when it cannot be told.
  std::optional<std::uint64_t> Of(int fd, const struct statx& info, std::string* why);

 private:
  // The mount of `device` as the mount table lists it, read at the first
  // ask; nothing, with `*why`, when it lists none or more than one.
  std::optional<std::uint64_t> FromTable(dev_t device, std::string* why);

  bool table_read_ = false;
  // Each device's mounts; empty with `table_error_` when it cannot be read.
  std::multimap<dev_t, std::uint64_t> table_;
  std::string table_error_;
};

}  // namespace vexa::service::platform
