#include "platform/linux/mount_ids.h"

#include <dirent.h>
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

#include "platform/linux/service_folders.h"

namespace vexa::service::platform {

namespace {

constexpr char kProc[] = "/proc";
constexpr char kSelf[] = "self";
constexpr char kDescriptorInfo[] = "fdinfo";
// The inode of the root folder of every procfs.
constexpr ino_t kProcRootInode = 1;
// A link in a name's place is not followed: the open fails.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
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

std::string CannotBeRead(const std::string& path, int error) {
  return fmt::format("{0} cannot be read ({1})", path, std::strerror(error));
}

std::string NotTheKernels(const std::string& path, std::string_view why) {
  return fmt::format("{0} is not the kernel's: {1}", path, why);
}

// The inode that the listing of the open folder `folder` at `folder_path`
// gives for `name`: that of what the folder itself holds by that name, not
// of a mount made on it, which opening the name reaches. Nothing, with
// `*why`, when the listing holds no such name or cannot be read.
std::optional<ino_t> ListedInode(int folder, const std::string& folder_path, const std::string& name,
                                 std::string* why) {
  const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = own >= 0 ? ::fdopendir(own) : nullptr;
  if (listing == nullptr) {
    *why = CannotBeRead(folder_path, errno);
    if (own >= 0) ::close(own);
    return std::nullopt;
  }
  std::optional<ino_t> inode;
  errno = 0;
  for (const dirent* entry = ::readdir(listing); entry != nullptr; entry = ::readdir(listing)) {
    if (name == entry->d_name) {
      inode = entry->d_ino;
      break;
    }
  }
  if (!inode) {
    *why = errno != 0 ? CannotBeRead(folder_path, errno) : NotTheKernels(folder_path, "it lists no " + name);
  }
  ::closedir(listing);
  return inode;
}

// Why what is open at `fd`, `name` in the open folder `folder` at
// `folder_path`, is not what the kernel keeps by that name on the procfs
// `system`: it is on another file system, or a mount is made on the name.
// Empty when it is the kernel's. Only the kernel's description of the
// caller's own descriptors tells their mounts; in a chroot, who built it may
// have put anything in its place.
std::string Misplaced(int fd, int folder, const std::string& folder_path, const std::string& name, dev_t system) {
  const std::string path = AddPathComponent(folder_path, name);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return CannotBeRead(path, errno);
  if (info.st_dev != system) return NotTheKernels(path, fmt::format("it is on another file system than {0}", kProc));
  std::string why;
  const std::optional<ino_t> listed = ListedInode(folder, folder_path, name, &why);
  if (!listed) return why;
  if (*listed != info.st_ino) return NotTheKernels(path, "a mount is made on it");
  return {};
}

// Opens `name` in the open folder `folder` at `folder_path` with `flags`,
// and judges it as Misplaced does: -1, with `*why`, when it is not the
// kernel's or cannot be opened.
int OpenOnTheProcfs(int folder, const std::string& folder_path, const std::string& name, int flags, dev_t system,
                    std::string* why) {
  const std::string path = AddPathComponent(folder_path, name);
  const int fd = ::openat(folder, name.c_str(), flags);
  if (fd < 0) {
    *why = errno == ELOOP ? NotTheKernels(path, "it is a link") : CannotBeRead(path, errno);
    return -1;
  }
  *why = Misplaced(fd, folder, folder_path, name, system);
  if (why->empty()) return fd;
  ::close(fd);
  return -1;
}

// The root folder of the procfs at /proc, opened without following a link,
// and its device; -1 with `*why` when anything else is there.
int OpenProc(dev_t* system, std::string* why) {
  const int proc = ::open(kProc, kFolderFlags);
  if (proc < 0) {
    *why = errno == ELOOP ? NotTheKernels(kProc, "it is a link") : CannotBeRead(kProc, errno);
    return -1;
  }
  struct statfs file_system {};
  struct stat info {};
  if (::fstatfs(proc, &file_system) != 0 || ::fstat(proc, &info) != 0) {
    *why = CannotBeRead(kProc, errno);
  } else if (file_system.f_type != PROC_SUPER_MAGIC) {
    *why = NotTheKernels(kProc, "it is no procfs");
  } else if (info.st_ino != kProcRootInode) {
    *why = NotTheKernels(kProc, "it is a folder in a procfs, not its root");
  } else {
    *system = info.st_dev;
    return proc;
  }
  ::close(proc);
  return -1;
}

// The name of the calling process's folder in the procfs open at `proc`, as
// the kernel's "self" link there says it, read without following it; empty
// with `*why` when that link is not the kernel's.
std::string OwnProcessName(int proc, std::string* why) {
  const std::string path = AddPathComponent(kProc, kSelf);
  struct stat info {};
  if (::fstatat(proc, kSelf, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    *why = CannotBeRead(path, errno);
    return {};
  }
  std::string listed_why;
  const std::optional<ino_t> listed = ListedInode(proc, kProc, kSelf, &listed_why);
  if (!listed) {
    *why = std::move(listed_why);
    return {};
  }
  if (!S_ISLNK(info.st_mode) || *listed != info.st_ino) {
    *why = NotTheKernels(path, "a mount is made on it");
    return {};
  }
  // A process's number, which is all the kernel's link ever says.
  char text[32];
  const ssize_t size = ::readlinkat(proc, kSelf, text, sizeof text);
  if (size < 0) {
    *why = CannotBeRead(path, errno);
    return {};
  }
  const std::string name(text, static_cast<std::size_t>(size));
  if (name.empty() || static_cast<std::size_t>(size) == sizeof text ||
      name.find_first_not_of("0123456789") != std::string::npos) {
    *why = NotTheKernels(path, "it names no process");
    return {};
  }
  return name;
}

// The text of the file open at `file`, up to kDescriptorInfoRead bytes, or
// nothing with errno set.
std::optional<std::string> ReadDescription(int file) {
  std::string text(kDescriptorInfoRead, '\0');
  std::size_t size = 0;
  while (size < text.size()) {
    const ssize_t got = ::read(file, text.data() + size, text.size() - size);
    if (got == 0) break;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    size += static_cast<std::size_t>(got);
  }
  text.resize(size);
  return text;
}

// The kernel's description of the descriptor `fd`, /proc/<process>/fdinfo/<fd>,
// open, or -1 with `*why`, `*path` naming it. The way there is taken name by
// name from the root of the procfs at /proc, never following a link, and
// each name is the one that the procfs holds, on it and with no mount made
// on it, so that no link or mount in a chroot leads to the description of
// another process's descriptor.
int OpenDescription(int fd, std::string* path, std::string* why) {
  dev_t system = 0;
  *path = kProc;
  const int proc = OpenProc(&system, why);
  if (proc < 0) return -1;
  const std::string process = OwnProcessName(proc, why);
  int process_folder = -1;
  if (!process.empty()) process_folder = OpenOnTheProcfs(proc, kProc, process, kFolderFlags, system, why);
  ::close(proc);
  if (process_folder < 0) return -1;
  const std::string process_path = AddPathComponent(kProc, process);
  const int descriptors = OpenOnTheProcfs(process_folder, process_path, kDescriptorInfo, kFolderFlags, system, why);
  ::close(process_folder);
  if (descriptors < 0) return -1;
  const std::string descriptors_path = AddPathComponent(process_path, kDescriptorInfo);
  const int file = OpenOnTheProcfs(descriptors, descriptors_path, std::to_string(fd), kFileFlags, system, why);
  ::close(descriptors);
  *path = AddPathComponent(descriptors_path, std::to_string(fd));
  return file;
}

// The mount id that the kernel gives in its description of `fd` in /proc, or
// nothing with `*why`.
std::optional<std::uint64_t> DescribedMountId(int fd, std::string* why) {
  std::string path;
  const int file = OpenDescription(fd, &path, why);
  if (file < 0) return std::nullopt;
  const std::optional<std::string> text = ReadDescription(file);
  const int error = errno;
  ::close(file);
  if (!text) {
    *why = CannotBeRead(path, error);
    return std::nullopt;
  }
  const std::optional<std::uint64_t> mount = MountLine(*text);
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
