#include "platform/linux/mount_ids.h"

#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

namespace vexa::service::platform {

namespace {

constexpr char kMountTable[] = "/proc/self/mountinfo";

// The mount id that name_to_handle_at gives for `fd`, or -1 with errno set.
// No room is given for the handle itself: the kernel then fills in the mount
// id and answers EOVERFLOW. A file system without file handles answers
// EOPNOTSUPP before it says the mount.
int HandleMountId(int fd) {
  struct file_handle no_room {};
  int mount = -1;
  if (::name_to_handle_at(fd, "", &no_room, &mount, AT_EMPTY_PATH) == 0 || errno == EOVERFLOW) return mount;
  return -1;
}

// Each line: "<mount id> <parent id> <major>:<minor> <root> <mount point> ...".
bool ReadTable(std::multimap<dev_t, std::uint64_t>* table, std::string* error) {
  std::ifstream file(kMountTable);
  if (!file) {
    *error = fmt::format("{0} cannot be read ({1})", kMountTable, std::strerror(errno));
    return false;
  }
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::uint64_t id = 0;
    std::uint64_t parent = 0;
    unsigned major = 0;
    unsigned minor = 0;
    char colon = 0;
    if (!(fields >> id >> parent >> major >> colon >> minor) || colon != ':') {
      *error = fmt::format("{0} holds a line that is not a mount's: \"{1}\"", kMountTable, line);
      return false;
    }
    table->emplace(::makedev(major, minor), id);
  }
  if (file.bad()) {
    *error = fmt::format("{0} cannot be read through", kMountTable);
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> MountIds::Of(int fd, const struct statx& info, std::string* why) {
  if ((info.stx_mask & STATX_MNT_ID) != 0) return info.stx_mnt_id;
  if (const int mount = HandleMountId(fd); mount >= 0) return static_cast<std::uint64_t>(mount);
  const int handle_error = errno;
  const std::optional<std::uint64_t> mount =
      FromTable(::makedev(info.stx_dev_major, info.stx_dev_minor), why);
  if (!mount) *why = fmt::format("its mount cannot be told: no file handle says it ({0}), and {1}",
                                 std::strerror(handle_error), *why);
  return mount;
}

std::optional<std::uint64_t> MountIds::FromTable(dev_t device, std::string* why) {
  if (!table_read_) {
    table_read_ = true;
    if (!ReadTable(&table_, &table_error_)) table_.clear();
  }
  if (!table_error_.empty()) {
    *why = table_error_;
    return std::nullopt;
  }
  const auto [first, end] = table_.equal_range(device);
  if (first == end) {
    *why = fmt::format("its device {0}:{1} is on no mount that {2} lists", ::major(device), ::minor(device),
                       kMountTable);
    return std::nullopt;
  }
  if (std::next(first) != end) {
    *why = fmt::format("its device {0}:{1} is mounted more than once", ::major(device), ::minor(device));
    return std::nullopt;
  }
  return first->second;
}

}  // namespace vexa::service::platform
