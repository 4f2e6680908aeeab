#include "platform/linux/mount_ids.h"

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vexa::service::platform {

namespace {

constexpr char kDescriptorInfo[] = "/proc/self/fdinfo/";
constexpr std::string_view kMountLine = "mnt_id:";
// Far more than what comes before the mount's line.
constexpr std::size_t kDescriptorInfoRead = 4096;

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

// The number on the "mnt_id:" line of `text`, the kernel's description of a
// descriptor.
std::optional<std::uint64_t> MountLine(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(kMountLine)) continue;
    line.remove_prefix(kMountLine.size());
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    std::uint64_t mount = 0;
    const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), mount);
    if (error != std::errc() || rest != line.data() + line.size()) return std::nullopt;
    return mount;
  }
  return std::nullopt;
}

// The mount id that the kernel gives in its description of `fd` in /proc, or
// nothing with `*why`. Only a procfs speaks for the kernel: whatever else is
// in /proc's place (in a chroot, say) may hold any text.
std::optional<std::uint64_t> DescribedMountId(int fd, std::string* why) {
  const std::string path = kDescriptorInfo + std::to_string(fd);
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    *why = fmt::format("{0} cannot be read ({1})", path, std::strerror(errno));
    return std::nullopt;
  }
  struct statfs system {};
  if (::fstatfs(file, &system) != 0) {
    *why = fmt::format("{0} cannot be read ({1})", path, std::strerror(errno));
    ::close(file);
    return std::nullopt;
  }
  if (system.f_type != PROC_SUPER_MAGIC) {
    ::close(file);
    *why = fmt::format("{0} is not the kernel's: it is on no procfs", path);
    return std::nullopt;
  }
  std::string text(kDescriptorInfoRead, '\0');
  std::size_t size = 0;
  ssize_t got = 0;
  while (size < text.size() && (got = ::read(file, text.data() + size, text.size() - size)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    size += static_cast<std::size_t>(got);
  }
  const int error = errno;
  ::close(file);
  if (got < 0) {
    *why = fmt::format("{0} cannot be read ({1})", path, std::strerror(error));
    return std::nullopt;
  }
  text.resize(size);
  const std::optional<std::uint64_t> mount = MountLine(text);
  if (!mount) *why = fmt::format("{0} says no mount", path);
  return mount;
}

}  // namespace

std::optional<std::uint64_t> MountIdOf(int fd, const struct statx& info, std::string* why) {
  if ((info.stx_mask & STATX_MNT_ID) != 0) return info.stx_mnt_id;
  if (const int mount = HandleMountId(fd); mount >= 0) return static_cast<std::uint64_t>(mount);
  const int handle_error = errno;
  std::string described;
  const std::optional<std::uint64_t> mount = DescribedMountId(fd, &described);
  if (!mount) {
    *why = fmt::format("its mount cannot be told: no file handle says it ({0}), and {1}", std::strerror(handle_error),
                       described);
  }
  return mount;
}

}  // namespace vexa::service::platform
